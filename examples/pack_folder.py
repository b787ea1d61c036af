"""Packs a folder of DICOM files into one quven archive, unpacks it and checks
that every file comes back byte for byte.

    python examples/pack_folder.py [FOLDER]

FOLDER and everything below it is packed, each file under its path relative
to FOLDER. Without FOLDER the sample corpus is used: the environment variable
QUVEN_CORPUS, else ../shared/data/corpus beside the repository. Where the
folder does not exist, the test files bundled with pydicom are packed
instead. Files that are not DICOM, or whose pixel data quven does not code,
are stored whole (zstd), so any folder round-trips.

Prints what the archive holds (files coded into stacks, files stored whole
and why), its sizes and ratio, and the pack and unpack speed in MB of input
per second. The exit status is 1 when any file differs after unpacking.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import quven

REPO = Path(__file__).resolve().parents[1]
MB = 1e6


def default_folder():
    return Path(os.environ.get("QUVEN_CORPUS", REPO.parent / "shared" / "data" / "corpus"))


def pydicom_test_files():
    import pydicom

    return Path(os.path.dirname(pydicom.__file__)) / "data" / "test_files"


def read_folder(folder):
    """(relative name, contents) of every file below `folder`, in name order."""
    paths = sorted(p for p in Path(folder).rglob("*") if p.is_file())
    return [(p.relative_to(folder).as_posix(), p.read_bytes()) for p in paths]


def pack_and_check(files):
    """Packs and unpacks `files`; returns the report, the archive size, the
    two durations and the names of the files that did not come back intact."""
    start = time.perf_counter()
    archive, report = quven.pack_dicom(files)
    packed = time.perf_counter()
    restored = quven.unpack_dicom(archive)
    unpacked = time.perf_counter()
    if len(restored) != len(files):
        mismatched = [f"{len(files)} files packed, {len(restored)} restored"]
    else:
        mismatched = [name for (name, data), back in zip(files, restored) if back != (name, data)]
    return report, packed - start, unpacked - packed, mismatched


def plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def summary(report, pack_seconds, unpack_seconds):
    """The report as lines of text."""
    stored = sum(report["stored"].values())
    lines = [
        f"{report['instances']} files, {report['input_bytes'] / MB:.2f} MB",
        f"  coded: {plural(report['coded'], 'file')} in {plural(report['stacks'], 'stack')}",
        f"  stored whole: {plural(stored, 'file')}",
    ]
    lines += [f"    {count:5} {reason}" for reason, count in report["stored"].items()]
    ratio = report["input_bytes"] / report["output_bytes"]
    lines += [
        f"archive: {report['output_bytes'] / MB:.2f} MB (stacks {report['stack_bytes'] / MB:.2f}, "
        f"metadata {report['metadata_bytes'] / MB:.2f}, stored {report['stored_bytes'] / MB:.2f}), ratio {ratio:.3f}",
        f"pack {report['input_bytes'] / MB / pack_seconds:.1f} MB/s, "
        f"unpack {report['input_bytes'] / MB / unpack_seconds:.1f} MB/s",
    ]
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", type=Path, default=default_folder(), help="the folder to pack")
    args = parser.parse_args(argv)
    folder = args.folder
    if not folder.is_dir():
        print(f"no folder {folder}: packing pydicom's test files instead", file=sys.stderr)
        folder = pydicom_test_files()
    files = read_folder(folder)
    report, pack_seconds, unpack_seconds, mismatched = pack_and_check(files)
    print(f"{folder}:")
    print("\n".join(summary(report, pack_seconds, unpack_seconds)))
    if mismatched:
        print(f"MISMATCH: {len(mismatched)} files differ after unpacking: {', '.join(mismatched[:10])}")
        return 1
    print(f"all {len(files)} files restored byte for byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
