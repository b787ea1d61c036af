"""info: the twelve keys of a container header, in order."""

import hashlib

import numpy as np
import pytest

import quven
from conftest import volume

KEYS = [
    "shape", "bits", "signed", "histogram_packing", "slab", "stripe", "tiles",
    "model_2d", "model_3d", "sha256", "metadata", "bits_per_sample",
]


def samples_sha256(array):
    """The digest of the samples: each one's low 16 bits, little-endian."""
    return hashlib.sha256(array.astype("<u2").tobytes()).hexdigest()


def test_keys_and_values():
    samples = volume((5, 40, 24), np.int16, -300, 300)
    container = quven.encode(samples, slab=2, stripe=16, metadata=b"study 7")
    header = quven.info(container)
    assert list(header) == KEYS
    builtin = quven.builtin_models()
    assert header == {
        "shape": (5, 40, 24),
        "bits": 16,
        "signed": True,
        "histogram_packing": False,
        "slab": 2,
        "stripe": 16,
        "tiles": 9,
        "model_2d": builtin["2d"][1],
        "model_3d": builtin["3d"][1],
        "sha256": samples_sha256(samples),
        "metadata": b"study 7",
        "bits_per_sample": len(container) * 8 / samples.size,
    }
    assert [type(v) for v in header.values()] == [tuple, int, bool, bool, int, int, int, str, str, str, bytes, float]


def test_2d_image_is_one_slice():
    assert quven.info(quven.encode(volume((7, 9), np.uint8, 0, 256)))["shape"] == (1, 7, 9)


def test_histogram_packing_is_reported():
    sparse = np.tile(np.arange(0, 4000, 50, dtype=np.uint16), (6, 1))
    assert quven.info(quven.encode(sparse))["histogram_packing"]
    assert not quven.info(quven.encode(sparse, packing=False))["histogram_packing"]


def test_wide_stripe_is_unsigned():
    header = quven.info(quven.encode(volume((3, 4)), slab=65535, stripe=40000))
    assert (header["slab"], header["stripe"]) == (65535, 40000)


def test_trailing_bytes_change_only_bits_per_sample():
    container = quven.encode(volume((2, 10, 10)))
    header = quven.info(container)
    longer = quven.info(container + bytes(100))
    assert longer["bits_per_sample"] == (len(container) + 100) * 8 / 200
    del header["bits_per_sample"], longer["bits_per_sample"]
    assert longer == header


def test_not_a_container():
    with pytest.raises(ValueError) as caught:
        quven.info(b"")
    assert str(caught.value) == "not a Quven container"


def test_truncated_header():
    container = quven.encode(volume((4, 4)))
    with pytest.raises(ValueError) as caught:
        quven.info(container[:50])
    assert str(caught.value) == "container is truncated"
