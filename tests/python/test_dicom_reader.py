"""The DICOM reader against pydicom, on pydicom's own test files and the corpus.

The reader is reached through the `dicom_probe` executable (environment
variable QUVEN_DICOM_PROBE), which prints one JSON line per file. Every file
the reader refuses is listed in REFUSED with its exact message and the reason,
checked by hand on the bytes, why the file really is malformed.
"""

import json
import os
import subprocess
import warnings
from pathlib import Path

import pytest

pydicom = pytest.importorskip("pydicom")

PROBE = os.environ.get("QUVEN_DICOM_PROBE")
pytestmark = pytest.mark.skipif(not PROBE, reason="QUVEN_DICOM_PROBE is not set")

FILE_SETS = {
    "pydicom": Path(pydicom.__file__).parent / "data" / "test_files",
    "corpus": Path(__file__).resolve().parents[2].parent / "shared" / "data" / "corpus" / "dicom_variety",
}

NOT_DICOM = "not a DICOM file at all; read as a bare data set its first length runs past the end"

# (set, path in the set) -> (the reader's message, why the file is malformed)
REFUSED = {
    ("pydicom", "README.txt"): ("unexpected end of data at offset 8", NOT_DICOM + " (text)"),
    ("pydicom", "crayons.icc"): ("unexpected end of data at offset 8", NOT_DICOM + " (ICC profile)"),
    ("pydicom", "dicomdirtests/README.txt"): ("unexpected end of data at offset 8", NOT_DICOM + " (text)"),
    ("pydicom", "dicomdirtests/TINY_ALPHA/README"): ("unexpected end of data at offset 8", NOT_DICOM + " (text)"),
    ("pydicom", "rtplan.dump"): ("unexpected end of data at offset 8", NOT_DICOM + " (text dump)"),
    ("pydicom", "rtstruct.dump"): ("unexpected end of data at offset 8", NOT_DICOM + " (text dump)"),
    ("pydicom", "test1.json"): ("unexpected end of data at offset 8", NOT_DICOM + " (JSON)"),
    ("pydicom", "test_PN.json"): ("unexpected end of data at offset 8", NOT_DICOM + " (JSON)"),
    ("pydicom", "zipMR.gz"): ("unexpected end of data at offset 8", NOT_DICOM + " (gzip)"),
    ("pydicom", "ExplVR_BigEndNoMeta.dcm"): (
        "unexpected end of data at offset 8",
        "big-endian data set without file meta information: nothing names its syntax, and a data set "
        "without one is little endian; read so, (0008,0005) CS has length 0x0A00, past the end "
        "(pydicom also refuses it without force)",
    ),
    ("pydicom", "no_meta.dcm"): (
        "unexpected end of data at offset 8",
        "a stray byte 0x20 before the first element (0008,0005) misaligns every element; read as "
        "implicit VR its first length is 0x0A534300 (pydicom reads it only with force, as one "
        "garbage element (0820,0500))",
    ),
    ("pydicom", "MR_truncated.dcm"): (
        "unexpected end of data at offset 1500",
        "truncated: Pixel Data (7FE0,0010) OW declares 8192 bytes at offset 1500 but the file ends at "
        "9630 (pydicom silently keeps the short value)",
    ),
    ("pydicom", "rtplan_truncated.dcm"): (
        "unexpected end of data at offset 1418",
        "truncated: (300A,00B0) declares a 976-byte sequence at offset 1418 but the file ends at 2129 "
        "(pydicom silently keeps what is there)",
    ),
    ("pydicom", "SC_rgb_jpeg.dcm"): (
        "malformed element (0008,0008) at offset 356: invalid value representation",
        "the meta group names JPEG Baseline (explicit VR) but the data set is written in implicit VR: "
        "(0008,0008) is followed by the length 18 00 00 00, not a VR (pydicom guesses and switches)",
    ),
    ("corpus", "emri_small_jpeg_2k_lossless_too_short.dcm"): (
        "unexpected end of data at offset 40316",
        "truncated: the encapsulated pixel data's last fragment ends exactly at the end of the file and "
        "the (FFFE,E0DD) sequence delimiter is missing (pydicom warns and keeps the fragments)",
    ),
}

IMPLICIT = "1.2.840.10008.1.2"
BIG_ENDIAN = "1.2.840.10008.1.2.2"
DEFLATED = "1.2.840.10008.1.2.1.99"


def all_files():
    files = []
    for name, root in FILE_SETS.items():
        if root.is_dir():
            files += [(name, p.relative_to(root).as_posix(), p) for p in sorted(root.rglob("*")) if p.is_file()]
    return files


@pytest.fixture(scope="module")
def probed():
    files = all_files()
    if not files:
        pytest.skip("no DICOM files to compare")
    out = subprocess.run([PROBE, *(str(p) for _, _, p in files)], check=True, capture_output=True, text=True).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    assert len(lines) == len(files)
    return {(name, rel): (path, line) for (name, rel, path), line in zip(files, lines)}


