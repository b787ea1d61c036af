"""The Models class, builtin_models() and decoding with a caller's pair."""

import re

import numpy as np
import pytest

import quven
from conftest import model_file, model_id, notes, volume

HEX32 = re.compile(r"[0-9a-f]{32}")


@pytest.mark.parametrize(
    "first, second, message",
    [
        (b"", b"", "invalid model: not a QVM1 model"),
        (b"QVM1" + bytes([4, 0, 0, 0, 0]), b"", "invalid model: unknown model kind"),  # the 2-D file first
        (model_file(2), b"QVM1", "invalid model: not a QVM1 model"),
        (model_file(2)[:-1], model_file(3), "invalid model: truncated priors"),
        (model_file(2) + b"\0", model_file(3), "invalid model: trailing bytes after the priors"),
    ],
)
def test_defective_model_files(first, second, message):
    with pytest.raises(ValueError) as caught:
        quven.Models(first, second)
    assert str(caught.value) == message
    assert notes(caught.value) is None


def test_keywords_and_positions_make_the_same_pair(file_2d, file_3d):
    assert quven.Models(model_3d=file_3d, model_2d=file_2d).ids == quven.Models(file_2d, file_3d).ids


def test_ids_are_the_file_digests(file_2d, file_3d, caller_models):
    ids = caller_models.ids
    assert isinstance(ids, tuple) and len(ids) == 2
    assert all(HEX32.fullmatch(i) for i in ids)
    assert ids == (model_id(file_2d), model_id(file_3d))


@pytest.mark.parametrize(
    "first, second, text",
    [
        (model_file(2, "a"), model_file(3, "b"), "Models(2d=a, 3d=b)"),
        (model_file(2, ""), model_file(3, "b"), "Models(2d=, 3d=b)"),
        (model_file(3, "x1"), model_file(3, "x2"), "Models(2d=x1, 3d=x2)"),  # roles are not checked
        (model_file(2, "y1"), model_file(2, "y2"), "Models(2d=y1, 3d=y2)"),
        (model_file(2, "n\u00e4me"), model_file(3, "b" * 64), "Models(2d=n\u00e4me, 3d=" + "b" * 64 + ")"),
    ],
)
def test_repr(first, second, text):
    assert repr(quven.Models(first, second)) == text


def test_models_is_immutable_and_final(caller_models):
    with pytest.raises(TypeError):
        type("Sub", (quven.Models,), {})
    with pytest.raises(TypeError):
        quven.Models.extra = 1
    with pytest.raises(AttributeError):
        caller_models.ids = ("a", "b")
    with pytest.raises(AttributeError):
        caller_models.extra = 1


def test_models_compare_and_hash_by_identity(file_2d, file_3d, caller_models):
    other = quven.Models(file_2d, file_3d)
    assert caller_models == caller_models
    assert caller_models != other
    assert len({caller_models, other}) == 2


def test_builtin_models():
    builtin = quven.builtin_models()
    assert list(builtin) == ["2d", "3d"]
    assert builtin["2d"][0] == "qv1-2d-h48x48"
    assert builtin["3d"][0] == "qv1-3d-h48x48"
    assert all(isinstance(entry, tuple) and HEX32.fullmatch(entry[1]) for entry in builtin.values())


def test_builtin_ids_match_the_embedded_files(builtin_files):
    pair = quven.Models(*builtin_files)
    builtin = quven.builtin_models()
    assert pair.ids == (builtin["2d"][1], builtin["3d"][1])
    assert pair.ids == tuple(model_id(f) for f in builtin_files)
    assert repr(pair) == "Models(2d=qv1-2d-h48x48, 3d=qv1-3d-h48x48)"


def test_caller_pair_round_trip(caller_models):
    samples = volume((5, 30, 20), np.int16, -300, 300)
    container = quven.encode(samples, models=caller_models, slab=2, stripe=16)
    header = quven.info(container)
    assert (header["model_2d"], header["model_3d"]) == caller_models.ids
    assert np.array_equal(quven.decode(container, models=caller_models), samples)
    assert quven.encode(samples, models=caller_models, slab=2, stripe=16) == container


def test_missing_caller_model_is_named(caller_models, file_3d):
    container = quven.encode(volume((3, 10, 10)), models=caller_models)
    with pytest.raises(ValueError) as caught:
        quven.decode(container)
    # The 2-D role's model is looked up first.
    assert str(caught.value) == f"model {caller_models.ids[0]} is not available"
    other = quven.Models(model_file(2, "other", seed=9), file_3d)
    with pytest.raises(ValueError) as caught:
        quven.decode(container, models=other)
    assert str(caught.value) == f"model {caller_models.ids[0]} is not available"


def test_missing_3d_model_is_named(builtin_files, file_3d):
    pair = quven.Models(builtin_files[0], file_3d)
    container = quven.encode(volume((3, 10, 10)), models=pair)
    with pytest.raises(ValueError) as caught:
        quven.decode(container)
    assert str(caught.value) == f"model {model_id(file_3d)} is not available"


def test_builtin_files_as_caller_pair_need_no_models(builtin_files):
    samples = volume((2, 12, 12))
    pair = quven.Models(*builtin_files)
    container = quven.encode(samples, models=pair)
    assert container == quven.encode(samples)
    assert np.array_equal(quven.decode(container), samples)


def test_swapped_pair_encodes_but_does_not_decode(file_2d, file_3d):
    swapped = quven.Models(file_3d, file_2d)
    container = quven.encode(volume((1, 16, 16)), models=swapped)
    with pytest.raises(ValueError) as caught:
        quven.decode(container, models=swapped)
    assert str(caught.value) == "corrupt container: model kinds do not match their roles"


def test_2d_file_in_the_3d_role(file_2d):
    pair = quven.Models(file_2d, model_file(2, "second", seed=5))
    # Tiles of one slice never use the 3-D role: such containers encode, and
    # decoding refuses them for their roles.
    for samples, slab in [(volume((3, 8, 8)), 1), (volume((1, 8, 8)), 32)]:
        container = quven.encode(samples, models=pair, slab=slab)
        with pytest.raises(ValueError) as caught:
            quven.decode(container, models=pair)
        assert str(caught.value) == "corrupt container: model kinds do not match their roles"
    # Tiles of several slices cannot be coded with a 2-D network.
    with pytest.raises(ValueError) as caught:
        quven.encode(volume((3, 8, 8)), models=pair, slab=2)
    assert str(caught.value) == (
        "invalid volume: the 3-D role needs a 3-D model file when tiles hold more than one slice"
    )
    assert notes(caught.value) is None
