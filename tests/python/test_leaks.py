"""Leaks: every entry point, on its good path and on its error paths, called
again and again gives back all it takes: the arguments keep their reference
counts, and neither the interpreter's count of allocated blocks nor the
process's resident memory keeps growing. Caches and free lists of the
interpreter and the allocator grow for a while and then stop, so growth
counts as a leak only when two windows of calls in a row both show it."""

import gc
import os
import sys

import numpy as np

import quven
from conftest import dicom_file, model_file, patched, volume

WARM_UP = 10
# Calls per window: few for those that code a volume or an archive, many for
# those that fail or return early, since the interpreter's own growth comes
# in bursts of a few hundred blocks.
FEW = 50
MANY = 1000
# One leaked object per call adds a window's number of calls to the blocks;
# one leaked volume of the arrays below (64 KiB of samples) adds 3 MiB to
# the resident memory of FEW calls.
RESIDENT_SLACK = 2 << 20


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cases():
    """(name, calls per window, function, positional arguments, keywords, the
    exception expected or None)."""
    file_2d, file_3d = model_file(2, "leak-2d", seed=5), model_file(3, "leak-3d", seed=6)
    models = quven.Models(file_2d, file_3d)
    array = volume((4, 64, 64), np.uint16, 0, 4000, seed=7)
    container = quven.encode(array, slab=2, stripe=32)
    custom = quven.encode(array, models=models)
    bad_bits = patched(container, 20, b"\x11")  # 17 bits, checksum mended
    files = [(f"s{i}.dcm", dicom_file(i, instance=i + 1, rows=64, columns=64, seed=i)) for i in range(3)]
    files.append(("note.txt", b"stored whole " * 50))
    archive, _ = quven.pack_dicom(files)
    bad_stream = archive[:-1] + bytes([archive[-1] ^ 1])  # a tile stream of the last stack
    return [
        ("encode", FEW, quven.encode, (array,), {}, None),
        ("encode, every keyword", FEW, quven.encode, (array,),
         dict(bits=12, slab=1, stripe=16, packing=False, metadata=b"m" * 99, models=models, threads=2), None),
        ("encode of a list", MANY, quven.encode, ([[1, 2], [3, 4]],), {}, TypeError),
        ("encode of floats", MANY, quven.encode, (array.astype(np.float32),), {}, TypeError),
        ("encode of a 1-D array", MANY, quven.encode, (array.ravel(),), {}, ValueError),
        ("encode, bits too few", MANY, quven.encode, (array,), dict(bits=4), ValueError),
        ("encode, slab None", MANY, quven.encode, (array,), dict(slab=None), TypeError),
        ("encode, negative stripe", MANY, quven.encode, (array,), dict(stripe=-1), OverflowError),
        ("encode, metadata of a str", MANY, quven.encode, (array,), dict(metadata="m"), TypeError),
        ("encode, unknown keyword", MANY, quven.encode, (array,), dict(level=3), TypeError),
        ("decode", FEW, quven.decode, (container,), {}, None),
        ("decode, every keyword", FEW, quven.decode, (custom,), dict(models=models, verify=False, threads=1), None),
        ("decode, damaged header", MANY, quven.decode, (bad_bits,), {}, ValueError),
        ("decode, cut container", MANY, quven.decode, (container[: len(container) // 2],), {}, ValueError),
        ("decode, damaged tile", FEW, quven.decode, (container[:-1] + b"\x00",), {}, ValueError),
        ("decode without its models", MANY, quven.decode, (custom,), {}, ValueError),
        ("decode of a str", MANY, quven.decode, ("abc",), {}, TypeError),
        ("decode, models of an int", MANY, quven.decode, (container,), dict(models=1), TypeError),
        ("decode, negative threads", MANY, quven.decode, (container,), dict(threads=-1), OverflowError),
        ("info", MANY, quven.info, (custom,), {}, None),
        ("info, damaged header", MANY, quven.info, (bad_bits,), {}, ValueError),
        ("info of None", MANY, quven.info, (None,), {}, TypeError),
        ("pack_dicom", FEW, quven.pack_dicom, (files,), {}, None),
        ("pack_dicom, every keyword", FEW, quven.pack_dicom, (files,), dict(zstd_level=1, models=models), None),
        ("pack_dicom of bytes", MANY, quven.pack_dicom, (b"abc",), {}, TypeError),
        ("pack_dicom, a str as contents", MANY, quven.pack_dicom, ([("a", "text")],), {}, TypeError),
        ("pack_dicom, level of a str", MANY, quven.pack_dicom, (files,), dict(zstd_level="9"), TypeError),
        ("unpack_dicom", FEW, quven.unpack_dicom, (archive,), {}, None),
        ("unpack_dicom, damaged stack", MANY, quven.unpack_dicom, (bad_stream,), {}, RuntimeError),
        ("unpack_dicom, cut archive", MANY, quven.unpack_dicom, (archive[:100],), {}, RuntimeError),
        ("unpack_dicom of a list", MANY, quven.unpack_dicom, ([archive],), {}, TypeError),
        ("builtin_models", MANY, quven.builtin_models, (), {}, None),
        ("Models", MANY, quven.Models, (file_2d, file_3d), {}, None),
        ("Models, a cut file", MANY, quven.Models, (file_2d, file_3d[:-1]), {}, ValueError),
        ("Models of a str", MANY, quven.Models, ("QVM1", file_3d), {}, TypeError),
        ("Models of one file", MANY, quven.Models, (file_2d,), {}, TypeError),
        ("Models.ids", MANY, lambda m: m.ids, (models,), {}, None),
        ("Models repr", MANY, repr, (models,), {}, None),
    ]


def shared(value):
    """Objects whose reference counts the whole interpreter moves."""
    return value is None or isinstance(value, (bool, int))


def test_entry_points_keep_memory_and_references_flat():
    problems = []
    for name, rounds, function, args, kwargs, error in cases():

        def run(times):
            for _ in range(times):
                try:
                    function(*args, **kwargs)
                except Exception as e:  # noqa: BLE001
                    if error is None or type(e) is not error:
                        raise
                else:
                    assert error is None, f"{name}: no {error.__name__}"

        watched = [v for v in (*args, *kwargs.values()) if not shared(v)]
        run(WARM_UP)
        gc.collect()
        references = [sys.getrefcount(v) for v in watched]
        blocks = [sys.getallocatedblocks()]
        resident = [resident_bytes()]
        for _ in range(2):
            run(rounds)
            gc.collect()
            blocks.append(sys.getallocatedblocks())
            resident.append(resident_bytes())
        now = [sys.getrefcount(v) for v in watched]
        if now != references:
            problems.append(f"{name}: argument references {references} became {now}")
        if min(blocks[1] - blocks[0], blocks[2] - blocks[1]) > rounds // 2:
            problems.append(f"{name}: allocated blocks {blocks}")
        if min(resident[1] - resident[0], resident[2] - resident[1]) > RESIDENT_SLACK:
            problems.append(f"{name}: resident bytes {resident}")
    assert not problems, "\n".join(problems)
