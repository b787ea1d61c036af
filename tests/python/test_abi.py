"""The installed extension is one stable-ABI (abi3) build for CPython 3.10+."""

import importlib.metadata
import shutil
import subprocess
from pathlib import Path

import pytest

from quven import _quven


def test_wheel_tag():
    wheel = importlib.metadata.distribution("quven").read_text("WHEEL")
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    assert tags and all(tag.startswith("cp310-abi3-") for tag in tags)
    assert Path(_quven.__file__).name == "_quven.abi3.so"


def test_only_stable_abi_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    stable = pytest.importorskip("test.test_stable_abi_ctypes", reason="no list of the stable ABI's symbols")
    output = subprocess.run(
        [nm, "-D", "--undefined-only", _quven.__file__], capture_output=True, text=True, check=True
    ).stdout
    used = {line.split()[-1] for line in output.splitlines()}
    python = {name for name in used if name.startswith(("Py", "_Py"))}
    assert python, "the module references no Python symbol"
    assert python - set(stable.SYMBOL_NAMES) == set()
