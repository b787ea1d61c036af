"""Writer and checker for model files ("QVM1").

A model file is: magic "QVM1", kind (2 or 3), head shift (1..30), two zero flag
bytes, name length and UTF-8 name, the network section, then 392 little-endian
uint16 priors (20 token tables of 16, 68 sign priors, 4 run priors).

The network section is a layer count followed by, per layer: inputs and
outputs (uint16), shift and activation (uint8), int8 weights output-major,
int32 biases.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field

TOKEN_TABLES, TOKENS, SIGN_PRIORS, RUN_PRIORS = 20, 16, 68, 4
ACCUMULATOR_BOUND = 1 << 30


@dataclass
class Layer:
    inputs: int
    outputs: int
    shift: int
    activation: int  # 1 = ReLU (hidden layers), 0 = none (last layer)
    weights: list[list[int]]  # outputs rows of inputs int8 weights
    biases: list[int]  # outputs int32 biases


@dataclass
class Priors:
    token_cdfs: list[list[int]] = field(default_factory=lambda: [[2048 * j for j in range(TOKENS)] for _ in range(TOKEN_TABLES)])
    sign_priors: list[int] = field(default_factory=lambda: [16384] * SIGN_PRIORS)
    run_priors: list[int] = field(default_factory=lambda: [16384] * RUN_PRIORS)


@dataclass
class Model:
    kind: int  # 2 or 3
    head_shift: int
    name: str
    layers: list[Layer]
    priors: Priors


def encode_network(layers: list[Layer]) -> bytes:
    out = bytearray([len(layers)])
    for layer in layers:
        out += struct.pack("<HHBB", layer.inputs, layer.outputs, layer.shift, layer.activation)
        for row in layer.weights:
            out += struct.pack(f"<{layer.inputs}b", *row)
        out += struct.pack(f"<{layer.outputs}i", *layer.biases)
    return bytes(out)


def encode_model(model: Model) -> bytes:
    name = model.name.encode("utf-8")
    out = bytearray(b"QVM1")
    out += bytes([model.kind, model.head_shift, 0, 0, len(name)]) + name
    out += encode_network(model.layers)
    for table in model.priors.token_cdfs:
        out += struct.pack(f"<{TOKENS}H", *table)
    out += struct.pack(f"<{SIGN_PRIORS}H", *model.priors.sign_priors)
    out += struct.pack(f"<{RUN_PRIORS}H", *model.priors.run_priors)
    return bytes(out)


def check_model(model: Model) -> None:
    """Raises ValueError unless the model satisfies every rule the reader checks."""
    if model.kind not in (2, 3):
        raise ValueError("unknown model kind")
    if not 1 <= model.head_shift <= 30:
        raise ValueError("head shift out of range")
    if len(model.name.encode("utf-8")) > 64:
        raise ValueError("invalid model name")
    layers = model.layers
    if not 1 <= len(layers) <= 8:
        raise ValueError("layer count")
    for i, layer in enumerate(layers):
        if not (1 <= layer.inputs <= 256 and 1 <= layer.outputs <= 256):
            raise ValueError(f"layer {i}: width")
        if i > 0 and layer.inputs != layers[i - 1].outputs:
            raise ValueError(f"layer {i}: chain")
        if len(layer.weights) != layer.outputs or any(len(r) != layer.inputs for r in layer.weights):
            raise ValueError(f"layer {i}: weight shape")
        if len(layer.biases) != layer.outputs:
            raise ValueError(f"layer {i}: bias count")
        if layer.activation != (0 if i == len(layers) - 1 else 1):
            raise ValueError(f"layer {i}: activation")
        if not 0 <= layer.shift <= 24:
            raise ValueError(f"layer {i}: shift")
        m = 128 if i == 0 else 127
        for row, bias in zip(layer.weights, layer.biases):
            if any(not -128 <= w <= 127 for w in row) or not -(1 << 31) <= bias < (1 << 31):
                raise ValueError(f"layer {i}: value range")
            if m * sum(abs(w) for w in row) + abs(bias) > ACCUMULATOR_BOUND:
                raise ValueError(f"layer {i}: accumulator could exceed 2^30")
    if layers[0].inputs != (30 if model.kind == 3 else 12) or layers[-1].outputs != 6:
        raise ValueError("network shape does not match the model kind")
    priors = model.priors
    if len(priors.token_cdfs) != TOKEN_TABLES or any(len(t) != TOKENS for t in priors.token_cdfs):
        raise ValueError("token table shape")
    for table in priors.token_cdfs:
        if table[0] != 0 or any(b < a for a, b in zip(table, table[1:])) or table[-1] > 32768:
            raise ValueError("token priors are not a cumulative distribution")
    binary = priors.sign_priors + priors.run_priors
    if len(priors.sign_priors) != SIGN_PRIORS or len(priors.run_priors) != RUN_PRIORS:
        raise ValueError("binary prior count")
    if any(not 1 <= p <= 32767 for p in binary):
        raise ValueError("binary priors out of range")
