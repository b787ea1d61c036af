"""pack_dicom and unpack_dicom: the conversion of their arguments, the report,
byte-exact round trips of real and synthetic DICOM files, caller models, and
the interpreter lock released while the archive works."""

import os
import threading

import numpy as np
import pytest

import quven
from conftest import CORPUS, assert_note, dicom_file, model_id, other_thread_ran_during

RANGE = "out of range integral type conversion attempted"
TEXT_REFUSED = "'str' object cannot be converted to a vector of items"
REPORT_KEYS = [
    "instances",
    "coded",
    "stacks",
    "input_bytes",
    "output_bytes",
    "stack_bytes",
    "metadata_bytes",
    "stored_bytes",
    "stored",
]


def series(count, **kwargs):
    return [(f"slice{i:03}.dcm", dicom_file(i, instance=i + 1, seed=i, **kwargs)) for i in range(count)]


def assert_consistent(archive, report, files):
    assert list(report) == REPORT_KEYS
    assert report["instances"] == len(files) == report["coded"] + sum(report["stored"].values())
    assert report["input_bytes"] == sum(len(data) for _, data in files)
    assert report["output_bytes"] == len(archive)
    assert report["stack_bytes"] + report["metadata_bytes"] + report["stored_bytes"] < len(archive)
    assert (report["stacks"] == 0) == (report["coded"] == 0)


def round_trip(files, **kwargs):
    archive, report = quven.pack_dicom(files, **kwargs)
    assert_consistent(archive, report, files)
    assert quven.unpack_dicom(archive, models=kwargs.get("models")) == [(n, bytes(d)) for n, d in files]
    return archive, report


# -- arguments --------------------------------------------------------------


def test_empty_list_packs_into_a_bare_header():
    archive, report = quven.pack_dicom([])
    assert len(archive) == 72
    assert report == {key: 0 for key in REPORT_KEYS[:-1]} | {"output_bytes": 72, "stored": {}}
    assert list(report) == REPORT_KEYS
    assert quven.unpack_dicom(archive) == []


