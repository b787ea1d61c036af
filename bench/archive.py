"""The DICOM archive against what users do with such folders today.

For each folder of DICOM files, quven packs every file into one archive
(pack_dicom) and restores them (unpack_dicom); against it stand zstd -19 of
each file and, where imagecodecs has JPEG-LS, an estimate of transcoding the
files to lossless JPEG-LS. Sizes are totals over the folder, speeds are 10^6
input file bytes per second, and every output is restored and compared with
its input (JPEG-LS: each frame's samples).

The JPEG-LS estimate re-encodes the native pixel data of every file that has
integer samples (1 or 3 per pixel, 8 or 16 bits allocated) frame by frame and
counts the file as its size minus the native pixel bytes plus the JPEG-LS
codestreams, the size of the same file in a JPEG-LS transfer syntax up to the
few bytes of the encapsulation. Every other file (already compressed, no
pixel data, deflated, other layouts) is counted at its own size.
"""

import io
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import quven

import contenders
import report

try:
    import imagecodecs
except ImportError:  # quven alone still runs
    imagecodecs = None

# The corpus folders measured by default, in table order.
FOLDERS = ("ct/chest_slices", "mr/ge_mprage", "dicom_variety")
HEADER = ["method", "output MB", "ratio", "pack MB/s", "unpack MB/s", "notes"]


@dataclass
class ArchiveRow:
    """One way of storing a folder's files."""

    method: str
    input_bytes: int
    output_bytes: int = 0
    pack_seconds: float = 0.0
    unpack_seconds: float = 0.0
    note: str = ""
    failure: str | None = None

    @property
    def ratio(self):
        return self.input_bytes / self.output_bytes

    def speed(self, seconds):
        return self.input_bytes / seconds / report.MB if seconds > 0 else float("inf")


@dataclass
class FolderResult:
    name: str
    files: int
    input_bytes: int
    rows: list[ArchiveRow]
    # The report of pack_dicom, None when packing failed.
    pack_report: dict | None


def read_folder(path):
    """(name, contents) of every file in the folder, not recursing, in name order."""
    return [(p.name, p.read_bytes()) for p in sorted(Path(path).iterdir()) if p.is_file()]


def default_folders(root):
    """(name, path) of the default folders under the corpus `root` that exist."""
    return [(folder, Path(root) / folder) for folder in FOLDERS if (Path(root) / folder).is_dir()]


def measured(method, files, run):
    """The row `run` fills in, or the failure it raised."""
    row = ArchiveRow(method, sum(len(data) for _, data in files))
    try:
        run(row)
    except Exception as error:  # a method refusing an input is a result, not a crash
        row.failure = f"{type(error).__name__}: {error}"
    return row


def quven_row(files, timer):
    """The archive's row and pack_dicom's report."""
    result = {}

    def run(row):
        row.pack_seconds, (archive, result["report"]) = timer(lambda: quven.pack_dicom(files))
        row.unpack_seconds, restored = timer(lambda: quven.unpack_dicom(archive))
        row.output_bytes = len(archive)
        row.note = "one archive; stacks coded on the shared thread pool"
        if restored != files:
            raise AssertionError("files not restored byte for byte")

    row = measured("quven archive", files, run)
    return row, result.get("report")


def zstd_row(files, timer):
    def run(row):
        row.pack_seconds, frames = timer(lambda: [imagecodecs.zstd_encode(data, level=19) for _, data in files])
        row.unpack_seconds, restored = timer(lambda: [bytes(imagecodecs.zstd_decode(frame)) for frame in frames])
        row.output_bytes = sum(len(frame) for frame in frames)
        row.note = "each file whole, one thread"
        if restored != [data for _, data in files]:
            raise AssertionError("files not restored byte for byte")

    return measured("zstd -19 per file", files, run)


def native_frames(data):
    """(native pixel bytes, frames as unsigned arrays) of a file whose pixel
    data JPEG-LS could hold instead, else None."""
    import pydicom

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dataset = pydicom.dcmread(io.BytesIO(data), force=True)
            syntax = getattr(dataset, "file_meta", {}).get("TransferSyntaxUID")
            if "PixelData" not in dataset or (syntax is not None and (syntax.is_compressed or syntax.is_deflated)):
                return None
            if dataset.get("BitsAllocated") not in (8, 16) or dataset.get("SamplesPerPixel", 1) not in (1, 3):
                return None
            pixels = dataset.pixel_array
            if pixels.dtype.kind not in "iu":
                return None
            frames = int(dataset.get("NumberOfFrames") or 1)
            samples = (3,) if dataset.get("SamplesPerPixel", 1) == 3 else ()
            pixels = pixels.reshape((frames, int(dataset.Rows), int(dataset.Columns)) + samples)
    except Exception:  # pydicom raises many kinds on damaged or unusual files
        return None
    # As in the volume tables: signed samples shifted to unsigned by their minimum.
    unsigned, _ = contenders.to_unsigned(pixels.astype(pixels.dtype.newbyteorder("="), copy=False))
    return len(dataset.PixelData), list(unsigned)


