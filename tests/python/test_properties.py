"""Properties of encode and decode over random shapes, sample types, bit
widths, tilings, packing and thread counts: decoding gives the samples back
in the narrowest type for the bits, the bytes never depend on the threads,
and info describes what was encoded."""

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

import quven  # noqa: E402

DTYPES = [np.uint8, np.int8, np.uint16, np.int16]
THREADS = st.sampled_from([None, 0, 1, 2, 3])
SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@st.composite
def requests(draw):
    """An array with its bits keyword (absent or a width its values fit) and
    the tiling and packing keywords."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    signed = dtype.kind == "i"
    width = dtype.itemsize * 8
    bits = draw(st.one_of(st.none(), st.integers(1, width)))
    b = width if bits is None else bits
    low, high = (-(1 << (b - 1)), (1 << (b - 1)) - 1) if signed else (0, (1 << b) - 1)
    # A few values spread over the range now and then, so that histogram
    # packing is chosen.
    if draw(st.booleans()):
        elements = st.integers(low, high)
    else:
        elements = st.sampled_from(draw(st.lists(st.integers(low, high), min_size=1, max_size=6)))
    shape = draw(
        st.one_of(
            st.tuples(st.integers(1, 24), st.integers(1, 24)),
            st.tuples(st.integers(1, 4), st.integers(1, 16), st.integers(1, 16)),
        )
    )
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    keywords = {
        "slab": draw(st.integers(1, 5)),
        "stripe": draw(st.integers(1, 20)),
        "packing": draw(st.booleans()),
    }
    if bits is not None:
        keywords["bits"] = bits
    return array, b, signed, keywords


def narrowest(bits, signed):
    return np.dtype((np.int8 if signed else np.uint8) if bits <= 8 else (np.int16 if signed else np.uint16))


@SETTINGS
@given(requests(), THREADS, THREADS)
def test_decode_gives_the_samples_back(request, encode_threads, decode_threads):
    array, bits, signed, keywords = request
    container = quven.encode(array, threads=encode_threads, **keywords)
    decoded = quven.decode(container, threads=decode_threads)
    expected = array.reshape((1,) + array.shape) if array.ndim == 2 else array
    assert decoded.dtype == narrowest(bits, signed)
    assert decoded.shape == expected.shape
    assert np.array_equal(decoded.astype(np.int32), expected.astype(np.int32))


@SETTINGS
@given(requests(), THREADS)
def test_bytes_do_not_depend_on_the_threads(request, threads):
    array, _, _, keywords = request
    assert quven.encode(array, threads=threads, **keywords) == quven.encode(array, threads=1, **keywords)


@SETTINGS
@given(requests(), st.binary(max_size=40))
def test_info_describes_the_request(request, metadata):
    array, bits, signed, keywords = request
    info = quven.info(quven.encode(array, metadata=metadata, **keywords))
    expected_shape = (1,) + array.shape if array.ndim == 2 else array.shape
    assert info["shape"] == expected_shape
    assert (info["bits"], info["signed"]) == (bits, signed)
    assert (info["slab"], info["stripe"]) == (keywords["slab"], keywords["stripe"])
    assert info["metadata"] == metadata
    if not keywords["packing"]:
        assert info["histogram_packing"] is False
    slices, rows = expected_shape[0], expected_shape[1]
    assert info["tiles"] == -(-slices // keywords["slab"]) * -(-rows // keywords["stripe"])
