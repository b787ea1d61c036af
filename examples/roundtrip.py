"""Compresses a real volume with quven, decodes it and checks the round trip.

The volume is the MR series mr/ge_mprage of the sample corpus, read with
pydicom and stacked by slice position; where the corpus is absent, the CT
and MR test files bundled with pydicom serve instead. For each volume the
script prints its shape, the raw and compressed sizes, the ratio, the bits
per sample and the encoding and decoding speed.

    python examples/roundtrip.py [--corpus DIR] [--threads N]

The corpus folder comes from --corpus, else the environment variable
QUVEN_CORPUS, else ../shared/data/corpus beside the repository.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

import quven

REPO = Path(__file__).resolve().parents[1]
SERIES = Path("mr") / "ge_mprage"
BUNDLED = ["CT_small.dcm", "MR_small.dcm", "MR_small_bigendian.dcm"]


def default_corpus():
    return Path(os.environ.get("QUVEN_CORPUS", REPO.parent / "shared" / "data" / "corpus"))


def native_pixels(dataset):
    """The pixel array in the machine's byte order, as quven takes it."""
    pixels = dataset.pixel_array
    return pixels.astype(pixels.dtype.newbyteorder("="), copy=False)


def slice_position(dataset):
    """Distance of a slice along the normal of its image plane."""
    orientation = np.asarray(dataset.ImageOrientationPatient, dtype=float)
    normal = np.cross(orientation[:3], orientation[3:])
    return float(np.dot(normal, np.asarray(dataset.ImagePositionPatient, dtype=float)))


def load_series(folder):
    """The slices of one DICOM series as a (slices, rows, columns) array."""
    import pydicom

    datasets = [pydicom.dcmread(path) for path in sorted(Path(folder).glob("*.dcm"))]
    datasets.sort(key=slice_position)
    return np.stack([native_pixels(d) for d in datasets])


def bundled_images():
    """(name, image) for each of pydicom's bundled test files that is present."""
    import pydicom
    from pydicom.data import get_testdata_file

    for name in BUNDLED:
        path = get_testdata_file(name, download=False)
        if path is not None:
            yield name, native_pixels(pydicom.dcmread(path))


def volumes(corpus):
    series = Path(corpus) / SERIES
    if series.is_dir():
        yield str(SERIES), load_series(series)
    else:
        yield from bundled_images()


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=default_corpus(), help="the sample corpus folder")
    parser.add_argument("--threads", type=int, default=None, help="tile threads (default: the shared pool)")
    args = parser.parse_args(argv)
    for name, samples in volumes(args.corpus):
        s = round_trip(samples, args.threads)
        print(
            f"{name}: shape {s['shape']} {samples.dtype}, {s['raw_bytes']} -> {s['container_bytes']} bytes, "
            f"ratio {s['ratio']:.3f}, {s['bits_per_sample']:.3f} bits/sample, "
            f"encode {s['encode_mb_s']:.1f} MB/s, decode {s['decode_mb_s']:.1f} MB/s"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