def jpegls_row(files, timer):
    """The JPEG-LS estimate; the timings cover the frames' coding only, not
    the parsing or rewriting of files."""
    prepared = [native_frames(data) for _, data in files]

    def encode():
        return [[imagecodecs.jpegls_encode(frame, level=0) for frame in p[1]] if p else [] for p in prepared]

    def run(row):
        row.pack_seconds, streams = timer(encode)
        row.unpack_seconds, decoded = timer(lambda: [[imagecodecs.jpegls_decode(s) for s in g] for g in streams])
        for p, frames in zip(prepared, decoded):
            if p and not all(np.array_equal(a, b) for a, b in zip(p[1], frames, strict=True)):
                raise AssertionError("frames not restored exactly")
        row.output_bytes = sum(
            len(data) - p[0] + sum(len(s) for s in group) if p else len(data)
            for (_, data), p, group in zip(files, prepared, streams)
        )
        row.note = (
            "**estimate**: file size − native pixel bytes + JPEG-LS codestreams (CharLS, per frame); "
            f"{sum(p is not None for p in prepared)} of {len(files)} files transcoded, the others counted whole; "
            "signed samples shifted to unsigned by their minimum; times: frame coding only, one thread"
        )

    return measured("JPEG-LS transcode (estimate)", files, run)


def measure_folder(name, files, timer, progress=None):
    """Every method's row on the folder's files. `timer(run)` gives the
    (seconds, result) of running `run`."""
    if progress:
        progress(f"{name}: archive")
    rows = []
    row, pack_report = quven_row(files, timer)
    rows.append(row)
    if imagecodecs is not None and imagecodecs.ZSTD.available:
        rows.append(zstd_row(files, timer))
    if imagecodecs is not None and imagecodecs.JPEGLS.available:
        rows.append(jpegls_row(files, timer))
    return FolderResult(name, len(files), sum(len(data) for _, data in files), rows, pack_report)


def table_row(row):
    if row.failure is not None:
        return [row.method, f"**failed**: {row.failure}"] + ["—"] * 3 + [row.note]
    return [
        row.method,
        f"{row.output_bytes / report.MB:.2f}",
        f"{row.ratio:.3f}",
        f"{row.speed(row.pack_seconds):.1f}",
        f"{row.speed(row.unpack_seconds):.1f}",
        row.note,
    ]


def section(result):
    lines = [f"{result.files} files, {result.input_bytes / report.MB:.1f} MB."]
    if result.pack_report is not None:
        r = result.pack_report
        stored = sum(r["stored"].values())
        reasons = "; ".join(f"{reason}: {count}" for reason, count in r["stored"].items())
        lines.append(
            f"quven coded {report.count(r['coded'], 'file')} in {report.count(r['stacks'], 'stack')} "
            f"and stored {stored} whole"
            + (f" ({reasons})" if reasons else "")
            + f"; stacks {r['stack_bytes'] / report.MB:.2f} MB, metadata {r['metadata_bytes'] / report.MB:.2f} MB, "
            f"stored files {r['stored_bytes'] / report.MB:.2f} MB."
        )
    return report.Section(f"DICOM archive: {result.name}", lines, HEADER, [table_row(row) for row in result.rows])


def plot_panel(result):
    """(title, [(method, output as % of input, unpack MB/s)]) for the plot."""
    points = [
        (row.method, 100 * row.output_bytes / row.input_bytes, row.speed(row.unpack_seconds))
        for row in result.rows
        if row.failure is None and row.input_bytes > 0
    ]
    return f"DICOM archive: {result.name} ({result.input_bytes / report.MB:.1f} MB)", points


def method_lines():
    return [
        "DICOM archive tables: output MB and ratio over the folder's files; MB/s: 10^6 input file bytes per second. "
        "quven packs the folder with pack_dicom and restores it with unpack_dicom; zstd -19 compresses each file "
        "whole; the JPEG-LS row is an estimate (see its note). Every output was restored and compared with the input."
    ]