def test_refused_files_are_exactly_the_malformed_ones(probed):
    refused = {key: line["error"] for key, (_, line) in probed.items() if "error" in line}
    expected = {key: message for key, (message, _) in REFUSED.items() if FILE_SETS[key[0]].is_dir()}
    assert refused == expected


def syntax_class(ds):
    uid = getattr(ds, "file_meta", None) and ds.file_meta.get("TransferSyntaxUID")
    if uid:
        return {
            IMPLICIT: "ImplicitVrLittleEndian",
            BIG_ENDIAN: "ExplicitVrBigEndian",
            DEFLATED: "DeflatedExplicitVrLittleEndian",
        }.get(str(uid), "ExplicitVrLittleEndian")
    implicit, little = ds.original_encoding
    return "ImplicitVrLittleEndian" if implicit else "ExplicitVrLittleEndian" if little else "ExplicitVrBigEndian"


# A field pydicom cannot interpret itself is not compared.
UNREADABLE = object()

US_FIELDS = {
    "Rows": "rows", "Columns": "columns", "BitsAllocated": "bits_allocated", "BitsStored": "bits_stored",
    "HighBit": "high_bit", "PixelRepresentation": "pixel_representation", "SamplesPerPixel": "samples_per_pixel",
}


def values_of(ds, keyword):
    value = ds.get(keyword)
    if value is None or value == "":
        return []
    return list(value) if isinstance(value, (list, pydicom.multival.MultiValue)) else [value]


def unsigned_short(ds, keyword):
    values = values_of(ds, keyword)
    if not values:
        return None
    return values[0] if isinstance(values[0], int) else UNREADABLE


def integer(ds, keyword):
    values = values_of(ds, keyword)
    if not values:
        return None
    try:
        return int(str(values[0]).strip(" \0"))
    except ValueError:
        return UNREADABLE


def decimals(ds, keyword, n):
    values = values_of(ds, keyword)
    if len(values) < n:
        return None
    try:
        return [float(v) for v in values[:n]]
    except ValueError:
        return UNREADABLE


def text(value):
    return None if value is None or str(value) == "" else str(value)


def expected_fields(ds):
    """What the reader must extract, as pydicom reads the file."""
    meta = getattr(ds, "file_meta", None)
    meta_sop = text(meta.get("MediaStorageSOPInstanceUID")) if meta is not None else None
    syntax = syntax_class(ds)
    if syntax == "DeflatedExplicitVrLittleEndian":
        # The data set is never inflated: only the meta group is read.
        return {"transfer_syntax": syntax, "sop_instance_uid": meta_sop, "pixel_data_kind": "Absent"}
    fields = {
        "transfer_syntax": syntax,
        "sop_instance_uid": text(ds.get("SOPInstanceUID")) if "SOPInstanceUID" in ds else meta_sop,
        "series_instance_uid": text(ds.get("SeriesInstanceUID")),
        "float_pixels": "FloatPixelData" in ds or "DoubleFloatPixelData" in ds,
        "instance_number": integer(ds, "InstanceNumber"),
        "image_position": decimals(ds, "ImagePositionPatient", 3),
        "image_orientation": decimals(ds, "ImageOrientationPatient", 6),
    }
    for keyword, name in US_FIELDS.items():
        fields[name] = unsigned_short(ds, keyword)
    frames = integer(ds, "NumberOfFrames")
    fields["number_of_frames"] = frames if frames is UNREADABLE or frames is None or 0 <= frames < 2**32 else None
    pixels = ds.get_item("PixelData")
    if pixels is None:
        fields["pixel_data_kind"] = "Absent"
    elif pixels.length == 0xFFFFFFFF:
        # pydicom's value holds the fragments without the sequence delimiter's 8-byte header.
        fields["pixel_data_kind"] = "Encapsulated"
        fields["pixel_value_offset"] = pixels.value_tell
        fields["pixel_value_end"] = pixels.value_tell + len(pixels.value) + 8
    else:
        fields["pixel_data_kind"] = "Native"
        fields["pixel_value_offset"] = pixels.value_tell
        fields["pixel_value_end"] = pixels.value_tell + pixels.length
    return fields


def pydicom_fields(path):
    # pydicom warns about every odd value it meets; the comparison decides.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return expected_fields(pydicom.dcmread(path, force=True))


def accepted(probed):
    return [(key, path, line) for key, (path, line) in probed.items() if "error" not in line]


def test_fields_agree_with_pydicom(probed):
    mismatches = []
    compared = 0
    for key, path, line in accepted(probed):
        want = pydicom_fields(path)
        for name, value in want.items():
            if value is not UNREADABLE and line.get(name) != value:
                mismatches.append(f"{key[0]}:{key[1]} {name}: reader {line.get(name)!r}, pydicom {value!r}")
        compared += 1
    assert compared > 0
    assert not mismatches, "\n".join(mismatches)
