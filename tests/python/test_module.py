"""Start-up: the module's names, documentation texts and signatures."""

import importlib.metadata
import importlib.util
import inspect
import subprocess
import sys
import types

import pytest

import quven
from quven import _quven

NAMES = ["Models", "encode", "decode", "info", "pack_dicom", "unpack_dicom", "builtin_models", "__version__"]


def test_all_lists_the_names_in_order():
    assert _quven.__all__ == NAMES
    assert quven.__all__ == NAMES
    assert _quven.__version__ == quven.__version__ == "0.2.0"
    # The wheel's metadata takes its version from the same place as the module.
    assert importlib.metadata.version("quven") == quven.__version__


def test_module_definition():
    assert _quven.__doc__ == ""
    assert _quven.__name__ == "quven._quven"
    # The fatal-error exception type is created on first need, never exported.
    assert not hasattr(_quven, "FatalError")


SIGNATURES = [
    (
        "encode",
        "(array, *, bits=None, slab=32, stripe=512, packing=True, metadata=None, models=None, threads=None)",
        "Compresses a volume (2-D or 3-D array of uint8, int8, uint16 or int16).\n\n"
        "`bits` declares the significant bits (default: the width of the dtype);\n"
        "`metadata` is stored verbatim in the container.",
    ),
    (
        "decode",
        "(data, *, models=None, verify=True, threads=None)",
        "Decompresses a volume; returns a (slices, rows, columns) array.",
    ),
    ("info", "(data)", "The header of a container as a dict."),
    (
        "pack_dicom",
        "(files, *, zstd_level=19, models=None)",
        "Packs DICOM files, given as (name, bytes) pairs, into a byte-exact\n"
        "archive. Returns (archive bytes, report dict).",
    ),
    (
        "unpack_dicom",
        "(data, *, models=None)",
        "Restores every file of an archive; returns a list of (name, bytes).",
    ),
    ("builtin_models", "()", "Identifiers and names of the built-in models."),
]


@pytest.mark.parametrize("name, signature, doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_function_signature_and_doc(name, signature, doc):
    function = getattr(_quven, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__name__ == name
    assert function.__module__ == "quven._quven"


def test_models_class_reports_module_quven():
    assert quven.Models.__module__ == "quven"
    assert quven.Models.__name__ == quven.Models.__qualname__ == "Models"
    assert quven.Models.__doc__ == "A pair of predictor models (2-D and 3-D)."
    assert str(inspect.signature(quven.Models)) == "(model_2d, model_3d)"
    assert quven.Models.ids.__doc__ == "Identifiers of the 2-D and 3-D models."


def test_builtin_models_takes_no_arguments():
    with pytest.raises(TypeError):
        quven.builtin_models(1)


def fresh_module():
    """A second module object from the same definition, not yet executed."""
    spec = importlib.util.find_spec("quven._quven")
    return spec.loader, importlib.util.module_from_spec(spec)


def test_every_module_object_shares_the_models_class():
    loader, second = fresh_module()
    loader.exec_module(second)
    assert second is not _quven
    assert second.__all__ == NAMES
    assert second.Models is quven.Models


def test_existing_all_list_is_extended():
    loader, module = fresh_module()
    module.__all__ = ["before"]
    loader.exec_module(module)
    assert module.__all__ == ["before", *NAMES]


def test_all_that_is_not_a_list_fails_the_step():
    loader, module = fresh_module()
    module.__all__ = ("before",)
    with pytest.raises(TypeError) as caught:
        loader.exec_module(module)
    assert str(caught.value) == "'tuple' object is not an instance of 'list'"


def test_failed_attribute_ends_the_step():
    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            if name == "decode":
                raise RuntimeError("refused")
            super().__setattr__(name, value)

    loader, module = fresh_module()
    module.__class__ = Refusing
    with pytest.raises(RuntimeError, match="refused"):
        loader.exec_module(module)
    # The name goes into __all__ before the attribute is set; earlier additions stay.
    assert module.__all__ == ["Models", "encode", "decode"]
    assert hasattr(module, "encode") and not hasattr(module, "decode")


def test_import_loads_no_numpy():
    code = "import sys, quven; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"
    assert result.stderr == ""
