"""Fits the two built-in models to the corpus and measures them with the real encoder.

    cmake -S . -B build -DQUVEN_BUILD_TOOLS=ON && cmake --build build --target quven_contexts
    python3 -m venv /tmp/trainvenv
    /tmp/trainvenv/bin/pip install . torch==2.13.0 pydicom nibabel imagecodecs
    /tmp/trainvenv/bin/python tools/train/train.py [--work DIR] [--peers FILE] [--reuse-networks]
    /tmp/trainvenv/bin/python tools/train/train.py --measure-only   # the committed parameters

About ten minutes on four threads. The measurements load the candidate files
at run time (quven.Models), so the installed module may embed any models;
reinstall it after the run to embed the new ones. --peers takes a JSON of
other codecs' bits per volume ({"JPEG-LS": {key: bits}, ...}) for the report.

Steps (fixed seeds throughout):
1. Contexts. The corpus is read as the benchmark reads it and split by patient
   or series (data.VALIDATION). quven_contexts walks every volume exactly as
   the encoder does and records, for every regular-mode sample, the network
   input, base prediction, activity, reciprocal, left neighbours and the
   sample: with one-slice tiles for the 2-D model (it codes every slice in
   slice-by-slice use and the first slice of every tile), with the default
   tiles for the 3-D model (every later slice of a tile).
2. Networks, trained as the codec computes them (net.QuantisedNet), in three
   phases with a fresh optimiser each: the prediction (outputs 0-3) on the
   code length of a discretised Laplace distribution (with a wide outlier
   component, see code_bits) whose spread follows the activity, which is an
   L1 loss in units of the activity near the prediction; the scale (outputs
   4-5) alone on that code length with the spread the network gives; then
   everything on it at a lower rate.
3. Scale calibration: a global offset of the scale bias, chosen by the real
   encoder's size on the training volumes.
4. Priors: quven_contexts runs again with the trained networks and reports
   every token, sign and run decision; the priors are the frequencies of the
   decisions near the start of each tile, where they matter.
5. The parameters go to tools/models/*.json, make_models.py writes the model
   files, and the real encoder's bits per sample are printed per volume and
   per corpus, for training and validation volumes apart.
"""
from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import time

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
# Regular-mode records taken per corpus folder and model kind (about); the
# folders weigh alike, whatever their size.
BUDGET = 700_000
# The chest slices are most of the CT data and are coded by the 2-D model
# alone: they get twice the share there. The MR series is most of the MR
# data and most of it is coded by the 3-D model: twice the share there.
BUDGET_BY_KIND = {2: {"ct/chest_slices": 1_400_000}, 3: {"mr/ge_mprage": 1_400_000}}
LN2 = math.log(2.0)


