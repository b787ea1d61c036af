"""Packs a folder of DICOM files into one quven archive, unpacks it and checks
that every file comes back byte for byte.

    python examples/pack_folder.py [FOLDER]

FOLDER and everything below it is packed, each file under its path relative
to FOLDER, in path order. A FOLDER that does not exist or holds no files is an
error (status 2). Without FOLDER the sample corpus is packed (the environment
variable QUVEN_CORPUS, else ../shared/data/corpus beside the repository),
and where there is none, the test files bundled with pydicom; the first line
says which. Files that are not DICOM, or whose pixel data quven does not
code, are stored whole (zstd), so any folder round-trips.

Prints what the archive holds (files coded into stacks, files stored whole
and why), its sizes and ratio, and the pack and unpack speed in MB of input
per second. The exit status is 1 when any file differs after unpacking.
"""

import argparse
import sys
import time
from pathlib import Path

import folders
import quven

MB = 1e6


def unnamed_folder(parser):
    """(folder, files) when no folder is named: the sample corpus, else
    pydicom's test files."""
    corpus = folders.corpus()
    files = folders.files_below(corpus) if corpus.is_dir() else []
    if files:
        print("no folder named: packing the sample corpus")
        return corpus, files
    bundled = folders.pydicom_test_files()
    if bundled is None or not bundled.is_dir():
        parser.exit(2, f"{parser.prog}: no folder named, no sample corpus at {corpus} and no pydicom test files\n")
    print(f"no folder named and no sample corpus at {corpus}: packing pydicom's test files")
    return bundled, folders.files_below(bundled)


def read_files(folder, paths):
    """(name relative to `folder`, contents) of each path."""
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
    parser = argparse.ArgumentParser(prog=Path(__file__).name, description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", type=Path, help="the folder to pack (default: the sample corpus)")
    args = parser.parse_args(argv)
    if args.folder is None:
        folder, paths = unnamed_folder(parser)
    else:
        folder, paths = args.folder, folders.named_files(parser, args.folder)
    files = read_files(folder, paths)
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
