"""Hardening: damaged containers and archives give an exception or exactly the
original data, never other data as a result; and many Python threads calling
encode, decode, pack_dicom and unpack_dicom at once get what a single thread
gets."""

import struct
import threading

import numpy as np
import pytest

import quven
from conftest import header_length, volume

HAS_ARCHIVE = hasattr(quven, "pack_dicom") and hasattr(quven, "unpack_dicom")
needs_archive = pytest.mark.skipif(not HAS_ARCHIVE, reason="pack_dicom is not in this build")


def element(group, elem, vr, value):
    """One explicit VR little-endian element, its value padded to even length."""
    if len(value) % 2:
        value += b"\0" if vr in (b"UI", b"OB") else b" "
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH2sHI", group, elem, vr, 0, len(value)) + value
    return struct.pack("<HH2sH", group, elem, vr, len(value)) + value


def dicom_slice(index, rows=6, columns=5, seed=0, series=b"1.2.826.0.1.3680043.9"):
    """A bare explicit VR data set with 12 bits stored in 16-bit words."""
    rng = np.random.default_rng(seed + index)
    words = rng.integers(0, 4096, size=rows * columns).astype("<u2")
    us = lambda e, v: element(0x0028, e, b"US", struct.pack("<H", v))  # noqa: E731
    return b"".join(
        [
            element(0x0008, 0x0018, b"UI", b"1.2.3.%d" % index),
            element(0x0020, 0x000E, b"UI", series),
            element(0x0020, 0x0013, b"IS", b"%d" % index),
            element(0x0020, 0x0032, b"DS", b"0\\0\\%d" % index),
            us(0x0002, 1),
            us(0x0010, rows),
            us(0x0011, columns),
            us(0x0100, 16),
            us(0x0101, 12),
            us(0x0102, 11),
            us(0x0103, 0),
            element(0x7FE0, 0x0010, b"OW", words.tobytes()),
        ]
    )


def dicom_files(count=3, seed=0):
    files = [(f"slice{i}.dcm", dicom_slice(i, seed=seed)) for i in range(count)]
    files.append(("readme.txt", b"not a DICOM file, stored whole"))
    return files


def flips(data, positions):
    """The data with one byte changed, for every position."""
    for k, at in enumerate(positions):
        damaged = bytearray(data)
        damaged[at] ^= 0xFF if k % 4 == 0 else 1 << (k % 8)
        yield at, bytes(damaged)


def spread(start, stop, count):
    return sorted(set(np.linspace(start, stop - 1, num=min(count, stop - start), dtype=int).tolist()))


# --- Damage sweeps -------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_volume():
    return volume((3, 40, 24), np.uint16, 0, 3000, seed=4)


@pytest.fixture(scope="module")
def small_container(small_volume):
    return quven.encode(small_volume, slab=2, stripe=16)


def test_damaged_containers_raise_or_give_the_original(small_volume, small_container):
    header = header_length(small_container)
    positions = list(range(header)) + spread(header, len(small_container), 300)
    caught = 0
    for at, damaged in flips(small_container, positions):
        try:
            decoded = quven.decode(damaged, threads=1)
        except ValueError as error:
            caught += 1
            if at >= header:
                assert str(error).startswith("checksum mismatch in stream of tile"), at
            continue
        assert np.array_equal(decoded, small_volume), at
    # Every header byte is covered by the header checksum, every stream byte
    # by its tile's.
    assert caught == len(positions)


def test_truncated_containers_raise(small_container):
    for length in list(range(64)) + spread(64, len(small_container), 200):
        with pytest.raises(ValueError) as error:
            quven.decode(small_container[:length], threads=1)
        expected = "not a Quven container" if length < 4 else "container is truncated"
        assert str(error.value) == expected, length


def test_info_of_damaged_headers_raises(small_container):
    for _, damaged in flips(small_container, range(header_length(small_container))):
        with pytest.raises(ValueError):
            quven.info(damaged)


@needs_archive
def test_damaged_archives_raise_or_give_the_original_files():
    files = dicom_files()
    archive, report = quven.pack_dicom(files, zstd_level=3)
    assert report["coded"] == 3 and report["stacks"] == 1
    caught = 0
    positions = list(range(min(len(archive), 400))) + spread(400, len(archive), 300)
    for at, damaged in flips(archive, positions):
        try:
            restored = quven.unpack_dicom(damaged)
        except (RuntimeError, ValueError):
            caught += 1
            continue
        assert [data for _, data in restored] == [data for _, data in files], at
    assert caught > len(positions) // 2