def log(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


# ----------------------------------------------------------------------------
# 1. Contexts

def gather(items, work: pathlib.Path, kind: int) -> np.ndarray:
    """Training records of one model kind, about BUDGET per corpus folder."""
    slab = 1 if kind == 2 else 32
    role = 0 if kind == 2 else 1
    by_corpus: dict[str, list] = {}
    for item in items:
        if kind == 3 and item.volume.shape[0] < 2:
            continue
        by_corpus.setdefault(item.corpus, []).append(item)
    parts = []
    for corpus, members in by_corpus.items():
        # A first pass counts, so that `every` gives the budget.
        counts = [len(data.walk(m, work, every=64, slab=slab).records) * 64 for m in members]
        every = max(1, sum(counts) // BUDGET_BY_KIND[kind].get(corpus, BUDGET))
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


def run_phase(model, train: net.Batch, val: net.Batch, phase: int, epochs: int, lr: float, seed: int):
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
        log(f"    phase {phase} epoch {epoch + 1}/{epochs}: train {evaluate(model, train.take(torch.arange(0, min(len(train), 200000))), phase):.4f}"
            f" val {evaluate(model, val, phase):.4f}")


def initial_head(model: net.QuantisedNet, kind: int) -> None:
    """The output biases start at the baseline head; weights stay small and random."""
    with torch.no_grad():
        last = len(model.shapes) - 1
        model.biases[last].copy_(torch.tensor(make_models.BASELINE_HEAD[kind], dtype=torch.float32))


def train_kind(kind: int, train_records, val_records, epochs: tuple[int, int, int],
               rates: tuple[float, float, float] = (0.05, 0.03, 0.01)) -> net.QuantisedNet:
    torch.manual_seed(SEED + kind)
    model = net.QuantisedNet(kind, seed=SEED + kind)
    model.scale_map = ScaleMap()
    initial_head(model, kind)
    train = net.Batch(train_records, kind)
    val = net.Batch(val_records, kind)
    log(f"  {kind}-D: {len(train)} training, {len(val)} validation records")
    run_phase(model, train, val, 1, epochs[0], rates[0], SEED + 10 * kind + 1)
    run_phase(model, train, val, 2, epochs[1], rates[1], SEED + 10 * kind + 2)
    run_phase(model, train, val, 3, epochs[2], rates[2], SEED + 10 * kind + 3)
    return model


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


def save_parameters(layers, priors):
    make_models.PARAMETERS_DIR.mkdir(parents=True, exist_ok=True)
    for kind in (2, 3):
        path = make_models.PARAMETERS_DIR / f"{NAMES[kind]}.json"
        text = json.dumps({"layers": layers[kind], "priors": priors[kind]}, separators=(",", ":"))
        path.write_text(text + "\n")
        log(f"wrote {path}")


def shift_scale(layers: list, offset: int) -> list:
    out = json.loads(json.dumps(layers))
    out[-1]["biases"][4] += offset
    return out


def report(items, sizes, peers=None):
    rows = []
    for part, chosen in (("training", [i for i in items if not i.validation]),
                         ("validation", [i for i in items if i.validation])):
        for corpus, (b3, b2) in measure.per_corpus(chosen, sizes).items():
            line = f"  {part:10s} {corpus:16s} 3-D {b3:.3f}  2-D {b2:.3f}"
            if peers:
                n = sum(i.volume.size for i in chosen if i.corpus == corpus)
                for name in ("JPEG-LS", "JPEG-XL e7"):
                    line += f"  {name} {sum(peers[name][i.key] for i in chosen if i.corpus == corpus) / n:.3f}"
            rows.append(line)
    print("\n".join(rows), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, default=pathlib.Path("/tmp/quven-train"))
    parser.add_argument("--quick", action="store_true", help="one epoch per phase")
    parser.add_argument("--epochs", default="5,1,4", help="epochs of the three phases")
    parser.add_argument("--peers", type=pathlib.Path, help="JSON of the peers' bits per volume, for the report")
    parser.add_argument("--measure-only", action="store_true", help="measure the committed parameters")
    parser.add_argument("--reuse-networks", action="store_true",
                        help="take the networks of the last run from --work instead of training them")
    args = parser.parse_args(argv)
    torch.set_num_threads(4)
    np.random.seed(SEED)
    peers = json.loads(args.peers.read_text()) if args.peers else None

    items = data.load_corpus()
    training = [i for i in items if not i.validation]
    validation = [i for i in items if i.validation]
    log(f"{len(items)} volumes: {len(training)} training, {len(validation)} validation")

    if args.measure_only:
        params = {k: json.loads((make_models.PARAMETERS_DIR / f"{NAMES[k]}.json").read_text()) for k in (2, 3)}
        paths = write_candidate({k: p["layers"] for k, p in params.items()},
                                {k: p["priors"] for k, p in params.items()}, args.work / "measured")
        sizes = measure.measure(items, measure.load_models(paths), check=True)
        report(items, sizes, peers)
        return 0

    epochs = (1, 1, 1) if args.quick else tuple(int(e) for e in args.epochs.split(","))
    layers = {}
    for kind in (2, 3):
        trained = args.work / f"trained-{kind}d.json"
        if args.reuse_networks:
            layers[kind] = json.loads(trained.read_text())
            continue
        log(f"contexts for the {kind}-D model")
        train_records = gather(training, args.work, kind)
        val_records = gather(validation, args.work, kind)
        model = train_kind(kind, train_records, val_records, epochs)
        layers[kind] = model.export()
        trained.write_text(json.dumps(layers[kind]))

    # 3. Scale calibration on the training volumes, with provisional priors:
    # an offset of each model's scale bias, the 2-D model's first (it codes
    # in both ways), each corpus folder weighing by its size relative to
    # that with no offset, so that the small MR series counts as much as the
    # many CT slices.
    baseline = make_models.baseline_priors()
    provisional = {"token_cdfs": baseline.token_cdfs, "sign_priors": baseline.sign_priors,
                   "run_priors": baseline.run_priors}
    priors = {2: provisional, 3: provisional}
    offsets = {2: 0, 3: 0}
    for kind in (2, 3):
        measured = {}
        for offset in (-768, -512, -256, 0, 256, 512):
            trial = {**offsets, kind: offset}
            paths = write_candidate({k: shift_scale(layers[k], trial[k]) for k in (2, 3)}, priors,
                                    args.work / "calibrate")
            sizes = measure.measure(training, measure.load_models(paths), two_d=kind == 2)
            measured[offset] = measure.per_corpus(training, sizes)
            log(f"  {kind}-D scale offset {offset:+d}: " +
                ", ".join(f"{c} {b3:.3f}/{b2:.3f}" for c, (b3, b2) in measured[offset].items()))
        reference = measured[0]
        cost = {offset: sum(b3 / reference[c][0] + (b2 / reference[c][1] if kind == 2 else 0.0)
                            for c, (b3, b2) in by_corpus.items())
                for offset, by_corpus in measured.items()}
        offsets[kind] = min(cost, key=cost.get)
        log(f"  {kind}-D scale offset chosen: {offsets[kind]:+d}")
    layers = {k: shift_scale(layers[k], offsets[k]) for k in (2, 3)}

    # 4. Priors from the trained networks' decisions.
    paths = write_candidate(layers, priors, args.work / "priors")
    for kind, slab in ((2, 1), (3, 32)):
        walks = [data.walk(i, args.work, records=False, events=True, models=paths, slab=slab, tag="-fit")
                 for i in training]
        if kind == 3:
            # The walks code both roles; the 3-D model's state serves role 1.
            priors[3] = fit_priors([filter_role(w, 1) for w in walks])
        else:
            priors[2] = fit_priors(walks)

    save_parameters(layers, priors)
    for name, data_bytes in make_models.build_files().items():
        path = make_models.MODELS_DIR / f"{name}.qvm"
        path.write_bytes(data_bytes)
        log(f"wrote {path} (embedded at build time: rebuild and reinstall the module)")
    paths = write_candidate(layers, priors, args.work / "final")
    sizes = measure.measure(items, measure.load_models(paths), check=True)
    for item in items:
        s = sizes[item.key]
        tag = "val" if item.validation else "   "
        line = f"  {tag} {item.key:60s} 3-D {s.bits_3d / s.samples:.3f} 2-D {s.bits_2d / s.samples:.3f}"
        if peers:
            line += "".join(f"  {name} {peers[name][item.key] / s.samples:.3f}" for name in ("JPEG-LS", "JPEG-XL e7"))
        print(line)
    report(items, sizes, peers)
    return 0


def filter_role(w: data.Walk, role: int) -> data.Walk:
    """The walk's events of one role, with the tile bounds renumbered."""
    keep = w.events["role"] == role
    starts = np.searchsorted(np.flatnonzero(keep), w.tiles[:, 1])
    tiles = w.tiles.copy()
    tiles[:, 1] = starts
    return data.Walk(None, w.events[keep], tiles)


if __name__ == "__main__":
    sys.exit(main())
