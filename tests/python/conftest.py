"""Shared helpers: a writer of model files, container patching, test volumes."""

import hashlib
import io
import os
import struct
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import quven

REPO = Path(__file__).resolve().parents[2]
BUILTIN_MODEL_DIR = REPO / "src" / "quven" / "codec" / "models"
CORPUS = Path(os.environ.get("QUVEN_CORPUS", REPO.parent / "shared" / "data" / "corpus"))

HAS_NOTES = sys.version_info >= (3, 11)

# Production shapes: (inputs, outputs, shift, activation) per layer.
SHAPES_2D = [(12, 48, 7, 1), (48, 48, 4, 1), (48, 6, 0, 0)]
SHAPES_3D = [(30, 48, 6, 1), (48, 48, 5, 1), (48, 6, 0, 0)]


def network_section(layers):
    """The network byte format: a count, then per layer its header, weights
    (output-major int8) and biases (int32)."""
    out = bytearray([len(layers)])
    for inputs, outputs, shift, activation, weights, biases in layers:
        out += struct.pack("<HHBB", inputs, outputs, shift, activation)
        out += np.asarray(weights, dtype=np.int8).reshape(outputs, inputs).tobytes()
        out += np.asarray(biases, dtype="<i4").tobytes()
    return bytes(out)


def random_priors(rng):
    """20 strictly increasing token tables starting at 0 and ending below
    32768, then 68 sign and 4 run priors from 1 to 32767."""
    out = bytearray()
    for _ in range(20):
        steps = rng.integers(1, 2048, size=15)
        cdf = np.concatenate([[0], np.cumsum(steps)])
        out += cdf.astype("<u2").tobytes()
    out += rng.integers(1, 32768, size=68 + 4).astype("<u2").tobytes()
    return bytes(out)


def model_file(kind, name="test", seed=0, head_shift=10):
    """A valid model file of the given kind (2 or 3) with small random weights,
    far inside the accumulator bound."""
    rng = np.random.default_rng(seed)
    layers = []
    for inputs, outputs, shift, activation in SHAPES_2D if kind == 2 else SHAPES_3D:
        weights = rng.integers(-3, 4, size=(outputs, inputs))
        biases = rng.integers(-200, 201, size=outputs)
        layers.append((inputs, outputs, shift, activation, weights, biases))
    name_bytes = name.encode()
    return (
        b"QVM1"
        + bytes([kind, head_shift, 0, 0, len(name_bytes)])
        + name_bytes
        + network_section(layers)
        + random_priors(rng)
    )


def model_id(file):
    """The identifier of a model file: the first 16 bytes of its SHA-256."""
    return hashlib.sha256(file).digest()[:16].hex()


@pytest.fixture(scope="session")
def file_2d():
    return model_file(2, "custom-2d", seed=1)


@pytest.fixture(scope="session")
def file_3d():
    return model_file(3, "custom-3d", seed=2)


@pytest.fixture(scope="session")
def caller_models(file_2d, file_3d):
    return quven.Models(file_2d, file_3d)


@pytest.fixture(scope="session")
def builtin_files():
    paths = [BUILTIN_MODEL_DIR / "qv1-2d-h48x48.qvm", BUILTIN_MODEL_DIR / "qv1-3d-h48x48.qvm"]
    if not all(p.exists() for p in paths):
        pytest.skip("the built-in model files are not in this tree")
    return tuple(p.read_bytes() for p in paths)


def volume(shape, dtype=np.uint16, low=0, high=1000, seed=0):
    """A smooth volume with noise, values in [low, high)."""
    rng = np.random.default_rng(seed)
    grids = np.meshgrid(*[np.linspace(0, 1, n) for n in shape], indexing="ij")
    smooth = sum(np.sin(3 * g + k) for k, g in enumerate(grids)) / len(shape)
    values = low + (smooth + 1) / 2 * (high - low - 1) + rng.normal(0, 2, size=shape)
    return np.clip(np.rint(values), low, high - 1).astype(dtype)


@pytest.fixture(scope="session")
def container():
    """A small multi-tile container made with the built-in models."""
    return quven.encode(volume((3, 40, 24)), slab=2, stripe=16)


# CRC-32C (Castagnoli, reflected 0x82F63B78), to mend header checksums.
_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def header_length(container):
    return 44 + struct.unpack_from("<I", container, 40)[0]


def patched(container, offset, value, mend=True):
    """The container with `value` written at `offset` and, with `mend`, the
    header checksum recomputed."""
    out = bytearray(container)
    out[offset : offset + len(value)] = value
    if mend:
        end = header_length(out) - 4
        struct.pack_into("<I", out, end, crc32c(out[:end]))
    return bytes(out)


def notes(exception):
    return getattr(exception, "__notes__", None)


def assert_note(exception, parameter):
    """The argument note where the interpreter has notes, none on 3.10."""
    if HAS_NOTES:
        assert notes(exception) == [f"while processing '{parameter}'"]
    else:
        assert notes(exception) is None


def other_thread_ran_during(work):
    """Whether a waiting thread got to run while `work` ran. With the switch
    interval far above the call's duration, it can only run if the call itself
    releases the interpreter lock."""
    state = {"done": False, "seen_done": None}
    go = threading.Event()

    def observer():
        go.wait()
        state["seen_done"] = state["done"]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=observer)
        thread.start()
        go.set()
        work()
        state["done"] = True
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return state["seen_done"] is False


def dicom_file(position, series="1.2.3", instance=1, rows=16, columns=12, seed=0, pixels=True, fill=None, syntax=None):
    """A small CT-like slice (16-bit signed; explicit VR little endian unless
    `syntax` names a compressed one, whose pixel data is then encapsulated) as
    bytes: a noisy ramp, or the value `fill` everywhere."""
    pydicom = pytest.importorskip("pydicom")
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import ExplicitVRLittleEndian

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = f"{series}.{instance}"
    meta.TransferSyntaxUID = syntax or ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID = series
    ds.InstanceNumber = instance
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.ImagePositionPatient = [0, 0, position]
    if pixels:
        ds.Rows, ds.Columns = rows, columns
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        if fill is None:
            rng = np.random.default_rng(seed)
            ramp = np.add.outer(np.arange(rows), np.arange(columns)) * 7 + position * 5 - 600
            samples = ramp + rng.integers(-3, 4, size=ramp.shape)
        else:
            samples = np.full((rows, columns), fill)
        data = samples.astype("<i2").tobytes()
        ds.PixelData = encapsulate([data]) if syntax else data
    out = io.BytesIO()
    pydicom.dcmwrite(out, ds, enforce_file_format=True)
    return out.getvalue()
