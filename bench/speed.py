"""quven's coding speed against CharLS JPEG-LS on one thread, on corpus series.

    python bench/speed.py [--module DIR ...] [--rounds N] [SERIES ...]

SERIES are corpus folders (default: a CT and an MR series of each kind, and
"ct-stack", the three multi-slice CT series of the corpus stacked into one
volume of 144 slices, long enough for five tiles). Every --module DIR is a
folder holding a built `quven` package (its __init__.py and the extension),
measured in a process of its own, so that builds can be compared in one run;
without --module the installed quven is measured. Each figure is the best of
three passes per round, over --rounds rounds that visit the modules in turn.
Prints a Markdown table: MB/s (10^6 raw bytes per second) of encode and decode
on one thread and with quven's default threads, and the ratio of the latter
to JPEG-LS on one thread.
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
DEFAULT_SERIES = ("ct/philips_chest_5mm", "ct/philips_abdomen_1mm", "mr/uih_t1_3d_1mm", "mr/ge_mprage", "ct-stack")
STACK = ("ct/philips_chest_5mm", "ct/philips_abdomen_1mm", "ct/siemens_thorax_8mm")


def volume(corpus, name):
    import corpus_io

    def largest(folder):
        return max(corpus_io.load(corpus / folder, folder).volumes, key=lambda v: v.size)

    if name == "ct-stack":
        return np.concatenate([largest(folder).astype(np.int16) for folder in STACK])
    return largest(name)


def best(run, passes=3):
    seconds, result = float("inf"), None
    for _ in range(passes):
        start = time.perf_counter()
        result = run()
        seconds = min(seconds, time.perf_counter() - start)
    return seconds, result


def measure(corpus, names):
    """{series: {"1"|"all"|"jpegls": [encode MB/s, decode MB/s]}} for the quven on sys.path."""
    import imagecodecs
    import quven

    out = {}
    for name in names:
        samples = volume(corpus, name)
        mb = samples.nbytes / 1e6
        row = {}
        for key, threads in (("1", 1), ("all", None)):
            encode_s, container = best(lambda: quven.encode(samples, threads=threads))
            decode_s, decoded = best(lambda: quven.decode(container, threads=threads))
            if not np.array_equal(decoded, samples):
                raise SystemExit(f"{name}: quven is not lossless")
            row[key] = [mb / encode_s, mb / decode_s]
        unsigned = (samples.astype(np.int32) - samples.min()).astype(np.uint16)
        encode_s, coded = best(lambda: [imagecodecs.jpegls_encode(s) for s in unsigned])
        decode_s, _ = best(lambda: [imagecodecs.jpegls_decode(c) for c in coded])
        row["jpegls"] = [mb / encode_s, mb / decode_s]
        out[name] = row
    return out


def run_module(module, corpus, names):
    """measure() in a fresh process that imports quven from `module`."""
    code = (f"import sys, json; sys.path[:0] = [{str(module)!r}, {str(BENCH)!r}]; import speed; "
            f"from pathlib import Path; print(json.dumps(speed.measure(Path({str(corpus)!r}), {list(names)!r})))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    sys.path.insert(0, str(BENCH))
    import corpus_io

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("series", nargs="*", default=DEFAULT_SERIES)
    parser.add_argument("--module", action="append", type=Path, default=[])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--corpus", type=Path, default=corpus_io.default_corpus_dir(REPO))
    args = parser.parse_args()

    modules = args.module or [None]
    results = {}
    for _ in range(args.rounds):
        for module in modules:
            got = run_module(module, args.corpus, args.series) if module else measure(args.corpus, args.series)
            for name, row in got.items():
                kept = results.setdefault((str(module), name), row)
                for key, (encode, decode) in row.items():
                    kept[key] = [max(kept[key][0], encode), max(kept[key][1], decode)]

    print("| series | build | 1 thread enc / dec | default threads enc / dec | JPEG-LS 1 thread enc / dec "
          "| default threads / JPEG-LS |")
    print("|---|---|---|---|---|---|")
    for name in args.series:
        for module in modules:
            row = results[(str(module), name)]
            one, every, peer = row["1"], row["all"], row["jpegls"]
            build = f"{module.parent.name}/{module.name}" if module else "installed"
            print(f"| {name} | {build} | {one[0]:.1f} / {one[1]:.1f} | {every[0]:.1f} / {every[1]:.1f} "
                  f"| {peer[0]:.1f} / {peer[1]:.1f} | {every[0] / peer[0]:.2f} / {every[1] / peer[1]:.2f} |")


if __name__ == "__main__":
    main()
