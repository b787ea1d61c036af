"""A container or an array of any shape makes the codec hold at most
24 x (samples x 4 bytes) + 256 MB, whatever the threads: checked in a
subprocess whose address space is limited to what it held before the call
plus that bound. Crafted containers declare huge rows over empty tile
streams; the wide encode codes one very long row."""

import os
import struct
import subprocess
import sys

import pytest

import quven
from conftest import crc32c

WIDE = 16_777_216  # columns of a crafted row: 64 MB of declared output


def crafted_container(slices, rows, columns, slab=1, stripe=1, bits=8):
    """A valid header with correct checksums over empty tile streams, one per
    tile, made with the built-in models."""
    builtin = quven.builtin_models()
    tiles = -(-slices // slab) * -(-rows // stripe)
    header = b"\x89QVN" + struct.pack("<HHIIIBBHiIHHII", 1, 0, slices, rows, columns, bits, 0, 0, 0,
                                      (1 << bits) - 1, slab, stripe, tiles, 76 + 20 * tiles)
    header += bytes.fromhex(builtin["2d"][1]) + bytes.fromhex(builtin["3d"][1]) + bytes(32)
    header += struct.pack("<II", 0, 0)  # no packing table, no metadata
    # Every entry is zero: offset 0, length 0, the CRC of an empty stream (0)
    # and a sample checksum that is never reached.
    table = 20 * tiles
    return header + bytes(table) + struct.pack("<I", crc32c_zero_extended(crc32c(header), table))


def crc32c_zero_extended(crc, count):
    """crc32c(data + bytes(count)) from crc = crc32c(data), in log(count)
    steps: appending a zero bit is a linear map of the CRC register, so the
    map for 8 * count bits is a matrix power over GF(2)."""

    def apply(op, vector):
        out = 0
        for column in op:
            if vector & 1:
                out ^= column
            vector >>= 1
        return out

    op = [0x82F63B78] + [1 << i for i in range(31)]  # one zero bit, reflected polynomial
    register = crc ^ 0xFFFFFFFF
    bits = 8 * count
    while bits:
        if bits & 1:
            register = apply(op, register)
        op = [apply(op, column) for column in op]
        bits >>= 1
    return register ^ 0xFFFFFFFF


# The child warms the pool up, so that its threads, stacks and allocator
# arenas already count in the address space measured, then limits itself to
# that plus the bound and makes the call.
CHILD = """
import resource, sys
import numpy as np
import quven

samples, threads = int(sys.argv[1]), sys.argv[2]
threads = None if threads == "None" else int(threads)
warm = np.arange(16 * 8 * 64, dtype=np.uint16).reshape(16, 8, 64)
for _ in range(2):
    quven.decode(quven.encode(warm, slab=1, threads=threads), threads=threads)
{prepare}
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
limit = used + 24 * samples * 4 + 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    {call}
    print("ok")
except ValueError as error:
    print("ValueError:", error)
"""


def run_child(prepare, call, samples, threads):
    script = CHILD.format(prepare=prepare, call=call)
    # The timeout only guards against a hang.
    result = subprocess.run([sys.executable, "-c", script, str(samples), str(threads)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize(
    "slices, threads",
    [(1, None), (1, 1), (8, None), (8, 3)],
)
def test_crafted_wide_container_fails_within_the_bound(tmp_path, slices, threads):
    path = tmp_path / "crafted.qvn"
    path.write_bytes(crafted_container(slices, 1, WIDE))
    out = run_child(f"data = open({str(path)!r}, 'rb').read()", "quven.decode(data, threads=threads)",
                    slices * WIDE, threads)
    assert out == "ValueError: corrupt container: tile stream does not end where expected"


@pytest.fixture(scope="module")
def one_sample_tiles(tmp_path_factory):
    """A container of 2^22 tiles of one sample each: what the pipeline keeps
    per tile counts too."""
    path = tmp_path_factory.mktemp("crafted") / "tiles.qvn"
    path.write_bytes(crafted_container(1, 1 << 22, 1))
    return path


@pytest.mark.parametrize("threads", [None, 1])
def test_crafted_container_of_one_sample_tiles_fails_within_the_bound(one_sample_tiles, threads):
    out = run_child(f"data = open({str(one_sample_tiles)!r}, 'rb').read()", "quven.decode(data, threads=threads)",
                    1 << 22, threads)
    assert out == "ValueError: corrupt container: tile stream does not end where expected"


def test_working_set_beyond_the_machine_is_too_large():
    # 16 GB of output might fit, the context planes of one row of 2^32 - 1
    # columns do not: refused before anything is allocated.
    if os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") >= 100 * 2**30:
        pytest.skip("the machine could hold the planes")
    with pytest.raises(ValueError, match=r"^cannot allocate 4294967295 samples$"):
        quven.decode(crafted_container(1, 1, 2**32 - 1))


def test_zero_extended_crc_matches_the_plain_one():
    assert crc32c_zero_extended(crc32c(b"quven"), 1000) == crc32c(b"quven" + bytes(1000))


def test_crafted_container_is_valid():
    # The header passes every check; only the empty stream fails.
    data = crafted_container(1, 2, 3)
    assert quven.info(data)["shape"] == (1, 2, 3)
    with pytest.raises(ValueError, match="tile stream does not end where expected"):
        quven.decode(data)


@pytest.mark.parametrize("threads", [None])
def test_wide_encode_within_the_bound(threads):
    prepare = "row = (np.arange(%d) %% 251).astype(np.uint16).reshape(1, 1, -1)" % WIDE
    call = "data = quven.encode(row, threads=threads); assert (quven.decode(data, threads=threads) == row).all()"
    assert run_child(prepare, call, WIDE, threads) == "ok"
