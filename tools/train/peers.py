"""Bits per volume of the peers the goal is set against (JPEG-LS, JPEG-XL e7),
coded as bench/compare.py codes them, for train.py --peers.

    python tools/train/peers.py OUT.json
"""
from __future__ import annotations

import json
import sys

import data
import contenders  # bench/, on the path through data

PEERS = ("JPEG-LS", "JPEG-XL e7")


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise SystemExit(__doc__)
    items = data.load_corpus()
    out = {}
    for name in PEERS:
        codec = contenders.by_name(name)
        for item in items:
            volume = contenders.to_unsigned(item.volume)[0] if codec.unsigned else item.volume
            out.setdefault(name, {})[item.key] = 8 * sum(len(p) for p in codec.encode(volume, 1))
    with open(argv[0], "w") as f:
        json.dump(out, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
