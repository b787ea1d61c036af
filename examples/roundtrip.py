"""Compresses a real volume with quven, decodes it and checks the round trip.

    python examples/roundtrip.py [FOLDER] [--corpus DIR] [--threads N]

With FOLDER, the volume is the largest stack of native single-sample pixel
data among the DICOM files below it, read with pydicom and stacked as
pack_dicom stacks them (by series and geometry, ordered by slice position; a
multi-frame file is a stack of its own). Where FOLDER holds no such stack,
the script says so and codes nothing; a FOLDER that does not exist or holds
no files is an error (status 2). Without FOLDER, the volume is the MR series
mr/ge_mprage of the sample corpus, and where the corpus is absent, the CT and
MR test files bundled with pydicom serve instead.

For each volume the script prints its name (its folder, and its series
description where it has one), its shape, the raw and compressed sizes, the
ratio, the bits per sample and the encoding and decoding speed.

The corpus folder comes from --corpus, else the environment variable
QUVEN_CORPUS, else ../shared/data/corpus beside the repository.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import folders
import quven
from folders import corpus_io

SERIES = Path("mr") / "ge_mprage"
BUNDLED = ["CT_small.dcm", "MR_small.dcm", "MR_small_bigendian.dcm"]


def largest_stack(folder, files, label):
    """(name, samples, number of stacks) of the largest stack among `files`,
    which lie below `folder`, or None where they hold no stack. The name is
    the stack's folder, `folder` being called `label`, with its series
    description."""
    stacks = corpus_io.dicom_stacks(files)
    if not stacks:
        return None
    stack = max(stacks, key=lambda s: s.samples)
    where = (Path(label) / stack.files[0].parent.relative_to(folder)).as_posix()
    name = f'{where} "{stack.description}"' if stack.description else where
    return name, stack.read(), len(stacks)


def bundled_images():
    """(name, image) for each of pydicom's bundled test files that is present."""
    from pydicom.data import get_testdata_file

    for name in BUNDLED:
        path = get_testdata_file(name, download=False)
        if path is not None:
            yield name, corpus_io.read_dicom(Path(path)).pixels[0]


def round_trip(samples, threads=None):
    """Encodes and decodes; returns the statistics of the round trip."""
    start = time.perf_counter()
    container = quven.encode(samples, threads=threads)
    encoded = time.perf_counter()
    decoded = quven.decode(container, threads=threads)
    finished = time.perf_counter()
    if not np.array_equal(decoded.reshape(samples.shape), samples):
        raise AssertionError("the decoded samples differ from the input")
    megabytes = samples.nbytes / 1e6
    return {
        "shape": decoded.shape,
        "raw_bytes": samples.nbytes,
        "container_bytes": len(container),
        "ratio": samples.nbytes / len(container),
        "bits_per_sample": quven.info(container)["bits_per_sample"],
        "encode_mb_s": megabytes / (encoded - start),
        "decode_mb_s": megabytes / (finished - encoded),
    }


def show_round_trip(name, samples, threads):
    s = round_trip(samples, threads)
    print(
        f"{name}: shape {s['shape']} {samples.dtype}, {s['raw_bytes']} -> {s['container_bytes']} bytes, "
        f"ratio {s['ratio']:.3f}, {s['bits_per_sample']:.3f} bits/sample, "
        f"encode {s['encode_mb_s']:.1f} MB/s, decode {s['decode_mb_s']:.1f} MB/s"
    )


def main(argv=None):
    parser = argparse.ArgumentParser(prog=Path(__file__).name, description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", type=Path, help="code the largest stack of the DICOM files below it")
    parser.add_argument("--corpus", type=Path, default=folders.corpus(), help="the sample corpus folder")
    parser.add_argument("--threads", type=int, default=None, help="tile threads (default: the shared pool)")
    args = parser.parse_args(argv)
    if args.folder is not None:
        files = folders.named_files(parser, args.folder)
        found = largest_stack(args.folder, files, args.folder.resolve().name or str(args.folder))
        if found is None:
            print(f"{args.folder}: no stack of native single-sample pixel data: no volume to code")
            return 0
        name, samples, stacks = found
        if stacks > 1:
            print(f"{args.folder}: {stacks} stacks, coding the largest")
        show_round_trip(name, samples, args.threads)
        return 0
    series = args.corpus / SERIES
    found = largest_stack(series, folders.files_below(series), SERIES.as_posix()) if series.is_dir() else None
    if found is not None:
        show_round_trip(found[0], found[1], args.threads)
        return 0
    images = list(bundled_images())
    if not images:
        print(f"no sample corpus at {args.corpus} and no pydicom test files: no volume to code")
    for name, image in images:
        show_round_trip(name, image, args.threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
