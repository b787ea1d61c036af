"""decode: the output element type, the result array, damaged containers."""

import struct

import numpy as np
import pytest

import quven
from conftest import header_length, notes, patched, volume

# (array, bits, decoded dtype)
OUTPUT_TYPES = [
    (volume((3, 9, 7), np.uint8, 0, 256), None, np.uint8),
    (volume((3, 9, 7), np.int8, -128, 128), None, np.int8),
    (volume((3, 9, 7), np.uint16, 0, 65536), None, np.uint16),
    (volume((3, 9, 7), np.int16, -32768, 32768), None, np.int16),
    (volume((9, 7), np.uint8, 0, 256), 16, np.uint16),
    (volume((9, 7), np.uint16, 0, 256), 8, np.uint8),
    (volume((9, 7), np.int16, -256, 256), 9, np.int16),
    (volume((9, 7), np.int8, -100, 0), 8, np.int8),
    (volume((9, 7), np.uint8, 0, 2), 1, np.uint8),
    (volume((9, 7), np.int8, -1, 1), 1, np.int8),
    (volume((9, 7), np.uint16, 0, 512), 9, np.uint16),
]


@pytest.mark.parametrize("array, bits, dtype", OUTPUT_TYPES, ids=range(len(OUTPUT_TYPES)))
def test_output_type_follows_the_container(array, bits, dtype):
    decoded = quven.decode(quven.encode(array, bits=bits))
    assert decoded.dtype == dtype
    assert decoded.shape == (array.shape if array.ndim == 3 else (1, *array.shape))
    assert np.array_equal(decoded.reshape(array.shape), array)


def test_signed_values_survive():
    samples = np.array([[-128, -1, 0, 127]], np.int8)
    assert quven.decode(quven.encode(samples)).tolist() == [samples.tolist()]
    bits1 = np.array([[0, 1, 1, 0]], np.uint8)
    assert quven.decode(quven.encode(bits1, bits=1)).tolist() == [bits1.tolist()]


def test_result_array_is_owned_and_writable(container):
    decoded = quven.decode(container)
    assert decoded.flags.c_contiguous and decoded.flags.writeable and decoded.flags.aligned
    assert decoded.ndim == 3
    reference = decoded.copy()
    decoded[...] = 0
    assert np.array_equal(quven.decode(container), reference)
    # The memory outlives every other reference to the array.
    view = quven.decode(container)[1:]
    assert np.array_equal(view, reference[1:])


def test_verify_defaults_to_true(container):
    damaged = patched(container, 76, b"\x00" * 32)
    with pytest.raises(ValueError):
        quven.decode(damaged)
    assert np.array_equal(quven.decode(damaged, verify=False), quven.decode(container))


def test_trailing_bytes_are_ignored(container):
    assert np.array_equal(quven.decode(container + b"tail"), quven.decode(container))


def tile_table(c):
    return header_length(c) - 4 - 20 * quven.info(c)["tiles"]


def flip_in_first_stream(c):
    at = header_length(c) + struct.unpack_from("<I", c, tile_table(c) + 8)[0] // 2
    return patched(c, at, bytes([c[at] ^ 0x10]), mend=False)


# (name, damage done to a valid container, message)
DAMAGE = [
    ("empty", lambda c: b"", "not a Quven container"),
    ("three bytes", lambda c: c[:3], "not a Quven container"),
    ("wrong magic", lambda c: b"\x89QVX" + c[4:], "not a Quven container"),
    ("magic only", lambda c: c[:4], "container is truncated"),
    ("cut in the header", lambda c: c[: header_length(c) - 10], "container is truncated"),
    ("version 2", lambda c: patched(c, 4, b"\x02\x00", mend=False), "unsupported: container version 2"),
    ("flags 4", lambda c: patched(c, 6, b"\x04\x00", mend=False), "unsupported: container flags 0x0004"),
    ("signedness", lambda c: patched(c, 21, b"\x02", mend=False), "corrupt container: signedness flag"),
    ("reserved", lambda c: patched(c, 22, b"\x01\x00", mend=False), "corrupt container: reserved header field"),
    ("zero slices", lambda c: patched(c, 8, b"\0\0\0\0"), "corrupt container: volume dimensions"),
    # 5 x 3435973837 x 1 is 2^34 + 1 samples, one more than decode accepts.
    ("over the sample limit", lambda c: patched(c, 8, struct.pack("<III", 5, 3435973837, 1)),
     "corrupt container: volume dimensions"),
    # 16 x 2^30 x 1 is exactly 2^34: the limit lets it through to a later check.
    ("at the sample limit", lambda c: patched(c, 8, struct.pack("<III", 16, 2**30, 1)),
     "corrupt container: tile count does not match the tiling"),
    ("bits 17", lambda c: patched(c, 20, b"\x11"), "corrupt container: sample format or tiling"),
    ("slab 0", lambda c: patched(c, 32, b"\0\0"), "corrupt container: sample format or tiling"),
    ("tile count", lambda c: patched(c, 36, b"\x07\0\0\0"), "corrupt container: tile count does not match the tiling"),
    ("model id", lambda c: patched(c, 50, b"\xaa", mend=False), "corrupt container: header checksum mismatch"),
    ("header crc", lambda c: patched(c, header_length(c) - 1, bytes([c[header_length(c) - 1] ^ 1]), mend=False),
     "corrupt container: header checksum mismatch"),
    ("tile offset", lambda c: patched(c, tile_table(c), b"\x01"), "corrupt container: tile table is not contiguous"),
    ("tile stream", flip_in_first_stream, "checksum mismatch in stream of tile 0"),
    ("tile crc", lambda c: patched(c, tile_table(c) + 12, b"\0\0\0\0"), "checksum mismatch in stream of tile 0"),
    ("last stream cut", lambda c: c[:-1], "container is truncated"),
    ("samples digest", lambda c: patched(c, 76, b"\x00" * 32), "checksum mismatch in volume SHA-256"),
]


@pytest.mark.parametrize("damage, message", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_containers(container, damage, message):
    with pytest.raises(ValueError) as caught:
        quven.decode(damage(container))
    assert str(caught.value) == message
    assert notes(caught.value) is None


def test_info_describes_containers_past_the_decode_limit():
    # One tile whose declared shape holds more than 2^34 samples: info has no
    # limit, decode refuses it before decoding anything.
    small = quven.encode(volume((8, 8)), stripe=65535)
    huge = patched(small, 8, struct.pack("<III", 1, 65535, 262149))
    assert quven.info(huge)["shape"] == (1, 65535, 262149)
    with pytest.raises(ValueError) as caught:
        quven.decode(huge)
    assert str(caught.value) == "corrupt container: volume dimensions"
