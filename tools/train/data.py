"""The corpus as model fitting sees it: volumes with the source they come from
and their kind of acquisition, the folds of the evaluation, and the contexts
tool's output.

Volumes are read by bench/corpus_io.py, so the fit sees the arrays the
benchmark codes and pack_dicom stacks. The unit of every split is the source
(`group`): a patient for the chest slices (their file names start with it),
else the corpus folder, one acquisition each; the two ultrasound folders are
one patient's and ct/volumes holds two crops of one subject.
"""
from __future__ import annotations

import os
import pathlib
import struct
import subprocess
import sys
from dataclasses import dataclass

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
import corpus_io  # noqa: E402

CORPUS = corpus_io.default_corpus_dir(REPO)

# Kind of acquisition per corpus folder: the mix is weighted by kind.
KINDS = {
    "ct/philips_chest_5mm": "thick CT",
    "ct/siemens_thorax_8mm": "thick CT",
    "ct/philips_abdomen_1mm": "thin CT",
    "ct/volumes": "thin CT",
    "mr/siemens_t2_axial_2.5mm": "2-D MR",
    "mr/siemens_t1_sagittal_4mm": "2-D MR",
    "mr/ge_pd_axial_5mm": "2-D MR",
    "mr/canon_dti_3mm": "2-D MR",
    "mr/ge_mprage": "3-D MR",
    "mr/uih_t1_3d_1mm": "3-D MR",
    "mr/volumes": "3-D MR",
    "ct/chest_slices": "single images",
    "dx/agfa_thorax_lateral": "single images",
    "us/philips_kidney_cine": "single images",
    "us/philips_kidney_still": "single images",
}
# A folder's weight within its kind (1 if absent). Resampled volumes are not
# what archives hold: a small share. The MP-RAGE series is half background
# and almost noise-free elsewhere (JPEG-LS needs 1.2 bits per sample, quven
# 0.43): unlike every other series, it is learnt only with a large share.
FOLDER_WEIGHT = {"ct/volumes": 0.5, "mr/volumes": 0.5, "mr/ge_mprage": 4.0}
SHARED_GROUPS = {"us/philips_kidney_cine": "us/philips_kidney", "us/philips_kidney_still": "us/philips_kidney"}

# Each fold holds out sources of several kinds; every source is held out once.
# The chest patients are dealt out in name order (CHEST_FOLD).
FOLDS = (
    {"ct/philips_chest_5mm", "mr/ge_mprage", "mr/siemens_t2_axial_2.5mm", "dx/agfa_thorax_lateral"},
    {"ct/siemens_thorax_8mm", "mr/uih_t1_3d_1mm", "mr/canon_dti_3mm", "us/philips_kidney"},
    {"ct/philips_abdomen_1mm", "mr/siemens_t1_sagittal_4mm", "mr/volumes"},
    {"ct/volumes", "mr/ge_pd_axial_5mm"},
)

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
    group: str  # the source: the unit of every split
    volume: np.ndarray  # (slices, rows, columns) of a quven sample type

    @property
    def kind(self) -> str:
        return KINDS[self.corpus]

    @property
    def key(self) -> str:
        return f"{self.corpus}/{self.name}".replace("/", "_")


def group_of(folder: str, source: str) -> str:
    if folder == "ct/chest_slices":
        return "chest " + source.split("_")[0]
    return SHARED_GROUPS.get(folder, folder)


def load_corpus(root: pathlib.Path = CORPUS) -> list[Item]:
    items = []
    for folder in corpus_io.DEFAULT_FOLDERS:
        if not (root / folder).is_dir():
            continue
        corpus = corpus_io.load(root / folder, folder)
        for volume, source in zip(corpus.volumes, corpus.sources):
            items.append(Item(folder, source.split(".")[0], group_of(folder, source), volume))
    if not items:
        raise SystemExit(f"no corpus at {root}: none of the folders the models are fitted to "
                         f"({corpus_io.DEFAULT_FOLDERS[0]}, ...) is there; set QUVEN_CORPUS to the corpus folder")
    return items


def fold_of(groups) -> dict[str, int]:
    """The fold that holds out each group."""
    out = {}
    for fold, members in enumerate(FOLDS):
        for group in members:
            out[group] = fold
    chest = sorted(g for g in groups if g.startswith("chest "))
    for i, group in enumerate(chest):
        out[group] = i % len(FOLDS)
    missing = set(groups) - set(out)
    if missing:
        raise SystemExit(f"no fold holds out {sorted(missing)}")
    return out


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
    for build in sorted(REPO.glob("build*/tools/quven_contexts")) + sorted(REPO.glob("build/*/tools/quven_contexts")):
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
