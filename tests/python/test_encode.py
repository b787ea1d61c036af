"""encode and its array intake: accepted element types and shapes, any
layout giving the container of the logical array, and the request checks."""

import numpy as np
import pytest

import quven
from conftest import notes, volume

TYPE_ERROR = "expected a NumPy array of uint8, int8, uint16 or int16"
DIMS_ERROR = "expected a 2-D (rows, columns) or 3-D (slices, rows, columns) array"


def test_2d_array_is_one_slice():
    image = volume((20, 30))
    assert quven.encode(image) == quven.encode(image[None])
    assert quven.info(quven.encode(image))["shape"] == (1, 20, 30)


BASE = volume((4, 18, 22), np.int16, -500, 500)
WIDE = volume((6, 20, 24), np.uint16, 0, 4000)

VIEWS = {
    "reversed slices": BASE[::-1],
    "reversed rows": BASE[:, ::-1],
    "reversed columns": BASE[:, :, ::-1],
    "reversed everywhere": BASE[::-1, ::-1, ::-1],
    "transposed": BASE.transpose(2, 1, 0),
    "2-D transposed": BASE[0].T,
    "fortran order": np.asfortranarray(BASE),
    "strided slice": WIDE[::2, 1::3, ::2],
    "negative step slice": WIDE[5:0:-2, ::-3],
    "broadcast row": np.broadcast_to(BASE[0, 0], (3, 5, 22)),
    "broadcast scalar": np.broadcast_to(np.int16(-7), (2, 3, 4)),
    "uint8 column view": volume((16, 16), np.uint8, 0, 256)[:, ::2],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_views_encode_like_contiguous_copies(view):
    copy = np.ascontiguousarray(view)
    assert quven.encode(view, slab=2, stripe=8) == quven.encode(copy, slab=2, stripe=8)


def test_read_only_array():
    frozen = BASE.copy()
    frozen.flags.writeable = False
    assert quven.encode(frozen) == quven.encode(BASE)


def test_unaligned_array():
    raw = np.zeros(1 + BASE.nbytes, np.uint8)
    unaligned = raw[1:].view(np.int16).reshape(BASE.shape)
    unaligned[...] = BASE
    assert not unaligned.flags.aligned
    assert quven.encode(unaligned) == quven.encode(BASE)


def test_array_subclass_is_an_array():
    class Tagged(np.ndarray):
        pass

    assert quven.encode(BASE.view(Tagged)) == quven.encode(BASE)


def test_equivalent_dtypes_are_accepted():
    image = volume((8, 8), np.uint16)
    assert quven.encode(image.astype("<u2")) == quven.encode(image)
    assert quven.encode(image.astype(np.dtype("H"))) == quven.encode(image)


REFUSED = {
    "float32": np.zeros((4, 4), np.float32),
    "float64 1-D": np.zeros(4),
    "int32": np.zeros((4, 4), np.int32),
    "uint32": np.zeros((4, 4), np.uint32),
    "int64": np.zeros((4, 4), np.int64),
    "bool": np.zeros((4, 4), bool),
    "object": np.zeros((4, 4), object),
    "big-endian uint16": np.zeros((4, 4), ">u2"),
    "list": [[1, 2], [3, 4]],
    "None": None,
    "bytes": b"\0" * 16,
}


@pytest.mark.parametrize("array", REFUSED.values(), ids=REFUSED.keys())
def test_refused_element_types(array):
    with pytest.raises(TypeError) as caught:
        quven.encode(array)
    assert str(caught.value) == TYPE_ERROR
    assert notes(caught.value) is None


@pytest.mark.parametrize("shape", [(), (5,), (1, 2, 3, 4)], ids=["0-D", "1-D", "4-D"])
def test_refused_dimensions(shape):
    with pytest.raises(ValueError) as caught:
        quven.encode(np.zeros(shape, np.uint8))
    assert str(caught.value) == DIMS_ERROR
    assert notes(caught.value) is None


# (array, bits, message): the checks of the volume and of the request.
INVALID = [
    (np.zeros((0, 5), np.uint8), None, "invalid volume: empty dimension"),
    (np.zeros((3, 0, 5), np.uint16), None, "invalid volume: empty dimension"),
    (np.zeros((4, 4), np.uint8), 0, "invalid volume: 0 bits per sample; 1 to 16 are supported"),
    (np.zeros((4, 4), np.uint16), 17, "invalid volume: 17 bits per sample; 1 to 16 are supported"),
    (np.full((4, 4), 4096, np.uint16), 12, "invalid volume: value 4096 outside [0, 4095]"),
    (np.full((4, 4), -129, np.int16), 8, "invalid volume: value -129 outside [-128, 127]"),
    (np.array([[0, 1]], np.int8), 1, "invalid volume: value 1 outside [-1, 0]"),
    (np.array([[5, 300, 999]], np.uint16), 8, "invalid volume: value 300 outside [0, 255]"),
]


@pytest.mark.parametrize("array, bits, message", INVALID, ids=[m for *_, m in INVALID])
def test_invalid_volumes(array, bits, message):
    with pytest.raises(ValueError) as caught:
        quven.encode(array, bits=bits)
    assert str(caught.value) == message
    assert notes(caught.value) is None


@pytest.mark.parametrize(
    "dtype, bits, signed",
    [(np.uint8, 8, False), (np.int8, 8, True), (np.uint16, 16, False), (np.int16, 16, True)],
)
def test_default_bits_and_signedness(dtype, bits, signed):
    header = quven.info(quven.encode(np.ones((3, 3), dtype)))
    assert (header["bits"], header["signed"]) == (bits, signed)


def test_declared_bits():
    image = np.full((4, 4), 4095, np.uint16)
    image[0, 0] = 0
    assert quven.info(quven.encode(image, bits=12))["bits"] == 12
    assert quven.info(quven.encode(np.ones((4, 4), np.uint8), bits=16))["bits"] == 16
    # Signedness comes from the dtype, not from the values.
    assert quven.info(quven.encode(np.ones((4, 4), np.int8)))["signed"]


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"slab": 0}, "invalid volume: tile dimensions must be positive"),
        ({"stripe": 0}, "invalid volume: tile dimensions must be positive"),
        ({"metadata": bytes(16 * 2**20 + 1)}, "invalid volume: metadata larger than 16 MiB"),
        ({"metadata": bytes(16 * 2**20 + 1), "slab": 0}, "invalid volume: metadata larger than 16 MiB"),
    ],
    ids=["slab 0", "stripe 0", "metadata", "metadata before slab"],
)
def test_refused_requests(keywords, message):
    with pytest.raises(ValueError) as caught:
        quven.encode(np.zeros((4, 4), np.uint8), **keywords)
    assert str(caught.value) == message
    assert notes(caught.value) is None


def test_metadata():
    image = volume((6, 6))
    assert quven.encode(image, metadata=b"") == quven.encode(image, metadata=None) == quven.encode(image)
    assert quven.info(quven.encode(image, metadata=b"\0note\xff"))["metadata"] == b"\0note\xff"
    largest = bytes(range(256)) * (2**16)  # exactly 16 MiB
    assert quven.info(quven.encode(image, metadata=largest))["metadata"] == largest


def test_result_is_bytes():
    assert type(quven.encode(np.zeros((2, 2), np.uint8))) is bytes
