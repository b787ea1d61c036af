"""Fits the two built-in models to the corpus, evaluates the recipe by source
and measures every model pair with the real encoder.

    cmake -S . -B build/tools -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVEN_BUILD_TOOLS=ON \\
        -DQUVEN_BUILD_TESTS=OFF && cmake --build build/tools -j4 --target quven_contexts
    python3 -m venv build/venv-train
    build/venv-train/bin/pip install . torch==2.13.0 pydicom nibabel imagecodecs
    V=build/venv-train/bin/python W=build/train && mkdir -p $W
    $V tools/train/peers.py $W/peers.json              # JPEG-LS and JPEG-XL e7, a minute
    $V tools/train/train.py measure --out $W/today.json  # the built-in pair as installed
    $V tools/train/train.py evaluate --work $W          # every fold in turn: held-out sizes
    $V tools/train/train.py final --work $W             # fits on everything, writes the files
    $V tools/train/train.py table --work $W --peers $W/peers.json --today $W/today.json > table.md

The commands run from the repository's root; the corpus is $QUVEN_CORPUS,
else ../shared/data/corpus beside the repository. The work folder (--work,
default build/train) keeps every walk's records for the next step and the
next run: the four folds and `final` keep about 13 GB there.

`fold K` runs one fold of `evaluate` alone. The measurements load the
candidate files at run time (quven.Models), so the installed module may embed
any models; `measure` with --models DIR measures a pair of files instead of
the built-in one. Reinstall the module after `final` to embed the new pair.
A fit takes about 8 minutes on four threads, `evaluate` four fits, and
`final` one (fixed seeds throughout; the machine shared with other work).

Evaluation. The corpus is grouped by source (data.py: a patient or an
acquisition) and data.FOLDS deals the sources into four folds, each holding
out sources of several kinds. `evaluate` fits the whole recipe once per fold
without that fold's sources and codes the held-out volumes with the result:
every figure of its table comes from models that never saw the volume's
source. `final` fits the same recipe on every source.

The recipe, per model kind (the 2-D model first: the 3-D model's figures
depend on it, since it codes the first slice of every tile):
1. Contexts. quven_contexts walks every volume exactly as the encoder does
   and records, for every regular-mode sample, the network input, base
   prediction, activity, reciprocal, left neighbours and the sample: with
   one-slice tiles for the 2-D model (it codes every slice in slice-by-slice
   use and the first slice of every tile), with the default tiles for the 3-D
   model (every later slice of a tile). Records are taken per kind of
   acquisition (BUDGET: thick CT, thin CT, 2-D MR, 3-D MR, single images),
   each kind's share split over its training folders by data.FOLDER_WEIGHT
   (the resampled volumes at half a folder's share).
2. Networks, in three phases with a fresh optimiser each: the prediction
   (outputs 0-3) on the code length of a discretised Laplace distribution
   (with a wide outlier component, see code_bits) whose spread follows the
   activity; the scale (outputs 4-5) alone on that code length with the
   spread the network gives; then everything on it at a lower rate. The
   first two phases run in float (net.QuantisedNet with `exact` off), the
   last as the codec computes (int8 weights, the rounding shifts).
3. Choice: every epoch of the last phase and every seed (SEEDS) gives a
   candidate; the real encoder codes the training volumes' middle 32 slices
   (measure.selection_set) with each, and the candidate with the least mean
   size relative to the first, each volume weighing by its kind's share as in
   step 1, is kept.
4. Priors: quven_contexts runs again with the chosen networks and reports
   every token, sign and run decision; the priors are the frequencies of the
   decisions near the start of each tile, where they matter.
"""
from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import time
from collections import defaultdict

import numpy as np
import torch

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))
import data  # noqa: E402
import make_models  # noqa: E402
import measure  # noqa: E402
import net  # noqa: E402

