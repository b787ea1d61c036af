"""The corpus as model fitting sees it: volumes with the patient or series
they come from, the train/validation split, and the contexts tool's output.

Volumes are read exactly as bench/corpus_io.py reads them, so the fit sees
the arrays the benchmark codes. The split is by patient (the chest slices'
file names start with the patient) or by series; volumes of one patient
stay on one side.
"""
from __future__ import annotations

import os
import pathlib
import struct
import subprocess
import sys
from collections import defaultdict
from dataclasses import dataclass

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
import corpus_io  # noqa: E402

CORPUS = REPO.parent / "shared" / "data" / "corpus"
# Held out from fitting: two of the ten chest patients and the MR subject of
# mr/volumes (ct/volumes holds two crops of one CT subject, ge_mprage one
# series; both are needed to fit the 3-D model at all).
VALIDATION = {"A072894", "A098752", "example_mr_sm"}

RECORD = np.dtype([
    ("features", "i1", 32), ("pred", "<i4"), ("activity", "<i4"), ("recip", "<i4"),
    ("w", "<i4"), ("ww", "<i4"), ("www", "<i4"), ("x", "<i4"), ("mu", "<i4"), ("s", "<i4"),
    ("max_symbol", "<i4"), ("tile", "<u4"), ("slice", "<u2"), ("row", "<u2"), ("column", "<u2"),
    ("role", "u1"), ("pad", "u1"),
])
EVENT = np.dtype([("table", "u1"), ("value", "u1"), ("sign", "u1"), ("sign_bit", "u1"),
                  ("raw_bits", "u1"), ("role", "u1"), ("pad", "<u2")])
assert RECORD.itemsize == 84 and EVENT.itemsize == 8


@dataclass
class Item:
    corpus: str  # the benchmark's folder
    name: str
    group: str  # patient or series: the unit of the split
    volume: np.ndarray  # (slices, rows, columns) of a quven sample type

    @property
    def validation(self) -> bool:
        return self.group in VALIDATION

    @property
    def key(self) -> str:
        return f"{self.corpus}/{self.name}".replace("/", "_")


def load_corpus(root: pathlib.Path = CORPUS) -> list[Item]:
    items = []
    for folder in corpus_io.DEFAULT_FOLDERS:
        path = root / folder
        if not path.is_dir():
            continue
        series = defaultdict(list)
        for file in sorted(p for p in path.iterdir() if p.is_file()):
            try:
                if file.name.endswith((".nii", ".nii.gz")):
                    stem = file.name.split(".")[0]
                    group = "example_ct" if stem.startswith("example_ct") else stem
                    items.append(Item(folder, stem, group, corpus_io.read_nifti(file)))
                else:
                    key, order, pixels = corpus_io.read_dicom(file)
                    series[key].append((order, pixels, file.name))
            except corpus_io.Skip:
                continue
        for slices in series.values():  # in the order corpus_io forms them
            slices.sort(key=lambda item: item[0])
            names = [name for _, _, name in slices]
            group = names[0].split("_")[0] if folder == "ct/chest_slices" else folder
            volume = np.concatenate([pixels for _, pixels, _ in slices])
            items.append(Item(folder, names[0].rsplit(".", 1)[0], group, volume))
    return items


def write_raw(volume: np.ndarray, path: pathlib.Path) -> None:
    """The contexts tool's input: magic, dims, bits, signedness, int32 samples."""
    bits = 8 * volume.dtype.itemsize
    signed = volume.dtype.kind == "i"
    header = b"QVRAW1\0\0" + struct.pack("<5I", *volume.shape, bits, int(signed))
    path.write_bytes(header + np.ascontiguousarray(volume, dtype="<i4").tobytes())


def tool_path() -> pathlib.Path:
    """$QUVEN_CONTEXTS, else the tool in a build folder of the repository
    (not a sanitizer build: those are slow)."""
    if os.environ.get("QUVEN_CONTEXTS"):
        return pathlib.Path(os.environ["QUVEN_CONTEXTS"])
    for build in sorted(REPO.glob("build*/tools/quven_contexts")):
        if "san" not in build.parent.parent.name:
            return build
    raise SystemExit("build quven_contexts first: cmake -DQUVEN_BUILD_TOOLS=ON ... && cmake --build ...")


@dataclass
class Walk:
    records: np.ndarray | None
    events: np.ndarray | None
    tiles: np.ndarray  # (tiles, 2): first record, first event


def walk(item: Item, work: pathlib.Path, *, every: int = 1, records: bool = True, events: bool = False,
         models: tuple[pathlib.Path, pathlib.Path] | None = None, slab: int = 32, stripe: int = 512,
         tag: str = "") -> Walk:
    """Runs the contexts tool over one volume, tiled as encode() tiles it."""
    work.mkdir(parents=True, exist_ok=True)
    raw = work / f"{item.key}.raw"
    if not raw.exists():
        write_raw(item.volume, raw)
    stem = work / f"{item.key}{tag}-{slab}x{stripe}-e{every}"
    command = [str(tool_path()), str(raw), "--slab", str(slab), "--stripe", str(stripe), "--every", str(every),
               "--tiles", f"{stem}.tiles"]
    if records:
        command += ["--records", f"{stem}.records"]
    if events:
        command += ["--events", f"{stem}.events"]
    if models:
        command += ["--model-2d", str(models[0]), "--model-3d", str(models[1])]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return Walk(
        np.fromfile(f"{stem}.records", RECORD) if records else None,
        np.fromfile(f"{stem}.events", EVENT) if events else None,
        np.fromfile(f"{stem}.tiles", "<u8").reshape(-1, 2),
    )

