"""The codecs under comparison: quven and the lossless codecs users would pick instead.

Every codec takes a (slices, rows, columns) array and a thread setting (1, or
None for all threads) and gives a list of byte strings; decoding takes that
list back to an array of the input's shape. The peers are 2-D codecs and code
slice by slice. JPEG-LS, JPEG 2000, JPEG-XL and PNG take only unsigned
samples, so they get `to_unsigned` of the volume, as a DICOM writer would
store a signed series with an offset; zstd gets the samples as stored.
"""

import os
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

import quven

ALL_THREADS = os.cpu_count() or 1

try:
    import imagecodecs
except ImportError:  # the peers are optional; quven alone still runs
    imagecodecs = None


@dataclass(frozen=True)
class Codec:
    name: str
    encode: Callable[[np.ndarray, int | None], list[bytes]]
    decode: Callable[[list[bytes], np.ndarray, int | None], np.ndarray]
    # Whether the codec has a thread count of its own to measure.
    threaded: bool
    # Whether it takes `to_unsigned` of the volume instead of the volume.
    unsigned: bool
    note: str = ""
    # Slow codecs run on a subset of the slices; their row is compared with
    # this codec's size on the same slices.
    subset_of: str | None = None


def to_unsigned(volume):
    """The volume moved to non-negative values, and the offset added."""
    if volume.dtype.kind == "u":
        return volume, 0
    offset = max(0, -int(volume.min()))
    target = np.uint8 if volume.dtype.itemsize == 1 else np.uint16
    return (volume.astype(np.int32) + offset).astype(target), offset


def bits_used(volume):
    """The sample width a writer would declare for these values; JPEG-XL
    refuses 16-bit buffers declared at 8 bits or fewer."""
    width = max(int(volume.max()).bit_length(), 1)
    return max(width, 8 * volume.dtype.itemsize - 7)


def _peer_threads(threads):
    return ALL_THREADS if threads is None else threads


def _quven_3d_encode(volume, threads):
    return [quven.encode(volume, threads=threads)]


def _quven_3d_decode(payloads, like, threads):
    return quven.decode(payloads[0], threads=threads)


def _quven_2d_encode(volume, threads):
    return [quven.encode(image, threads=threads) for image in volume]


def _quven_2d_decode(payloads, like, threads):
    return np.concatenate([quven.decode(payload, threads=threads) for payload in payloads])


def _jpegls_encode(volume, threads):
    return [imagecodecs.jpegls_encode(image, level=0) for image in volume]


def _jpegls_decode(payloads, like, threads):
    return np.stack([imagecodecs.jpegls_decode(payload) for payload in payloads])


def _jpeg2k_encode(volume, threads):
    bits = bits_used(volume)
    return [
        imagecodecs.jpeg2k_encode(
            image,
            codecformat=imagecodecs.JPEG2K.CODEC.J2K,
            reversible=True,
            bitspersample=bits,
            numthreads=_peer_threads(threads),
        )
        for image in volume
    ]


def _jpeg2k_decode(payloads, like, threads):
    n = _peer_threads(threads)
    return np.stack([imagecodecs.jpeg2k_decode(payload, numthreads=n) for payload in payloads])


def _jpegxl_encoder(effort):
    def encode(volume, threads):
        bits = bits_used(volume)
        return [
            imagecodecs.jpegxl_encode(
                image, lossless=True, effort=effort, bitspersample=bits, numthreads=_peer_threads(threads)
            )
            for image in volume
        ]

    return encode


def _jpegxl_decode(payloads, like, threads):
    n = _peer_threads(threads)
    return np.stack([imagecodecs.jpegxl_decode(payload, numthreads=n) for payload in payloads])


def _png_encode(volume, threads):
    return [imagecodecs.png_encode(image) for image in volume]


def _png_decode(payloads, like, threads):
    return np.stack([imagecodecs.png_decode(payload) for payload in payloads])


def _zstd_encode(volume, threads):
    return [imagecodecs.zstd_encode(image, level=19) for image in volume]


def _zstd_decode(payloads, like, threads):
    images = [np.frombuffer(imagecodecs.zstd_decode(payload), like.dtype) for payload in payloads]
    return np.stack(images).reshape(like.shape)


QUVEN = [
    Codec("quven 3-D", _quven_3d_encode, _quven_3d_decode, threaded=True, unsigned=False, note="whole volume"),
    Codec("quven 2-D", _quven_2d_encode, _quven_2d_decode, threaded=True, unsigned=False, note="one call per slice"),
]

# (codec, the imagecodecs flag that tells whether its library was built in)
PEERS = [
    (Codec("JPEG-LS", _jpegls_encode, _jpegls_decode, threaded=False, unsigned=True, note="CharLS"), "JPEGLS"),
    (
        Codec("JPEG 2000", _jpeg2k_encode, _jpeg2k_decode, threaded=True, unsigned=True, note="OpenJPEG, reversible"),
        "JPEG2K",
    ),
    (
        Codec("JPEG-XL e7", _jpegxl_encoder(7), _jpegxl_decode, threaded=True, unsigned=True, note="libjxl"),
        "JPEGXL",
    ),
    (
        Codec(
            "JPEG-XL e9",
            _jpegxl_encoder(9),
            _jpegxl_decode,
            threaded=True,
            unsigned=True,
            note="libjxl",
            subset_of="JPEG-XL e7",
        ),
        "JPEGXL",
    ),
    (Codec("PNG", _png_encode, _png_decode, threaded=False, unsigned=True, note="libpng, default level"), "PNG"),
    (Codec("zstd -19", _zstd_encode, _zstd_decode, threaded=False, unsigned=False, note="raw samples"), "ZSTD"),
]


def available():
    """quven's two ways and every peer whose library is installed."""
    if imagecodecs is None:
        return list(QUVEN)
    return QUVEN + [codec for codec, flag in PEERS if getattr(imagecodecs, flag).available]


def by_name(name):
    for codec in available():
        if codec.name == name:
            return codec
    raise KeyError(f"no codec named {name!r} (available: {', '.join(c.name for c in available())})")
