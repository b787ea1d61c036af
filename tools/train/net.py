"""The model's network and head as the codec computes them.

`integer_forward` and `refine` are exact integer copies of the codec (numpy,
int64) and serve to check the fit against what the contexts tool reports.
`QuantisedNet` is the trainable float copy: it computes the same integers in
its forward pass (int8 weights, integer biases, the rounding shifts and the
0..127 clamps) and passes gradients straight through the roundings. With
`exact` off it skips the roundings (float pre-training).
"""
from __future__ import annotations

import numpy as np
import torch

HEAD_SHIFT = 10
# (inputs, outputs, shift) per layer; fixed by the built-in models' table.
SHAPES = {
    2: [(12, 48, 7), (48, 48, 4), (48, 6, 0)],
    3: [(30, 48, 6), (48, 48, 5), (48, 6, 0)],
}
FEATURES = {2: 12, 3: 30}
ACCUMULATOR_BOUND = 1 << 30
LOG2_FRACTION_EIGHTHS = np.array([0, 1, 3, 4, 5, 6, 6, 7], np.int64)


# ----------------------------------------------------------------------------
# Exact integer copies

def log2_eighths(x: np.ndarray) -> np.ndarray:
    x = np.asarray(x, np.int64)
    t = np.floor(np.log2(np.maximum(x, 1))).astype(np.int64)
    # Correct the float log where it lands on the wrong side of a power of 2.
    t = np.where((1 << (t + 1)) <= x, t + 1, t)
    t = np.where((1 << t) > x, t - 1, t)
    f = np.where(t >= 3, x >> np.maximum(t - 3, 0), x << np.maximum(3 - t, 0)) & 7
    return 8 * t + LOG2_FRACTION_EIGHTHS[f]


def log_activity(a: np.ndarray) -> np.ndarray:
    return log2_eighths(a) - 16


def scaled_difference(v, pred, recip) -> np.ndarray:
    d = np.asarray(v, np.int64) - np.asarray(pred, np.int64)
    return np.clip((d * np.asarray(recip, np.int64)) >> 12, -4096, 4096)


def integer_forward(layers: list[dict], features: np.ndarray) -> np.ndarray:
    """features: (n, inputs) int8 values; returns (n, 6) int64 outputs."""
    x = np.asarray(features, np.int64)
    for i, layer in enumerate(layers):
        w = np.asarray(layer["weights"], np.int64)
        acc = x @ w.T + np.asarray(layer["biases"], np.int64)
        if i == len(layers) - 1:
            return acc
        s = layer["shift"]
        if s > 0:
            acc = (acc + (1 << (s - 1))) >> s
        x = np.clip(acc, 0, 127)
    raise AssertionError("no layers")


def refine(outputs: np.ndarray, records: np.ndarray, head_shift: int = HEAD_SHIFT):
    """(mu, s) of refine_prediction for every record."""
    o = np.asarray(outputs, np.int64)
    pred = records["pred"].astype(np.int64)
    activity = records["activity"].astype(np.int64)
    e = scaled_difference(records["w"], pred, records["recip"])
    h = scaled_difference(records["ww"], pred, records["recip"])
    l = scaled_difference(records["www"], pred, records["recip"])
    c = head_shift
    limit = 1 << 40
    total = np.clip(256 * o[:, 0] + o[:, 1] * e + o[:, 2] * h + o[:, 3] * l, -limit, limit)
    mu = np.clip(16 * pred + (((1 << (c + 3)) + activity * total) >> (c + 4)), 0,
                 16 * records["max_symbol"].astype(np.int64))
    g = log2_eighths(np.abs(e) + 256) - 64
    s = log_activity(activity) + (((1 << (c - 1)) + 8 * o[:, 4] + o[:, 5] * g) >> c)
    return mu, s


# ----------------------------------------------------------------------------
# The trainable copy

def ste_round(x: torch.Tensor) -> torch.Tensor:
    """floor(x + 1/2) forwards (halves up, as the codec's shifts round), identity backwards."""
    return x + (torch.floor(x + 0.5) - x).detach()


def ste_clamp(x: torch.Tensor, lo: float, hi: float) -> torch.Tensor:
    """Clamped forwards; backwards the gradient passes where the value is inside,
    and a small share leaks where it is not, so that dead units can come back."""
    y = torch.clamp(x, lo, hi)
    return y + 0.02 * (x - x.detach()) * ((x < lo) | (x > hi)).to(x.dtype)


