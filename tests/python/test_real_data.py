"""Round trips of real images: the corpus MR series and pydicom's bundled CT
and MR files, loaded by the example script."""

import importlib.util

import numpy as np
import pytest

import quven
from conftest import CORPUS, REPO

pytest.importorskip("pydicom")

spec = importlib.util.spec_from_file_location("roundtrip", REPO / "examples" / "roundtrip.py")
roundtrip = importlib.util.module_from_spec(spec)
spec.loader.exec_module(roundtrip)


def test_corpus_mr_series():
    folder = CORPUS / roundtrip.SERIES
    if not folder.is_dir():
        pytest.skip(f"no corpus series at {folder}")
    samples = roundtrip.load_series(folder)
    assert samples.ndim == 3 and samples.shape[0] > 1
    stats = roundtrip.round_trip(samples)
    assert stats["shape"] == samples.shape
    assert stats["ratio"] > 1


BUNDLED = list(roundtrip.bundled_images())


@pytest.mark.skipif(not BUNDLED, reason="pydicom ships none of the test files")
@pytest.mark.parametrize("name, image", BUNDLED, ids=[name for name, _ in BUNDLED])
def test_bundled_files(name, image):
    stats = roundtrip.round_trip(image)
    assert stats["shape"] == (1, *image.shape)
    # The same pixels in a non-contiguous layout code the same way.
    flipped = image[::-1, ::-1]
    assert quven.encode(flipped) == quven.encode(np.ascontiguousarray(flipped))
