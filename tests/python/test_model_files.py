"""The committed built-in model files are exactly what the generator writes."""

import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_generator_reproduces_the_committed_model_files():
    subprocess.run([sys.executable, str(REPO / "tools" / "make_models.py"), "--check"], check=True)