NAMES = {2: "qv1-2d-h48x48", 3: "qv1-3d-h48x48"}
SEED = 20240611
SEEDS = (0, 1)
EPOCHS = (3, 1, 4)
# Regular-mode records per kind of acquisition and model kind (about).
BUDGET = {
    2: {"thick CT": 900_000, "thin CT": 800_000, "2-D MR": 900_000, "3-D MR": 800_000, "single images": 900_000},
    3: {"thick CT": 1_100_000, "thin CT": 1_000_000, "2-D MR": 1_000_000, "3-D MR": 1_400_000, "single images": 300_000},
}
LN2 = math.log(2.0)


def log(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------
# 1. Contexts

def shares(items, kind: int) -> dict[str, float]:
    """Each training folder's share of the records of one model kind: its
    kind's budget split over the kind's folders by their weights."""
    folders = defaultdict(set)
    for item in items:
        folders[item.kind].add(item.corpus)
    out = {}
    for acquisition, members in folders.items():
        weight = {f: data.FOLDER_WEIGHT.get(f, 1.0) for f in members}
        total = sum(weight.values())
        for folder in members:
            out[folder] = BUDGET[kind][acquisition] * weight[folder] / total
    return out


def usable(items, kind: int):
    """The items the model of `kind` codes in the default tiling."""
    return [i for i in items if kind == 2 or i.volume.shape[0] >= 2]


def gather(items, work: pathlib.Path, kind: int) -> np.ndarray:
    """Training records of one model kind, as `shares` divides them."""
    slab = 1 if kind == 2 else 32
    role = 0 if kind == 2 else 1
    items = usable(items, kind)
    by_corpus: dict[str, list] = defaultdict(list)
    for item in items:
        by_corpus[item.corpus].append(item)
    budget = shares(items, kind)
    parts = []
    for corpus, members in by_corpus.items():
        # A first pass counts, so that `every` gives the budget.
        counts = [np.count_nonzero(data.walk(m, work, every=64, slab=slab).records["role"] == role) * 64
                  for m in members]
        every = max(1, round(sum(counts) / budget[corpus]))
        taken = []
        for m in members:
            r = data.walk(m, work, every=every, slab=slab).records
            taken.append(r[r["role"] == role])
        part = np.concatenate(taken)
        log(f"  {kind}-D {corpus}: {len(part)} records (every {every})")
        parts.append(part)
    return np.concatenate(parts)


# ----------------------------------------------------------------------------
# 2. Networks

def laplace_log_p(x, mu, b):
    """Natural log of the probability of integer x under a Laplace
    distribution of mean mu and mean magnitude b, discretised to unit bins."""
    a = (x - mu).abs()
    tail = math.log(0.5) - (a - 0.5).clamp_min(0.0) / b + torch.log(-torch.expm1(-1.0 / b))
    centre = torch.log1p(-(torch.exp(-0.5 / b) * torch.cosh(a.clamp_max(0.5) / b)).clamp_max(1 - 1e-7))
    return torch.where(a >= 0.5, tail, centre)


def below_zero_log_p(mu, b):
    """Natural log of the probability that the discretised Laplace falls
    below 0 (the mass the coder never needs: symbols are not negative)."""
    z = mu + 0.5
    return torch.where(z >= 0, math.log(0.5) - z.clamp_min(0) / b,
                       torch.log1p(-0.5 * torch.exp(z.clamp_max(0) / b)))


class ScaleMap(torch.nn.Module):
    """The spread each scale stands for, learnt. Below s = 16 the coder keeps
    a token table per quarter octave of s (clamped at s = -16) and each
    table adapts to whatever falls into it, so what matters there is how
    well s sorts the samples, not what spread it names; a fixed s -> spread
    map would crowd the sharpest samples below -16, into one table. From 16
    on, s also sets the raw low bits, and the spread must be 2^(s / 8).
    phi(s), in eighths of log2 of the spread, is increasing and piecewise
    linear with knots at -16, -14, ..., 16, phi(16) = 16, and constant below -16."""

    KNOTS = 17

    def __init__(self):
        super().__init__()
        # softplus(d) = 2: phi(s) = s at the start.
        self.steps = torch.nn.Parameter(torch.full((self.KNOTS - 1,), math.log(math.exp(2.0) - 1.0)))

    def forward(self, s):
        steps = torch.nn.functional.softplus(self.steps)
        # Knot values from the top: phi(16) = 16.
        knots = 16.0 - torch.flip(torch.cumsum(torch.flip(steps, [0]), 0), [0])
        knots = torch.cat([knots, torch.tensor([16.0])])
        t = ((s.clamp(-16.0, 16.0) + 16.0) / 2.0)
        k = t.detach().floor().clamp(0, self.KNOTS - 2).long()
        frac = t - k
        low = knots[k]
        inside = low + (knots[k + 1] - low) * frac
        return torch.where(s >= 16.0, s, inside)


def code_bits(x, mu, s, scale_map=None):
    """The proxy of a sample's code length: a discretised Laplace of mean
    magnitude b = 2^(s / 8) around mu, mixed with a 16 times wider one for the
    outliers, and renormalised over the symbols 0 and up. The coder's escapes
    make the cost of a far miss grow with the log of the miss, not linearly;
    the mixture does the same, so that a few far misses (edges of the field
    of view, say) do not steer the fit. The floor at 0 matters for the
    near-black backgrounds of MR, where a prediction just above 0 lets the
    sign models learn that the residual is never negative there."""
    mu = net.ste_clamp(mu, 0.0, float("inf"))
    s = net.ste_clamp(s, -24.0, 140.0)
    b = torch.exp2((scale_map(s) if scale_map is not None else s) / 8.0).clamp_min(1e-3)
    parts = []
    for weight, width in ((0.98, b), (0.02, 16.0 * b)):
        log_p = laplace_log_p(x, mu, width)
        # Renormalised over x >= 0.
        log_p = log_p - torch.log1p(-torch.exp(below_zero_log_p(mu, width)).clamp_max(1 - 1e-6))
        parts.append(log_p + math.log(weight))
    return -torch.logaddexp(*parts) / LN2


def loss_of(model: net.QuantisedNet, batch: net.Batch, phase: int):
    o = model(batch.features)
    mu, s = net.head(o, batch)
    if phase == 1:
        # The prediction alone, at the scale the activity gives.
        return code_bits(batch.x, mu, batch.log_activity).mean()
    if phase == 2:
        mu = mu.detach()
    return code_bits(batch.x, mu, s, getattr(model, "scale_map", None)).mean()


def evaluate(model, batch: net.Batch, phase: int) -> float:
    with torch.no_grad():
        total = 0.0
        for start in range(0, len(batch), 65536):
            part = batch.take(torch.arange(start, min(start + 65536, len(batch))))
            total += float(loss_of(model, part, phase)) * len(part)
        return total / len(batch)


def run_phase(model, train: net.Batch, phase: int, epochs: int, lr: float, seed: int, on_epoch=None):
    last = len(model.shapes) - 1
    # Steps in proportion to each layer's weight magnitude (weights are in
    # integer units, from about 1 to 30); the output biases move in steps of
    # a few units of their large range.
    if phase == 2:
        # Only the scale outputs' row of the last layer moves.
        params = [{"params": [model.weights[last]], "lr": lr * model.scales[last]},
                  {"params": [model.biases[last]], "lr": lr * 200},
                  {"params": model.scale_map.parameters(), "lr": lr}]
    else:
        params = [{"params": [model.weights[i]], "lr": lr * model.scales[i]} for i in range(last + 1)]
        params += [{"params": [model.biases[i] for i in range(last)], "lr": lr * 10},
                   {"params": [model.biases[last]], "lr": lr * 200}]
        if phase == 3:
            params.append({"params": model.scale_map.parameters(), "lr": lr})
    optimiser = torch.optim.Adam(params, betas=(0.9, 0.99))
    base = [g["lr"] for g in optimiser.param_groups]
    generator = torch.Generator().manual_seed(seed)
    batch_size = 4096
    steps_per_epoch = len(train) // batch_size
    total = epochs * steps_per_epoch
    step = 0
    frozen_rows = torch.ones(6, 1)
    if phase == 2:
        frozen_rows[4:] = 0  # rows 0-3 keep their values
    for epoch in range(epochs):
        order = torch.randperm(len(train), generator=generator)
        for k in range(steps_per_epoch):
            fraction = step / max(1, total)
            for g, b in zip(optimiser.param_groups, base):
                g["lr"] = b * 0.5 * (1 + math.cos(math.pi * fraction)) + b * 0.02
            batch = train.take(order[k * batch_size:(k + 1) * batch_size])
            optimiser.zero_grad(set_to_none=True)
            loss = loss_of(model, batch, phase)
            loss.backward()
            if phase == 2:
                model.weights[last].grad *= 1 - frozen_rows
                model.biases[last].grad *= 1 - frozen_rows[:, 0]
            optimiser.step()
            model.enforce_bound()
            step += 1
        sample = train.take(torch.arange(0, len(train), max(1, len(train) // 200000)))
        log(f"    phase {phase} epoch {epoch + 1}/{epochs}: {evaluate(model, sample, phase):.4f} bits")
        if on_epoch:
            on_epoch(epoch)


def initial_head(model: net.QuantisedNet, kind: int) -> None:
    """The output biases start at the baseline head; weights stay small and random."""
    with torch.no_grad():
        last = len(model.shapes) - 1
        model.biases[last].copy_(torch.tensor(make_models.BASELINE_HEAD[kind], dtype=torch.float32))


def train_kind(kind: int, records, seed: int, epochs: tuple[int, int, int] = EPOCHS,
               rates: tuple[float, float, float] = (0.05, 0.03, 0.01)) -> list[list[dict]]:
    """The exported networks after every epoch of the last phase."""
    base = SEED + 100 * seed + kind
    torch.manual_seed(base)
    model = net.QuantisedNet(kind, seed=base)
    model.scale_map = ScaleMap()
    initial_head(model, kind)
    train = net.Batch(records, kind)
    log(f"  {kind}-D seed {seed}: {len(train)} records")
    model.exact = False
    run_phase(model, train, 1, epochs[0], rates[0], base + 10 * kind + 1)
    run_phase(model, train, 2, epochs[1], rates[1], base + 10 * kind + 2)
    model.exact = True
    checkpoints = []
    run_phase(model, train, 3, epochs[2], rates[2], base + 10 * kind + 3,
              on_epoch=lambda epoch: checkpoints.append(model.export()))
    return checkpoints


# ----------------------------------------------------------------------------
# 4. Priors

def cdf_from_counts(counts: np.ndarray) -> list[int]:
    p = counts / counts.sum()
    cdf = np.concatenate([[0.0], np.cumsum(p)[:-1]])
    table = np.minimum(np.round(cdf * 32768), 32768).astype(int)
    return np.maximum.accumulate(table).tolist()


def binary_prior(zeros: float, ones: float) -> int:
    return int(np.clip(round(32768 * zeros / (zeros + ones)), 1, 32767))


def fit_priors(walks, head: int = 256) -> dict:
    """Priors from the decisions of every tile, the first `head` of each
    table, sign model and run model per tile weighing most: the adaptive
    tables move away from the prior after a few dozen decisions."""
    tokens = np.full((20, 16), 0.5)
    signs = np.ones((68, 2))
    runs = np.ones((4, 2))
    for w in walks:
        ev = w.events
        bounds = list(w.tiles[:, 1]) + [len(ev)]
        for t in range(len(w.tiles)):
            e = ev[bounds[t]:bounds[t + 1]]
            if len(e) == 0:
                continue
            for table in np.unique(e["table"]):
                sel = e[e["table"] == table]
                if table < 20:
                    first = sel[:head]
                    np.add.at(tokens[table], first["value"], 1.0)
                    signed = sel[sel["sign"] != 255][:head]
                    np.add.at(signs, (signed["sign"], signed["sign_bit"]), 1.0)
                else:
                    first = sel[:head]
                    # A hit codes bit 0.
                    np.add.at(runs[table - 20], 1 - first["value"], 1.0)
    return {
        "token_cdfs": [cdf_from_counts(row) for row in tokens],
        "sign_priors": [binary_prior(z, o) for z, o in signs],
        "run_priors": [binary_prior(z, o) for z, o in runs],
    }


# ----------------------------------------------------------------------------
# Files and measurements

def write_candidate(layers: dict[int, list], priors: dict[int, dict], folder: pathlib.Path):
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for kind in (2, 3):
        name = NAMES[kind]
        path = folder / f"{name}.qvm"
        path.write_bytes(make_models.file_from_parameters(name, {"layers": layers[kind], "priors": priors[kind]}))
        paths.append(path)
    return tuple(paths)


def baseline_parameters() -> dict[int, dict]:
    """The baseline pair's layers and priors, as tools/models stores them."""
    priors = make_models.baseline_priors()
    stored = {"token_cdfs": priors.token_cdfs, "sign_priors": priors.sign_priors, "run_priors": priors.run_priors}
    out = {}
    for kind in (2, 3):
        _, _, _, shapes = make_models.SHAPES[NAMES[kind]]
        layers = [{"inputs": l.inputs, "outputs": l.outputs, "shift": l.shift, "weights": l.weights,
                   "biases": l.biases} for l in make_models.baseline_layers(kind, shapes)]
        out[kind] = {"layers": layers, "priors": stored}
    return out


def weights(items, kind: int) -> dict[str, float]:
    """Each item's weight in the choice: its folder's share (step 1) split
    over the folder's items by samples."""
    share = shares(items, kind)
    samples = defaultdict(int)
    for item in items:
        samples[item.corpus] += item.volume.size
    return {i.key: share[i.corpus] * i.volume.size / samples[i.corpus] for i in items}


def choose(kind: int, candidates: list[list[dict]], fixed: dict[int, dict], chosen_set, work: pathlib.Path):
    """The candidate network of `kind` that codes `chosen_set` smallest, the
    other kind's parameters and the priors fixed."""
    items = usable(chosen_set, kind)
    weight = weights(items, kind)
    reference, best = None, None
    for n, layers in enumerate(candidates):
        trial = {k: fixed[k]["layers"] for k in (2, 3)}
        trial[kind] = layers
        paths = write_candidate(trial, {k: fixed[k]["priors"] for k in (2, 3)}, work / "choose")
        sizes = measure.measure(items, measure.load_models(paths), two_d=kind == 2, three_d=kind == 3)
        bps = {key: (s.bps_2d if kind == 2 else s.bps_3d) for key, s in sizes.items()}
        reference = reference or bps
        cost = sum(weight[k] * bps[k] / reference[k] for k in bps) / sum(weight.values())
        log(f"  {kind}-D candidate {n}: {cost:.4f} of the first")
        if best is None or cost < best[0]:
            best = (cost, n)
    log(f"  {kind}-D chose candidate {best[1]}")
    return candidates[best[1]]


def fit(training, work: pathlib.Path, seeds=SEEDS) -> dict[int, dict]:
    """The whole recipe on `training`: parameters per kind as tools/models stores them."""
    chosen_set = measure.selection_set(training)
    params = baseline_parameters()
    for kind in (2, 3):
        log(f"contexts for the {kind}-D model")
        records = gather(training, work / "walks", kind)
        candidates = [c for seed in seeds for c in train_kind(kind, records, seed)]
        params[kind]["layers"] = choose(kind, candidates, params, chosen_set, work)
    layers = {k: params[k]["layers"] for k in (2, 3)}
    paths = write_candidate(layers, {k: params[k]["priors"] for k in (2, 3)}, work / "priors")
    for kind, slab in ((2, 1), (3, 32)):
        walks = [data.walk(i, work / "walks", records=False, events=True, models=paths, slab=slab, tag="-fit")
                 for i in usable(training, kind)]
        # The 3-D walks code both roles; the 3-D model's state serves role 1.
        params[kind]["priors"] = fit_priors([filter_role(w, 1) for w in walks] if kind == 3 else walks)
    return params


def filter_role(w: data.Walk, role: int) -> data.Walk:
    """The walk's events of one role, with the tile bounds renumbered."""
    keep = w.events["role"] == role
    starts = np.searchsorted(np.flatnonzero(keep), w.tiles[:, 1])
    tiles = w.tiles.copy()
    tiles[:, 1] = starts
    return data.Walk(None, w.events[keep], tiles)


def save_sizes(sizes: dict[str, measure.Size], path: pathlib.Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({k: [s.samples, s.bits_3d, s.bits_2d] for k, s in sizes.items()}, indent=0))


def load_sizes(path: pathlib.Path) -> dict[str, measure.Size]:
    return {k: measure.Size(*v) for k, v in json.loads(path.read_text()).items()}


# ----------------------------------------------------------------------------
# Commands

def run_fold(items, fold: int, work: pathlib.Path) -> None:
    folds = data.fold_of({i.group for i in items})
    held = [i for i in items if folds[i.group] == fold]
    training = [i for i in items if folds[i.group] != fold]
    log(f"fold {fold}: {len(training)} training volumes, {len(held)} held out "
        f"({', '.join(sorted({i.group for i in held}))})")
    folder = work / f"fold-{fold}"
    params = fit(training, folder)
    (folder / "parameters.json").write_text(json.dumps(params))
    paths = write_candidate({k: params[k]["layers"] for k in (2, 3)}, {k: params[k]["priors"] for k in (2, 3)},
                            folder / "models")
    sizes = measure.measure(held, measure.load_models(paths), check=True)
    save_sizes(sizes, folder / "held-out.json")
    for item in held:
        s = sizes[item.key]
        log(f"  held out {item.key}: 3-D {s.bps_3d:.3f} 2-D {s.bps_2d:.3f}")


def run_final(items, work: pathlib.Path) -> None:
    params = fit(items, work / "final")
    make_models.PARAMETERS_DIR.mkdir(parents=True, exist_ok=True)
    for kind in (2, 3):
        path = make_models.PARAMETERS_DIR / f"{NAMES[kind]}.json"
        path.write_text(json.dumps(params[kind], separators=(",", ":")) + "\n")
        log(f"wrote {path}")
    for name, data_bytes in make_models.build_files().items():
        path = make_models.MODELS_DIR / f"{name}.qvm"
        path.write_bytes(data_bytes)
        log(f"wrote {path} (embedded at build time: rebuild and reinstall the module)")
    paths = write_candidate({k: params[k]["layers"] for k in (2, 3)}, {k: params[k]["priors"] for k in (2, 3)},
                            work / "final" / "models")
    save_sizes(measure.measure(items, measure.load_models(paths), check=True), work / "final" / "sizes.json")


def table(items, work: pathlib.Path, peers: dict, today: dict[str, measure.Size]) -> str:
    """Markdown: per series the held-out figures against the peers, then per
    volume today's models against the final ones."""
    held = {}
    for fold in range(len(data.FOLDS)):
        held.update(load_sizes(work / f"fold-{fold}" / "held-out.json"))
    final = load_sizes(work / "final" / "sizes.json")
    lines = ["| series | slices | quven 3-D | quven 2-D | JPEG-LS | JPEG-XL e7 | 3-D / JPEG-LS | 3-D / 2-D "
             "| 3-D / JPEG-XL | 2-D / JPEG-XL |", "|---|---|---|---|---|---|---|---|---|---|"]
    groups: dict[str, list] = defaultdict(list)
    for item in items:
        groups[item.corpus].append(item)
    ratios = {}
    for corpus, members in groups.items():
        n = sum(i.volume.size for i in members)
        b3 = sum(held[i.key].bits_3d for i in members) / n
        b2 = sum(held[i.key].bits_2d for i in members) / n
        ls = sum(peers["JPEG-LS"][i.key] for i in members) / n
        xl = sum(peers["JPEG-XL e7"][i.key] for i in members) / n
        ratios[corpus] = (b3 / xl, b2 / xl)
        slices = sum(i.volume.shape[0] for i in members)
        label = f"{corpus} ({len(members)} volumes)" if len(members) > 1 else corpus
        lines.append(f"| {label} | {slices} | {b3:.3f} | {b2:.3f} | {ls:.3f} | {xl:.3f} | {b3 / ls:.3f} "
                     f"| {b3 / b2:.3f} | {b3 / xl:.3f} | {b2 / xl:.3f} |")
    ct = [r[0] for c, r in ratios.items() if c.startswith("ct/")]
    single = [r[1] for c, r in ratios.items() if data.KINDS[c] == "single images"]
    lines += ["", f"Mean of 3-D / JPEG-XL e7 over the CT series: {np.mean(ct):.3f}; mean of 2-D / JPEG-XL e7 "
              f"over the single images: {np.mean(single):.3f}, over every series: "
              f"{np.mean([r[1] for r in ratios.values()]):.3f}."]
    lines += ["", "| volume | today 3-D | today 2-D | held-out 3-D | held-out 2-D | final 3-D | final 2-D "
              "| final / today 3-D | final / today 2-D |", "|---|---|---|---|---|---|---|---|---|"]
    for corpus, members in groups.items():
        # Volumes of one folder in one row, with the largest ratio of any of them.
        sums = [sum(today[i.key].samples for i in members)] + [
            sum(getattr(sizes[i.key], f) for i in members) for sizes in (today, held, final) for f in ("bits_3d", "bits_2d")]
        n, t3, t2, h3, h2, f3, f2 = sums
        worst = [max(final[i.key].bits_3d / today[i.key].bits_3d for i in members),
                 max(final[i.key].bits_2d / today[i.key].bits_2d for i in members)]
        label = corpus if len(members) == 1 else f"{corpus} ({len(members)} volumes; largest ratio)"
        lines.append(f"| {label} | {t3 / n:.3f} | {t2 / n:.3f} | {h3 / n:.3f} | {h2 / n:.3f} | {f3 / n:.3f} "
                     f"| {f2 / n:.3f} | {worst[0]:.3f} | {worst[1]:.3f} |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("evaluate", "fold", "final", "measure", "table"))
    parser.add_argument("fold", nargs="?", type=int, help="the fold of `fold`")
    parser.add_argument("--work", type=pathlib.Path, default=data.REPO / "build" / "train")
    parser.add_argument("--models", type=pathlib.Path, help="measure: a folder with the pair's files")
    parser.add_argument("--out", type=pathlib.Path, help="measure: where the sizes go (JSON)")
    parser.add_argument("--peers", type=pathlib.Path, help="table: peers.py's output")
    parser.add_argument("--today", type=pathlib.Path, help="table: `measure` of today's models")
    args = parser.parse_args(argv)
    torch.set_num_threads(4)
    np.random.seed(SEED)
    items = data.load_corpus()
    log(f"{len(items)} volumes from {len({i.group for i in items})} sources")
    if args.command == "evaluate":
        for fold in range(len(data.FOLDS)):
            run_fold(items, fold, args.work)
    elif args.command == "fold":
        run_fold(items, args.fold, args.work)
    elif args.command == "final":
        run_final(items, args.work)
    elif args.command == "measure":
        models = None
        if args.models:
            models = measure.load_models(tuple(args.models / f"{NAMES[k]}.qvm" for k in (2, 3)))
        sizes = measure.measure(items, models, check=True)
        save_sizes(sizes, args.out or args.work / "sizes.json")
        for corpus, (b3, b2) in measure.per_corpus(items, sizes).items():
            print(f"  {corpus:28s} 3-D {b3:.3f}  2-D {b2:.3f}")
    else:
        print(table(items, args.work, json.loads(args.peers.read_text()), load_sizes(args.today)), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