@needs_archive
def test_truncated_archives_raise():
    archive, _ = quven.pack_dicom(dicom_files(), zstd_level=3)
    for length in spread(0, len(archive), 300):
        with pytest.raises((RuntimeError, ValueError)):
            quven.unpack_dicom(archive[:length])


# --- Concurrency ---------------------------------------------------------------------

INPUTS = [
    (volume((4, 33, 21), np.uint16, 0, 4000, seed=1), {"slab": 2, "stripe": 8}),
    (volume((50, 40), np.uint8, 0, 256, seed=2), {}),
    (volume((3, 17, 30), np.int16, -900, 900, seed=3), {"slab": 1, "stripe": 5}),
    (volume((2, 20, 20), np.int8, -100, 100, seed=5), {"bits": 8, "packing": False}),
]


def run_together(tasks, rounds=3):
    """Runs every task on its own thread, all released at once, `rounds` times;
    returns each round's results in task order and re-raises any failure."""
    rounds_out = []
    for _ in range(rounds):
        results = [None] * len(tasks)
        barrier = threading.Barrier(len(tasks))

        def work(i):
            barrier.wait()
            try:
                results[i] = ("ok", tasks[i]())
            except BaseException as error:  # noqa: BLE001 - reported below
                results[i] = ("error", error)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(tasks))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rounds_out.append(results)
    return rounds_out


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def check_rounds(tasks, expected, rounds):
    for results in run_together(tasks, rounds):
        for i, (status, value) in enumerate(results):
            assert status == expected[i][0], (i, value)
            if status == "ok":
                assert same(value, expected[i][1]), i
            else:
                assert type(value) is type(expected[i][1]) and str(value) == str(expected[i][1]), i


def reference(task):
    try:
        return ("ok", task())
    except BaseException as error:  # noqa: BLE001 - compared with the threaded runs
        return ("error", error)


def test_many_threads_encode_and_decode_like_one(caller_models):
    containers = [quven.encode(a, **kw) for a, kw in INPUTS]
    damaged = bytearray(containers[0])
    damaged[len(damaged) // 2] ^= 0x10
    tasks = []
    for (array, keywords), container in zip(INPUTS, containers):
        for threads in (None, 1, 3):
            tasks.append(lambda a=array, k=keywords, t=threads: quven.encode(a, threads=t, **k))
            tasks.append(lambda c=container, t=threads: quven.decode(c, threads=t))
        tasks.append(lambda a=array, k=keywords: quven.encode(a, models=caller_models, **k))
    # Shared inputs: the same container decoded by several threads at once,
    # and a damaged one whose error must be the same everywhere.
    tasks += [lambda: quven.decode(containers[1]) for _ in range(4)]
    tasks += [lambda: quven.decode(bytes(damaged)) for _ in range(3)]
    tasks += [lambda: quven.info(containers[2]) for _ in range(2)]
    expected = [reference(t) for t in tasks]
    assert expected[-3][0] == "error"
    check_rounds(tasks, expected, rounds=3)


@needs_archive
def test_many_threads_pack_and_unpack_like_one(caller_models):
    lists = [dicom_files(3, seed=0), dicom_files(5, seed=7), [("x", b"\0" * 300)], []]
    archives = [quven.pack_dicom(files, zstd_level=3) for files in lists]
    tasks = []
    for files, (archive, _) in zip(lists, archives):
        tasks.append(lambda f=files: quven.pack_dicom(f, zstd_level=3))
        tasks.append(lambda f=files: quven.pack_dicom(f, zstd_level=3, models=caller_models))
        tasks += [lambda a=archive: quven.unpack_dicom(a) for _ in range(2)]
    # Packing and unpacking alongside the codec.
    array, keywords = INPUTS[0]
    tasks += [lambda: quven.encode(array, **keywords), lambda: quven.decode(quven.encode(array, **keywords))]
    tasks.append(lambda: quven.unpack_dicom(archives[0][0][:-5]))
    expected = [reference(t) for t in tasks]
    for k, files in enumerate(lists):
        assert expected[4 * k + 2] == ("ok", [(name, data) for name, data in files])
    check_rounds(tasks, expected, rounds=3)
