"""Argument conversion: the wrong-type texts, integer ranges, the NumPy boolean
rule, and the note naming the failed argument (3.11 and later)."""

import numpy as np
import pytest

import quven
from conftest import assert_note, notes

ARRAY = np.zeros((4, 4), np.uint8)
RANGE = "out of range integral type conversion attempted"


class Holder:
    class Thing:
        pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class UnnamedMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


Unnamed = UnnamedMeta("Unnamed", (), {})

# NumPy-like boolean scalars, recognised by their type's module and name.
NoBool = type("bool_", (), {"__module__": "numpy"})
IntBool = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: 1})


class Failure(Exception):
    pass


def raise_failure(self):
    raise Failure("from __bool__")


RaisingBool = type("bool_", (), {"__module__": "numpy", "__bool__": raise_failure})


def with_container(call):
    container = quven.encode(ARRAY)
    return lambda: call(container)


# (call, exception type, message or None for the interpreter's own, parameter named by the note)
CASES = [
    (lambda: quven.info(bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: quven.info(memoryview(b"x")), TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    (lambda: quven.info("x"), TypeError, "'str' object is not an instance of 'bytes'", "data"),
    (lambda: quven.info(None), TypeError, "'None' is not an instance of 'bytes'", "data"),
    (lambda: quven.info(Holder.Thing()), TypeError, "'Holder.Thing' object is not an instance of 'bytes'", "data"),
    (lambda: quven.info(Unnamed()), TypeError,
     "'<failed to extract type name>' object is not an instance of 'bytes'", "data"),
    (lambda: quven.decode(bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: quven.decode(memoryview(b"x")), TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    (with_container(lambda c: quven.decode(c, models=1)), TypeError,
     "'int' object is not an instance of 'Models'", "models"),
    (with_container(lambda c: quven.decode(c, verify=None)), TypeError, "'None' is not an instance of 'bool'", "verify"),
    (with_container(lambda c: quven.decode(c, verify=1)), TypeError, "'int' object is not an instance of 'bool'", "verify"),
    (with_container(lambda c: quven.decode(c, threads=-1)), OverflowError, None, "threads"),
    (lambda: quven.encode(ARRAY, bits=256), OverflowError, RANGE, "bits"),
    (lambda: quven.encode(ARRAY, bits=-1), OverflowError, RANGE, "bits"),
    (lambda: quven.encode(ARRAY, bits=2**70), OverflowError, None, "bits"),
    (lambda: quven.encode(ARRAY, bits=8.0), TypeError, None, "bits"),
    (lambda: quven.encode(ARRAY, slab=None), TypeError, None, "slab"),
    (lambda: quven.encode(ARRAY, slab=65536), OverflowError, RANGE, "slab"),
    (lambda: quven.encode(ARRAY, slab=-1), OverflowError, RANGE, "slab"),
    (lambda: quven.encode(ARRAY, stripe=None), TypeError, None, "stripe"),
    (lambda: quven.encode(ARRAY, stripe=70000), OverflowError, RANGE, "stripe"),
    (lambda: quven.encode(ARRAY, packing=None), TypeError, "'None' is not an instance of 'bool'", "packing"),
    (lambda: quven.encode(ARRAY, packing=1), TypeError, "'int' object is not an instance of 'bool'", "packing"),
    (lambda: quven.encode(ARRAY, packing=0), TypeError, "'int' object is not an instance of 'bool'", "packing"),
    (lambda: quven.encode(ARRAY, packing=np.int8(1)), TypeError, "'int8' object is not an instance of 'bool'", "packing"),
    (lambda: quven.encode(ARRAY, packing=NoBool()), TypeError,
     "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion", "packing"),
    (lambda: quven.encode(ARRAY, packing=IntBool()), TypeError, "'int' object is not an instance of 'bool'", "packing"),
    (lambda: quven.encode(ARRAY, packing=RaisingBool()), Failure, "from __bool__", "packing"),
    (lambda: quven.encode(ARRAY, metadata=bytearray(b"m")), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "metadata"),
    (lambda: quven.encode(ARRAY, metadata="m"), TypeError, "'str' object is not an instance of 'bytes'", "metadata"),
    (lambda: quven.encode(ARRAY, models="m"), TypeError, "'str' object is not an instance of 'Models'", "models"),
    (lambda: quven.encode(ARRAY, threads=-1), OverflowError, None, "threads"),
    (lambda: quven.encode(ARRAY, threads=2**64), OverflowError, None, "threads"),
    (lambda: quven.encode(ARRAY, threads="1"), TypeError, None, "threads"),
    (lambda: quven.encode(ARRAY, threads=1.0), TypeError, None, "threads"),
    # Keywords are converted in signature order, all before the array.
    (lambda: quven.encode("not an array", slab=-1), OverflowError, RANGE, "slab"),
    (lambda: quven.encode(ARRAY, bits=300, slab=-1), OverflowError, RANGE, "bits"),
    (lambda: quven.encode(ARRAY, threads=-1, models="m"), TypeError,
     "'str' object is not an instance of 'Models'", "models"),
    (lambda: quven.Models(bytearray(b"x"), b""), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "model_2d"),
    # The type checks of both files come before any parsing.
    (lambda: quven.Models(b"", None), TypeError, "'None' is not an instance of 'bytes'", "model_3d"),
]


@pytest.mark.parametrize("call, kind, message, parameter", CASES, ids=range(len(CASES)))
def test_conversion_errors(call, kind, message, parameter):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert_note(caught.value, parameter)


def test_none_means_absent_where_the_default_is_none(caller_models):
    reference = quven.encode(ARRAY)
    assert quven.encode(ARRAY, bits=None, metadata=None, models=None, threads=None) == reference
    assert np.array_equal(quven.decode(reference, models=None, threads=None), ARRAY[None])


@pytest.mark.parametrize("true", [True, np.True_, np.bool_(1)])
def test_numpy_booleans_are_booleans(true):
    volume = np.tile(np.arange(0, 256, 3, dtype=np.uint8), (8, 1))  # sparse values: packing pays
    assert quven.encode(volume, packing=true) == quven.encode(volume, packing=True)
    assert quven.encode(volume, packing=np.False_) == quven.encode(volume, packing=False)
    assert quven.info(quven.encode(volume, packing=true))["histogram_packing"]
    container = quven.encode(volume)
    assert np.array_equal(quven.decode(container, verify=np.False_), volume[None])


def test_integer_like_objects_are_accepted():
    reference = quven.encode(ARRAY, bits=4, slab=2, stripe=3, threads=1)
    assert quven.encode(ARRAY, bits=Index(4), slab=Index(2), stripe=np.uint16(3), threads=Index(1)) == reference
    assert quven.encode(ARRAY, bits=np.int64(4)) == quven.encode(ARRAY, bits=4)


def test_bytes_subclasses_are_accepted():
    class Blob(bytes):
        pass

    container = quven.encode(ARRAY, metadata=Blob(b"meta"))
    assert quven.info(Blob(container))["metadata"] == b"meta"
    assert np.array_equal(quven.decode(Blob(container)), ARRAY[None])


def test_errors_of_the_work_carry_no_note():
    with pytest.raises(ValueError) as caught:
        quven.info(b"")
    assert str(caught.value) == "not a Quven container"
    assert notes(caught.value) is None
