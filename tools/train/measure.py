"""Bits per sample of the real encoder (the installed quven module) with a
candidate model pair, per volume, in the benchmark's two ways: 3-D (the whole
volume, default slab and stripe) and 2-D (one call per slice)."""
from __future__ import annotations

import dataclasses
import pathlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import quven

# Volumes are coded side by side, each on one thread (encode releases the
# interpreter lock), so the sizes do not depend on it.
WORKERS = 4


@dataclass
class Size:
    samples: int
    bits_3d: int
    bits_2d: int

    @property
    def bps_3d(self) -> float:
        return self.bits_3d / self.samples

    @property
    def bps_2d(self) -> float:
        return self.bits_2d / self.samples


def load_models(paths: tuple[pathlib.Path, pathlib.Path]):
    return quven.Models(paths[0].read_bytes(), paths[1].read_bytes())


def measure(items, models=None, *, two_d: bool = True, three_d: bool = True, check: bool = False,
            workers: int = WORKERS) -> dict[str, Size]:
    """Sizes per item key; `models` None stands for the built-in pair."""
    extra = {} if models is None else {"models": models}

    def coded_3d(item):
        coded = quven.encode(item.volume, threads=1, **extra)
        if check:
            # Decoding needs the candidate pair: quven.decode looks it up by id.
            assert np.array_equal(quven.decode(coded, threads=1, **extra), item.volume)
        return 8 * len(coded)

    def coded_2d(item):
        return 8 * sum(len(quven.encode(image, threads=1, **extra)) for image in item.volume)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        b3 = pool.map(lambda i: coded_3d(i) if three_d else 0, items)
        b2 = pool.map(lambda i: coded_2d(i) if two_d else 0, items)
        return {i.key: Size(i.volume.size, x, y) for i, x, y in zip(items, list(b3), list(b2))}


def selection_set(items, slices: int = 32):
    """The items cut to at most `slices` slices from the middle of each: what
    candidate models are compared on, about half the corpus."""
    out = []
    for item in items:
        first = max(0, (item.volume.shape[0] - slices) // 2)
        out.append(dataclasses.replace(item, volume=np.ascontiguousarray(item.volume[first:first + slices])))
    return out


def per_corpus(items, sizes: dict[str, Size]) -> dict[str, tuple[float, float]]:
    """(3-D, 2-D) bits per sample per benchmark folder."""
    totals: dict[str, list[int]] = {}
    for item in items:
        t = totals.setdefault(item.corpus, [0, 0, 0])
        s = sizes[item.key]
        t[0] += s.samples
        t[1] += s.bits_3d
        t[2] += s.bits_2d
    return {corpus: (b3 / n, b2 / n) for corpus, (n, b3, b2) in totals.items()}
