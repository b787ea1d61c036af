"""A fatal program error reaches Python as an exception derived directly from
BaseException, after its report on standard error.

The one fatal error a caller can provoke without a broken build is the array
interface of NumPy failing to load: a process that cannot import NumPy hits
it on its first encode or decode."""

import subprocess
import sys

import pytest

SCRIPT = """
import sys
sys.modules["numpy"] = None  # any import of NumPy now fails
import quven
try:
    {call}
except Exception:
    print("caught by except Exception")
except BaseException as error:
    kind = type(error)
    print(kind.__module__, kind.__name__, kind.__bases__ == (BaseException,), sep="|")
    print(error.args[0])
"""


@pytest.mark.parametrize("function", ["encode", "decode"])
def test_fatal_error_is_a_base_exception(function, container):
    # decode reaches NumPy only for its result, after decoding the container.
    call = "quven.encode(None)" if function == "encode" else f"quven.decode({container!r})"
    result = subprocess.run([sys.executable, "-c", SCRIPT.format(call=call)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    kind, message = result.stdout.splitlines()
    assert kind == "quven|FatalError|True"
    assert message.startswith("NumPy's array interface could not be loaded: ")
    assert "fatal error on thread" in result.stderr
    assert "numpy_bridge.cpp" in result.stderr
    assert message in result.stderr