class LyingLength:
    """A sequence whose length cannot be asked for or is absurd."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.items[index]


class FailingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 1:
            raise LookupError("no second item")
        return ("a", b"x")


PAIR = ("a", b"x")

# (files, accepted as the same file list as)
ACCEPTED = [
    ((PAIR,), [PAIR]),
    ([("a", bytearray(b"x"))], [PAIR]),
    ([("a", [120])], [PAIR]),
    ([("a", (120,))], [PAIR]),
    ([("a", memoryview(b"x"))], [PAIR]),
    (LyingLength([PAIR], RuntimeError("no length")), [PAIR]),
    (LyingLength([PAIR], 2**60), [PAIR]),
    ([("a", b"")], [("a", b"")]),
]


@pytest.mark.parametrize("files, same_as", ACCEPTED, ids=range(len(ACCEPTED)))
def test_file_lists_accepted(files, same_as):
    assert quven.pack_dicom(files) == quven.pack_dicom(same_as)


def generator():
    yield PAIR


# (files, exception type, message or None for the interpreter's own)
FILES_REFUSED = [
    ("name", TypeError, TEXT_REFUSED),
    (generator(), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ({PAIR}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ({"a": b"x"}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    (None, TypeError, "'None' is not an instance of 'Sequence'"),
    ([["a", b"x"]], TypeError, "'list' object is not an instance of 'tuple'"),
    (b"ab", TypeError, "'int' object is not an instance of 'tuple'"),
    ([("a", b"x", b"y")], TypeError, "expected tuple of length 2, but got tuple of length 3"),
    ([()], TypeError, "expected tuple of length 2, but got tuple of length 0"),
    ([(b"a", b"x")], TypeError, "'bytes' object is not an instance of 'str'"),
    ([("\udc80", b"x")], UnicodeEncodeError, None),
    ([("a", "text")], TypeError, TEXT_REFUSED),
    ([("a", [1, 2, 256])], OverflowError, RANGE),
    ([("a", [-1])], OverflowError, RANGE),
    ([("a", [1.0])], TypeError, None),
    ([("a", 5)], TypeError, "'int' object is not an instance of 'Sequence'"),
    ([("a", None)], TypeError, "'None' is not an instance of 'Sequence'"),
    ([("a", {1, 2})], TypeError, "'set' object is not an instance of 'Sequence'"),
    (FailingSequence(), LookupError, "no second item"),
    ([PAIR, ("b", ["x"])], TypeError, None),
]


@pytest.mark.parametrize("files, kind, message", FILES_REFUSED, ids=range(len(FILES_REFUSED)))
def test_file_lists_refused(files, kind, message):
    with pytest.raises(kind) as caught:
        quven.pack_dicom(files)
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert_note(caught.value, "files")


@pytest.mark.parametrize("level", [-5, 0, 1, 100, -(2**31), 2**31 - 1, True, np.int64(3)])
def test_zstd_level_is_handed_over_unchecked(level):
    files = [("a", b"DICM" * 100)]
    _, report = round_trip(files, zstd_level=level)
    assert sum(report["stored"].values()) == 1


@pytest.mark.parametrize(
    "level, kind, message",
    [
        (None, TypeError, None),
        (19.0, TypeError, None),
        ("19", TypeError, None),
        (2**31, OverflowError, RANGE),
        (-(2**31) - 1, OverflowError, RANGE),
        (2**70, OverflowError, None),
    ],
)
def test_zstd_level_refused(level, kind, message):
    with pytest.raises(kind) as caught:
        quven.pack_dicom([], zstd_level=level)
    if message is not None:
        assert str(caught.value) == message
    assert_note(caught.value, "zstd_level")


# (call, exception type, message, parameter named by the note or None)
CALLS_REFUSED = [
    (lambda: quven.pack_dicom([], models=1), TypeError, "'int' object is not an instance of 'Models'", "models"),
    (lambda: quven.unpack_dicom(bytearray(72)), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: quven.unpack_dicom(None), TypeError, "'None' is not an instance of 'bytes'", "data"),
    (lambda: quven.unpack_dicom(b"", models="m"), TypeError, "'str' object is not an instance of 'Models'", "models"),
    # files first, then zstd_level, then models
    (lambda: quven.pack_dicom("x", zstd_level=None, models=1), TypeError, TEXT_REFUSED, "files"),
    (lambda: quven.pack_dicom([], zstd_level=2**40, models=1), OverflowError, RANGE, "zstd_level"),
    # binding errors carry no note
    (lambda: quven.pack_dicom(), TypeError, "pack_dicom() missing 1 required positional argument: 'files'", None),
    (lambda: quven.pack_dicom([], 19), TypeError, "pack_dicom() takes 1 positional arguments but 2 were given", None),
    (lambda: quven.pack_dicom([], level=1), TypeError, "pack_dicom() got an unexpected keyword argument 'level'",
     None),
    (lambda: quven.unpack_dicom(b"", data=b""), TypeError, "unpack_dicom() got multiple values for argument 'data'",
     None),
    # archive errors carry no note either
    (lambda: quven.unpack_dicom(b""), RuntimeError, "not a Quven DICOM archive", None),
    (lambda: quven.unpack_dicom(b"\x89QVN" + bytes(68)), RuntimeError, "not a Quven DICOM archive", None),
]


@pytest.mark.parametrize("call, kind, message, parameter", CALLS_REFUSED, ids=range(len(CALLS_REFUSED)))
def test_calls_refused(call, kind, message, parameter):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    assert str(caught.value) == message
    if parameter is None:
        assert getattr(caught.value, "__notes__", None) is None
    else:
        assert_note(caught.value, parameter)


def test_damaged_archive_is_a_runtime_error():
    archive, _ = quven.pack_dicom(series(2))
    damaged = bytearray(archive)
    damaged[-1] ^= 1
    with pytest.raises(RuntimeError) as caught:
        quven.unpack_dicom(bytes(damaged))
    assert str(caught.value)


# -- results ----------------------------------------------------------------

LONG_NAMES = [
    ("a" * 65535, "a" * 65535),
    ("a" * 65536, "a" * 65535),
    ("é" * 32768, "é" * 32767 + "\ufffd"),
    ("a" + "é" * 32767, "a" + "é" * 32767),
    ("€" * 21846, "€" * 21845),
    ("a" + "€" * 21845, "a" + "€" * 21844 + "\ufffd"),
]


@pytest.mark.parametrize("name, restored", LONG_NAMES, ids=range(len(LONG_NAMES)))
def test_long_names_are_cut_at_65535_bytes(name, restored):
    archive, _ = quven.pack_dicom([(name, b"x"), ("next", b"y")])
    assert quven.unpack_dicom(archive) == [(restored, b"x"), ("next", b"y")]


def test_unpacking_keeps_the_order_and_names_given():
    # Coded slices go into one stack in position order; the files still come
    # back in the order they were given, stored ones among them.
    files = [("z.dcm", dicom_file(3)), ("", b""), ("y.dcm", dicom_file(1, instance=2)), ("ü", b"\x00" * 9)]
    files += [("same", dicom_file(2, instance=3)), ("same", b"not dicom")]
    archive, report = round_trip(files)
    assert report["coded"] == 3 and report["stacks"] == 1
    restored = quven.unpack_dicom(archive)
    assert [name for name, _ in restored] == [name for name, _ in files]
    assert all(type(name) is str and type(data) is bytes for name, data in restored)


def test_stored_reasons_in_their_order():
    files = [("none", dicom_file(0, pixels=False)), ("short", b"DICM"), ("empty", b""), ("junk", b"x" * 200)]
    _, report = round_trip(files)
    assert report["stored"] == {
        'Unparsable("unexpected end of data at offset 0")': 1,
        'Unparsable("unexpected end of data at offset 8")': 1,
        "NoPixelData": 2,
    }
    assert list(report["stored"]) == [
        'Unparsable("unexpected end of data at offset 0")',
        'Unparsable("unexpected end of data at offset 8")',
        "NoPixelData",
    ]
    assert report["coded"] == report["stacks"] == report["stack_bytes"] == 0


def test_synthetic_series_is_one_stack():
    files = series(5)
    archive, report = round_trip(files)
    assert (report["coded"], report["stacks"], report["stored"], report["stored_bytes"]) == (5, 1, {}, 0)


def pydicom_test_files():
    pydicom = pytest.importorskip("pydicom")
    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    if not os.path.isdir(folder):
        pytest.skip("pydicom ships no test files")
    return folder


def folder_files(folder):
    names = sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))
    out = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            out.append((name, f.read()))
    return out


def test_pydicom_test_files_round_trip():
    files = folder_files(pydicom_test_files())
    _, report = round_trip(files)
    assert report["coded"] > 0 and report["stored"]


@pytest.mark.parametrize("folder", ["ct/chest_slices", "mr/ge_mprage", "dicom_variety"])
def test_corpus_folders_round_trip(folder):
    path = CORPUS / folder
    if not path.is_dir():
        pytest.skip(f"no corpus folder at {path}")
    files = folder_files(path)
    _, report = round_trip(files)
    assert report["coded"] > 0
    assert report["output_bytes"] < report["input_bytes"]


# -- models -----------------------------------------------------------------


def test_caller_models_are_needed_to_unpack(caller_models, file_2d, file_3d):
    files = series(3)
    archive, report = round_trip(files, models=caller_models)
    assert archive != quven.pack_dicom(files)[0]
    with pytest.raises(RuntimeError) as caught:
        quven.unpack_dicom(archive)
    ids = {model_id(file_2d), model_id(file_3d)}
    assert str(caught.value) in {f"model {i} is not available" for i in ids}
    assert getattr(caught.value, "__notes__", None) is None


def test_builtin_pair_given_as_models_packs_the_same(builtin_files):
    files = series(3)
    assert quven.pack_dicom(files, models=quven.Models(*builtin_files)) == quven.pack_dicom(files)


# -- threads ----------------------------------------------------------------


def test_concurrent_packs_give_the_same_bytes():
    files = series(6) + [("stored", b"x" * 300)]
    reference = quven.pack_dicom(files)
    results = [None] * 8

    def work(i):
        archive, report = quven.pack_dicom(files)
        results[i] = (archive, report, quven.unpack_dicom(archive))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for archive, report, restored in results:
        assert (archive, report) == reference
        assert restored == files


@pytest.fixture(scope="module")
def large_series():
    files = [(f"s{i}", dicom_file(i, instance=i + 1, rows=256, columns=256, seed=i)) for i in range(8)]
    return files, quven.pack_dicom(files)[0]


@pytest.mark.parametrize("call", ["pack_dicom", "unpack_dicom"])
def test_lock_is_released_during_the_work(call, large_series):
    """With the switch interval far above the call's duration, the waiting
    thread can only run if the call itself releases the lock."""
    files, archive = large_series
    work = {"pack_dicom": lambda: quven.pack_dicom(files), "unpack_dicom": lambda: quven.unpack_dicom(archive)}[call]
    assert other_thread_ran_during(work)
