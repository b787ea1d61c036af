"""Argument binding: the standard TypeError texts, without argument notes."""

import numpy as np
import pytest

import quven
from conftest import notes

ARRAY = np.zeros((2, 2), np.uint8)

CASES = [
    (lambda: quven.info(), "info() missing 1 required positional argument: 'data'"),
    (
        lambda: quven.Models(),
        "Models.__new__() missing 2 required positional arguments: 'model_2d' and 'model_3d'",
    ),
    (lambda: quven.Models(b""), "Models.__new__() missing 1 required positional argument: 'model_3d'"),
    (lambda: quven.Models(model_3d=b""), "Models.__new__() missing 1 required positional argument: 'model_2d'"),
    (lambda: quven.encode(), "encode() missing 1 required positional argument: 'array'"),
    (lambda: quven.decode(models=None), "decode() missing 1 required positional argument: 'data'"),
    (lambda: quven.info(b"", b""), "info() takes 1 positional arguments but 2 were given"),
    (lambda: quven.encode(ARRAY, 8), "encode() takes 1 positional arguments but 2 were given"),
    (lambda: quven.Models(b"", b"", b""), "Models.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: quven.decode(b"", level=1), "decode() got an unexpected keyword argument 'level'"),
    (lambda: quven.encode(ARRAY, Bits=8), "encode() got an unexpected keyword argument 'Bits'"),
    (lambda: quven.Models(b"", b"", model_4d=b""), "Models.__new__() got an unexpected keyword argument 'model_4d'"),
    (lambda: quven.info(b"", data=b""), "info() got multiple values for argument 'data'"),
    (lambda: quven.Models(b"", model_2d=b""), "Models.__new__() got multiple values for argument 'model_2d'"),
    # Too many positional arguments is reported before an unknown keyword.
    (lambda: quven.info(b"", b"", level=1), "info() takes 1 positional arguments but 2 were given"),
    # An unknown keyword is reported before a missing argument.
    (lambda: quven.info(level=1), "info() got an unexpected keyword argument 'level'"),
]


@pytest.mark.parametrize("call, message", CASES, ids=[c[1] for c in CASES])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert notes(caught.value) is None


def test_keywords_bind_to_positional_parameters():
    container = quven.encode(array=ARRAY)
    assert quven.info(data=container)["shape"] == (1, 2, 2)
    assert np.array_equal(quven.decode(data=container), ARRAY[None])


def test_binding_comes_before_conversion():
    with pytest.raises(TypeError) as caught:
        quven.info(None, b"")
    assert str(caught.value) == "info() takes 1 positional arguments but 2 were given"
