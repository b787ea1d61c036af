"""The volumes to benchmark: DICOM series and NIfTI files, as quven takes them.

A folder's DICOM files are stacked as pack_dicom stacks them: grouped by
series, rows, columns, bits stored, signedness and orientation (cosines to
three decimals), a multi-frame file a volume of its own, and ordered by slice
position (files without one first), instance number, SOP instance UID and
input order (within a folder, the file name). Each NIfTI file is one volume,
its slices along the third axis. Samples end up as uint8, int8, uint16 or
int16; what cannot be held so is skipped with a reason.
"""

import os
import warnings
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

import numpy as np

SAMPLE_TYPES = (np.uint8, np.int8, np.uint16, np.int16)
# The corpus folders benchmarked by default, in table order: every one but
# dicom_variety (test files of many kinds, for the archive benchmark).
DEFAULT_FOLDERS = (
    "ct/chest_slices",
    "ct/philips_chest_5mm",
    "ct/siemens_thorax_8mm",
    "ct/philips_abdomen_1mm",
    "ct/volumes",
    "mr/siemens_t2_axial_2.5mm",
    "mr/siemens_t1_sagittal_4mm",
    "mr/ge_pd_axial_5mm",
    "mr/canon_dti_3mm",
    "mr/ge_mprage",
    "mr/uih_t1_3d_1mm",
    "mr/volumes",
    "dx/agfa_thorax_lateral",
    "us/philips_kidney_cine",
    "us/philips_kidney_still",
)
# The position of a slice without one: it sorts first.
NO_POSITION = -(2**63)


class Skip(Exception):
    """A file that holds nothing this benchmark can code; the text says why."""


@dataclass
class Corpus:
    name: str
    volumes: list[np.ndarray]
    # (file name, reason) of every file left out.
    skipped: list[tuple[str, str]] = field(default_factory=list)
    # Per volume, the name of its first file.
    sources: list[str] = field(default_factory=list)

    @property
    def samples(self):
        return sum(v.size for v in self.volumes)

    @property
    def raw_bytes(self):
        return sum(v.nbytes for v in self.volumes)

    @property
    def slices(self):
        return sum(v.shape[0] for v in self.volumes)

    def skipped_summary(self):
        """'reason: count' per reason, most frequent first."""
        counts = Counter(reason for _, reason in self.skipped)
        return [f"{reason}: {count}" for reason, count in counts.most_common()]


def default_corpus_dir(repo):
    return Path(os.environ.get("QUVEN_CORPUS", repo.parent / "shared" / "data" / "corpus"))


def default_corpora(root):
    """The default folders of the corpus under `root` that exist."""
    return [load(root / folder, folder) for folder in DEFAULT_FOLDERS if (root / folder).is_dir()]


def load(path, name=None):
    """A corpus from a folder (its DICOM and NIfTI files, not recursing) or one file."""
    path = Path(path)
    files = sorted(p for p in path.iterdir() if p.is_file()) if path.is_dir() else [path]
    corpus = Corpus(name or str(path), [])
    slices = []
    for index, file in enumerate(files):
        try:
            if file.name.endswith((".nii", ".nii.gz")):
                corpus.volumes.append(read_nifti(file))
                corpus.sources.append(file.name)
            else:
                dicom = read_dicom(file)
                slices.append((dicom.key, (*dicom.order, index), (dicom.pixels, file.name)))
        except Skip as reason:
            corpus.skipped.append((file.name, str(reason)))
    for stack in stacked(slices):
        corpus.volumes.append(np.concatenate([pixels for pixels, _ in stack]))
        corpus.sources.append(stack[0][1])
    return corpus


@dataclass
class Stack:
    """One stack of DICOM files, found without keeping their samples."""

    files: list[Path]  # in slice order
    slices: int
    rows: int
    columns: int
    description: str  # the first file's series description

    @property
    def samples(self):
        return self.slices * self.rows * self.columns

    def read(self):
        """The (slices, rows, columns) samples."""
        return np.concatenate([read_dicom(path).pixels for path in self.files])


def dicom_stacks(paths):
    """The stacks of the DICOM files among `paths` (in input order), as
    pack_dicom stacks those files given in that order."""
    slices = []
    for index, path in enumerate(paths):
        try:
            dicom = read_dicom(path)
        except Skip:
            continue
        slices.append((dicom.key, (*dicom.order, index), (path, dicom.pixels.shape, dicom.description)))
    stacks = []
    for stack in stacked(slices):
        _, (_, rows, columns), description = stack[0]
        stacks.append(Stack([path for path, _, _ in stack], sum(shape[0] for _, shape, _ in stack), rows, columns,
                            description))
    return stacks