class QuantisedNet(torch.nn.Module):
    """Weights are held in integer units: the file holds round(w) clamped to
    -128..127, biases round(b). The forward pass uses exactly those."""

    def __init__(self, kind: int, seed: int):
        super().__init__()
        self.kind = kind
        # Whether the forward pass rounds as the codec does.
        self.exact = True
        self.shapes = SHAPES[kind]
        g = torch.Generator().manual_seed(seed)
        self.weights = torch.nn.ParameterList()
        self.biases = torch.nn.ParameterList()
        # The typical magnitude of each layer's weights, in integer units:
        # optimiser steps are taken in proportion to it.
        self.scales = []
        for i, (inputs, outputs, shift) in enumerate(self.shapes):
            last = i == len(self.shapes) - 1
            if last:
                # Started away from zero, so that the rounded weights carry a
                # signal from the first step on.
                scale = 1.5
            else:
                # Inputs of magnitude ~25 (features) or ~35 (hidden units):
                # pre-activations of about 20 +- 20 steps of the shift, so
                # that the units use the 0..127 range from the start.
                typical = 25.0 if i == 0 else 35.0
                scale = 20.0 * (2.0 ** shift) / (typical * np.sqrt(inputs))
            w = torch.randn(outputs, inputs, generator=g) * scale
            self.scales.append(scale)
            self.weights.append(torch.nn.Parameter(w))
            b = torch.zeros(outputs)
            if not last:
                b += (2.0 ** shift) * 20.0  # units start alive
            self.biases.append(torch.nn.Parameter(b))

    def quantised(self):
        """The int8 weights and integer biases as float tensors (STE)."""
        out = []
        for w, b in zip(self.weights, self.biases):
            wq = torch.clamp(w, -128.0, 127.49)
            out.append((ste_round(wq), ste_round(b)) if self.exact else (wq, b))
        return out

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """x: (n, inputs) float features; returns the 6 outputs (n, 6)."""
        layers = self.quantised()
        for i, ((wq, bq), (_, _, shift)) in enumerate(zip(layers, self.shapes)):
            acc = x @ wq.T + bq
            if i == len(layers) - 1:
                return acc
            acc = acc / float(2 ** shift)
            x = ste_clamp(ste_round(acc) if self.exact else acc, 0.0, 127.0)
        raise AssertionError

    @torch.no_grad()
    def enforce_bound(self):
        """Scales down any row whose accumulator could exceed 2^30 (never
        binding in practice for int8 weights, but the file must obey it)."""
        for i, (w, b) in enumerate(zip(self.weights, self.biases)):
            m = 128 if i == 0 else 127
            wq = torch.clamp(torch.floor(w + 0.5), -128, 127)
            bound = m * wq.abs().sum(1) + torch.floor(b + 0.5).abs()
            over = bound > ACCUMULATOR_BOUND - 256
            if over.any():
                factor = (ACCUMULATOR_BOUND - 256) / bound[over]
                w[over] *= factor[:, None]
                b[over] *= factor

    def export(self) -> list[dict]:
        layers = []
        for (w, b), (inputs, outputs, shift) in zip(self.quantised(), self.shapes):
            layers.append({
                "inputs": inputs, "outputs": outputs, "shift": shift,
                "weights": w.detach().round().to(torch.int64).tolist(),
                "biases": b.detach().round().to(torch.int64).tolist(),
            })
        return layers

    @torch.no_grad()
    def load(self, layers: list[dict]):
        for i, layer in enumerate(layers):
            self.weights[i].copy_(torch.tensor(layer["weights"], dtype=torch.float32))
            self.biases[i].copy_(torch.tensor(layer["biases"], dtype=torch.float32))


class Batch:
    """What the head needs of a set of records, as float tensors (exact integers)."""

    def __init__(self, records: np.ndarray, kind: int):
        n = FEATURES[kind]
        pred = records["pred"].astype(np.int64)
        self.features = torch.from_numpy(records["features"][:, :n].astype(np.float32))
        self.pred = torch.from_numpy(pred.astype(np.float32))
        self.activity = torch.from_numpy(records["activity"].astype(np.float32))
        self.x = torch.from_numpy(records["x"].astype(np.float32))
        self.max_symbol = torch.from_numpy(records["max_symbol"].astype(np.float32))
        diffs = [scaled_difference(records[k], pred, records["recip"]) for k in ("w", "ww", "www")]
        self.e, self.h, self.l = (torch.from_numpy(d.astype(np.float32)) for d in diffs)
        self.g = torch.from_numpy((log2_eighths(np.abs(diffs[0]) + 256) - 64).astype(np.float32))
        self.log_activity = torch.from_numpy(log_activity(records["activity"]).astype(np.float32))

    def __len__(self):
        return len(self.x)

    def take(self, index: torch.Tensor) -> "Batch":
        out = Batch.__new__(Batch)
        for key, value in vars(self).items():
            setattr(out, key, value[index])
        return out


def head(o: torch.Tensor, b: Batch, head_shift: int = HEAD_SHIFT):
    """(mu in samples, s in eighths), continuous: the codec's head before its
    final roundings and the clamp of mu to the symbol range."""
    total = 256 * o[:, 0] + o[:, 1] * b.e + o[:, 2] * b.h + o[:, 3] * b.l
    mu = b.pred + b.activity * total / float(2 ** (head_shift + 8))
    s = b.log_activity + (8 * o[:, 4] + o[:, 5] * b.g) / float(2 ** head_shift)
    return mu, s
