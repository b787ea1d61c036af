"""Bits per sample of the real encoder (the installed quven module) with a
candidate model pair, per volume, in the benchmark's two ways: 3-D (the whole
volume, default slab and stripe) and 2-D (one call per slice)."""
from __future__ import annotations

import pathlib
from dataclasses import dataclass

import numpy as np
import quven


@dataclass
class Size:
    samples: int
    bits_3d: int
    bits_2d: int


def load_models(paths: tuple[pathlib.Path, pathlib.Path]):
    return quven.Models(paths[0].read_bytes(), paths[1].read_bytes())


def measure(items, models, *, two_d: bool = True, check: bool = False) -> dict[str, Size]:
    sizes = {}
    for item in items:
        volume = item.volume
        coded = quven.encode(volume, models=models)
        if check:
            # Decoding needs the candidate pair: quven.decode looks it up by id.
            assert np.array_equal(quven.decode(coded, models=models), volume)
        bits_2d = 0
        if two_d:
            bits_2d = 8 * sum(len(quven.encode(image, models=models)) for image in volume)
        sizes[item.key] = Size(volume.size, 8 * len(coded), bits_2d)
    return sizes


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
