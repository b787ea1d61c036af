"""Writes the two built-in model files from their parameters.

    python3 tools/make_models.py               # write src/quven/codec/models/*.qvm from tools/models/*.json
    python3 tools/make_models.py --check       # verify the committed files are reproduced
    python3 tools/make_models.py --baseline    # write the baseline instead
    python3 tools/make_models.py --out DIR     # write into DIR instead

The trained parameters (layers' weights and biases, priors) are data in
tools/models/NAME.json, written by tools/train/train.py; names, kinds, head
shifts and layer shapes are fixed here and checked against the data.

The baseline is a fixed predictor (zero hidden weights; the output biases
alone make the head move the 2-D prediction halfway from the sample above
towards the left one, and give the 3-D prediction a small left correction)
and token priors from a discretised two-sided geometric distribution whose
spread follows each coding context's scale.
"""
from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import qvm  # noqa: E402

MODELS_DIR = pathlib.Path(__file__).resolve().parent.parent / "src" / "quven" / "codec" / "models"
PARAMETERS_DIR = pathlib.Path(__file__).resolve().parent / "models"

# name, kind, head shift, file size, (inputs, outputs, shift) per layer
SHAPES = {
    "qv1-2d-h48x48": (2, 10, 4401, [(12, 48, 7), (48, 48, 4), (48, 6, 0)]),
    "qv1-3d-h48x48": (3, 10, 5265, [(30, 48, 6), (48, 48, 5), (48, 6, 0)]),
}

# Output biases of the baseline head, per kind: o0 (offset), o1/o2/o3 (weights of the
# left neighbours' scaled differences, 256 = the whole difference), o4 (scale offset),
# o5 (scale growth with the left difference).
BASELINE_HEAD = {2: [0, 128, 0, 0, 0, 128], 3: [0, 32, 0, 0, 0, 128]}


def baseline_layers(kind: int, shapes) -> list[qvm.Layer]:
    layers = []
    for i, (inputs, outputs, shift) in enumerate(shapes):
        last = i == len(shapes) - 1
        layers.append(qvm.Layer(
            inputs=inputs, outputs=outputs, shift=shift, activation=0 if last else 1,
            weights=[[0] * inputs for _ in range(outputs)],
            biases=list(BASELINE_HEAD[kind]) if last else [0] * outputs))
    return layers


def geometric_token_cdf(mean_level: float, shift: int) -> list[int]:
    """Cumulative token table (total 32768) for residual magnitudes h with a
    two-sided geometric distribution of mean |h| = mean_level, coded as the
    level l = h >> shift (tokens 0..13 = l, 14 for 14..29, 15 for 30 and more)."""
    theta = _theta_for_mean(mean_level)
    def p_h(h: int) -> float:  # probability of |residual| = h
        base = (1 - theta) / (1 + theta)
        return base if h == 0 else 2 * base * theta ** h
    def p_level(l: int) -> float:
        lo, hi = l << shift, (l + 1) << shift
        if shift == 0:
            return p_h(l)
        # sum of p_h over [lo, hi): a geometric series
        first = p_h(max(lo, 1)) if lo > 0 else p_h(0) + p_h(1) * (1 - theta ** (hi - 1)) / (1 - theta)
        return first if lo == 0 else first * (1 - theta ** (hi - lo)) / (1 - theta)
    tokens = [p_level(l) for l in range(14)]
    tokens.append(sum(p_level(l) for l in range(14, 30)))
    tokens.append(max(0.0, 1.0 - sum(tokens)))
    cdf, total = [], 0.0
    for p in tokens:
        cdf.append(min(32768, round(32768 * total)))
        total += p
    return cdf


def _theta_for_mean(mean: float) -> float:
    # E|d| = 2 theta / (1 - theta^2) for the two-sided geometric distribution.
    mean = max(mean, 1e-3)
    return (math.sqrt(1 + mean * mean) - 1) / mean


def baseline_priors() -> qvm.Priors:
    tables = []
    for context in range(qvm.TOKEN_TABLES):
        if context < 16:
            # scale s in eighths of log2 of the expected magnitude; context = (s + 16) >> 1
            s = 2 * context - 16 + 0.5
            tables.append(geometric_token_cdf(2 ** (s / 8), 0))
        else:
            # s = 8q + r with shift q - 1 raw low bits; the context is 16 + (r >> 1)
            r = 2 * (context - 16) + 0.5
            shift = 4
            tables.append(geometric_token_cdf(2 ** (shift + 1 + r / 8), shift))
    # Run decisions code 0 for a hit; entries 0 and 1 serve the first slice of a
    # tile (after a miss, after a hit), 2 and 3 the later slices.
    return qvm.Priors(token_cdfs=tables, sign_priors=[16384] * qvm.SIGN_PRIORS,
                      run_priors=[24576, 30720, 24576, 30720])


def layers_from_data(layers: list[dict], shapes) -> list[qvm.Layer]:
    if [(l["inputs"], l["outputs"], l["shift"]) for l in layers] != list(shapes):
        raise SystemExit("layer shapes differ from the built-in table")
    return [qvm.Layer(inputs=l["inputs"], outputs=l["outputs"], shift=l["shift"],
                      activation=0 if i == len(layers) - 1 else 1,
                      weights=[[int(w) for w in row] for row in l["weights"]],
                      biases=[int(b) for b in l["biases"]])
            for i, l in enumerate(layers)]


def priors_from_data(priors: dict) -> qvm.Priors:
    return qvm.Priors(token_cdfs=[[int(v) for v in t] for t in priors["token_cdfs"]],
                      sign_priors=[int(v) for v in priors["sign_priors"]],
                      run_priors=[int(v) for v in priors["run_priors"]])


def model_file(name: str, layers: list[qvm.Layer], priors: qvm.Priors) -> bytes:
    """The checked bytes of built-in model `name` with these parameters."""
    kind, head_shift, size, _ = SHAPES[name]
    model = qvm.Model(kind=kind, head_shift=head_shift, name=name, layers=layers, priors=priors)
    qvm.check_model(model)
    data = qvm.encode_model(model)
    if len(data) != size:
        raise SystemExit(f"{name}: {len(data)} bytes, expected {size}")
    return data


def file_from_parameters(name: str, parameters: dict) -> bytes:
    """Model file `name` from parameters as stored in tools/models/NAME.json."""
    return model_file(name, layers_from_data(parameters["layers"], SHAPES[name][3]),
                      priors_from_data(parameters["priors"]))


def build_files(baseline: bool = False) -> dict[str, bytes]:
    files = {}
    for name, (kind, _, _, shapes) in SHAPES.items():
        if baseline:
            files[name] = model_file(name, baseline_layers(kind, shapes), baseline_priors())
        else:
            parameters = json.loads((PARAMETERS_DIR / f"{name}.json").read_text())
            files[name] = file_from_parameters(name, parameters)
    return files


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed files")
    parser.add_argument("--baseline", action="store_true", help="the baseline parameters instead of tools/models")
    parser.add_argument("--out", type=pathlib.Path, default=MODELS_DIR, help="folder to write or check")
    args = parser.parse_args()
    for name, data in build_files(args.baseline).items():
        path = args.out / f"{name}.qvm"
        if args.check:
            if not path.exists() or path.read_bytes() != data:
                raise SystemExit(f"{path} differs from what the generator writes")
        else:
            args.out.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            print(f"wrote {path} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
