"""Round trips of real images: the corpus MR series and pydicom's bundled CT
and MR files, loaded by the example script."""

import sys

import numpy as np
import pytest

import quven
from conftest import CORPUS, REPO

pytest.importorskip("pydicom")

sys.path.insert(0, str(REPO / "examples"))
import roundtrip  # noqa: E402


def test_corpus_mr_series():
    folder = CORPUS / roundtrip.SERIES
    if not folder.is_dir():
        pytest.skip(f"no corpus series at {folder}")
    name, samples, stacks = roundtrip.largest_stack(folder, roundtrip.folders.files_below(folder), "mprage")
    assert name.startswith("mprage") and stacks == 1 and samples.shape == (130, 256, 256)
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