def stacked(slices):
    """The items of (stack key, order key, item) triples grouped by key, in the
    order each key first appears, and sorted by order key within a group."""
    groups = defaultdict(list)
    for key, order, item in slices:
        groups[key].append((order, item))
    return [[item for _, item in sorted(group, key=lambda entry: entry[0])] for group in groups.values()]


def as_samples(array):
    """The array in native byte order as one of quven's sample types."""
    array = np.asarray(array)
    array = array.astype(array.dtype.newbyteorder("="), copy=False)
    if array.dtype.type in SAMPLE_TYPES:
        return array
    if array.dtype.kind == "f":
        if not np.array_equal(array, np.round(array)):
            raise Skip("non-integer samples")
    elif array.dtype.kind not in "iu":
        raise Skip(f"{array.dtype} samples")
    low, high = int(array.min()), int(array.max())
    for target in (np.uint16, np.int16):
        limits = np.iinfo(target)
        if limits.min <= low and high <= limits.max:
            return array.astype(target)
    raise Skip(f"values {low}..{high} fit neither uint16 nor int16")


def read_nifti(path):
    """The stored (unscaled) samples as (z, y, x)."""
    import nibabel

    proxy = nibabel.load(path).dataobj
    data = np.asanyarray(proxy.get_unscaled() if hasattr(proxy, "get_unscaled") else proxy)
    while data.ndim > 3 and data.shape[-1] == 1:
        data = data[..., 0]
    if data.ndim == 2:
        data = data[:, :, None]
    if data.ndim != 3:
        raise Skip(f"{data.ndim}-D image")
    return np.ascontiguousarray(as_samples(data).transpose(2, 1, 0))


def rounded(value):
    """Halves away from zero, saturated to int64 (NaN gives 0)."""
    if value != value:
        return 0
    value = float(np.sign(value)) * np.floor(abs(value) + 0.5)
    return int(min(max(value, -(2.0**63)), 2.0**63 - 1))


def slice_position(dataset):
    """Distance of the slice along the normal of its plane in 0.1 micrometre,
    or NO_POSITION."""
    orientation = dataset.get("ImageOrientationPatient")
    position = dataset.get("ImagePositionPatient")
    if orientation is None or position is None or len(orientation) != 6 or len(position) != 3:
        return NO_POSITION
    r0, r1, r2, c0, c1, c2 = (float(x) for x in orientation)
    p0, p1, p2 = (float(x) for x in position)
    d = ((r1 * c2 - r2 * c1) * p0 + (r2 * c0 - r0 * c2) * p1) + (r0 * c1 - r1 * c0) * p2
    if not np.isfinite(d):
        return NO_POSITION
    return rounded(d * 10000.0)


class DicomSlice(NamedTuple):
    key: tuple  # files of one key form one stack
    order: tuple  # slice order within the stack, before the input order
    pixels: np.ndarray  # (frames, rows, columns)
    description: str  # the series description


def read_dicom(path):
    """One file's samples and where they go in a stack."""
    import pydicom

    try:
        with warnings.catch_warnings():  # damaged files are reported as skipped instead
            warnings.simplefilter("ignore")
            dataset = pydicom.dcmread(path, force=True)
    except Exception as error:  # pydicom raises many kinds on damaged input
        raise Skip(f"unreadable ({type(error).__name__})") from None
    if "PixelData" not in dataset:
        raise Skip("no integer pixel data")
    syntax = getattr(dataset, "file_meta", {}).get("TransferSyntaxUID")
    if syntax is not None and not syntax.is_transfer_syntax:
        raise Skip("unknown transfer syntax")
    if syntax is not None and syntax.is_compressed:
        raise Skip("compressed pixel data")
    if dataset.get("SamplesPerPixel", 1) != 1:
        raise Skip("colour")
    if dataset.get("BitsAllocated") not in (8, 16):
        raise Skip(f"{dataset.get('BitsAllocated')} bits allocated")
    try:
        pixels = dataset.pixel_array
    except Exception as error:
        raise Skip(f"pixel data unreadable ({type(error).__name__})") from None
    pixels = as_samples(pixels)
    description = str(dataset.get("SeriesDescription", "")).strip()
    if int(dataset.get("NumberOfFrames") or 1) > 1:
        return DicomSlice(("file", str(path)), (), pixels, description)
    orientation = dataset.get("ImageOrientationPatient")
    key = (
        str(dataset.get("SeriesInstanceUID", "")).encode(),
        pixels.shape,
        int(dataset.get("BitsStored") or 0),
        # The sample type too, so that a stack concatenates to one type.
        pixels.dtype.str,
        tuple(rounded(float(x) * 1000.0) for x in orientation) if orientation is not None else None,
    )
    sop = str(dataset.get("SOPInstanceUID", "")).encode()
    order = (slice_position(dataset), int(dataset.get("InstanceNumber") or 0), sop)
    return DicomSlice(key, order, pixels[None], description)
