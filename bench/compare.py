"""quven against the lossless codecs users pick today, on real volumes.

    python bench/compare.py [PATH ...] [--corpus DIR] [--out FILE] [--codecs NAMES]

Every codec codes every volume of each corpus (quven in 3-D on the whole
volume and in 2-D slice by slice, the peers slice by slice); every output is
decoded and compared with the input, and a codec that is not lossless on a
corpus is reported as a failure there. The DICOM folders of the corpus are
also packed into quven archives, against zstd of each file and JPEG-LS
transcoding (bench/archive.py). Prints a Markdown table per corpus and per
archive folder and writes them to --out, with a scatter of size against
decode speed beside it (the same name, .png).

The corpus is --corpus, else the environment variable QUVEN_CORPUS, else
../shared/data/corpus beside the repository; each PATH (a folder of DICOM
files or a NIfTI file) is benchmarked as a corpus of its own.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import archive
import contenders
import corpus_io
import report

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent


@dataclass(frozen=True)
class Settings:
    # Timings are the best of up to `repeat` passes over a corpus; passes stop
    # repeating once they have taken `budget` seconds in all, so the slow
    # codecs and the big corpora run once.
    repeat: int = 3
    budget: float = 1.0
    # Peak memory, measured in a process per codec and corpus.
    memory: bool = True
    # Slices given to the codecs that run on a subset.
    subset_slices: int = 8


def best_of(run, settings):
    """(best seconds, result of the last run)."""
    best, spent = float("inf"), 0.0
    for _ in range(max(1, settings.repeat)):
        start = time.perf_counter()
        result = run()
        seconds = time.perf_counter() - start
        best, spent = min(best, seconds), spent + seconds
        if spent >= settings.budget:
            break
    return best, result


def codec_input(codec, volume):
    """What the codec is given for `volume`, and the offset to take off again."""
    return contenders.to_unsigned(volume) if codec.unsigned else (volume, 0)


def restores(decoded, offset, volume):
    if decoded.shape != volume.shape:
        return False
    if offset:
        decoded = decoded.astype(np.int32) - offset
    return np.array_equal(decoded, volume)


def round_trip(codec, inputs, threads, settings):
    """(encode seconds, decode seconds, payloads per input, outputs)."""
    encode_s, coded = best_of(lambda: [codec.encode(source, threads) for source, _ in inputs], settings)
    decode_s, decoded = best_of(
        lambda: [codec.decode(payloads, source, threads) for payloads, (source, _) in zip(coded, inputs)], settings
    )
    return encode_s, decode_s, coded, decoded


def measure(codec, volumes, settings):
    """A row for `codec` over `volumes`, or its failure."""
    row = report.CodecRow(codec.name, sum(v.size for v in volumes), sum(v.nbytes for v in volumes), note=codec.note)
    inputs = [codec_input(codec, v) for v in volumes]
    timings = {}
    try:
        # Loads the codec's library, quven's models and thread pool outside the timings.
        tiny = inputs[0][0][:1, :8, :8]
        codec.decode(codec.encode(tiny, None), tiny, None)
        for threads in [1, None] if codec.threaded else [1]:
            encode_s, decode_s, coded, decoded = round_trip(codec, inputs, threads, settings)
            for index, (output, (_, offset), volume) in enumerate(zip(decoded, inputs, volumes)):
                if not restores(output, offset, volume):
                    row.failure = f"not lossless (volume {index + 1} of {len(volumes)})"
                    return row
            timings[threads] = report.Timing(encode_s, decode_s)
            if threads == 1:
                row.coded_bytes = sum(len(p) for payloads in coded for p in payloads)
    except Exception as error:  # a codec refusing an input is a result, not a crash
        row.failure = f"{type(error).__name__}: {error}"
        return row
    row.one_thread = timings[1]
    row.all_threads = timings.get(None)
    return row


def coded_bytes(codec, volumes):
    return sum(len(p) for v in volumes for p in codec.encode(codec_input(codec, v)[0], 1))


def subset(volumes, count):
    """About `count` slices spread evenly over the corpus, kept per volume."""
    total = sum(v.shape[0] for v in volumes)
    chosen = set(np.linspace(0, total - 1, min(count, total)).round().astype(int).tolist())
    out, first = [], 0
    for volume in volumes:
        picks = [i - first for i in sorted(chosen) if first <= i < first + volume.shape[0]]
        if picks:
            out.append(np.ascontiguousarray(volume[picks]))
        first += volume.shape[0]
    return out


def peak_memory(codec, volume):
    """Bytes the resident set grows by in one encode and decode of `volume`,
    in a fresh process; None where that cannot be measured."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "volume.npy"
        np.save(path, volume)
        done = subprocess.run(
            [sys.executable, str(BENCH / "peak_memory.py"), codec.name, str(path)],
            capture_output=True,
            text=True,
            check=False,
        )
    return int(done.stdout) if done.returncode == 0 else None


def measure_corpus(corpus, codecs, settings, progress=None):
    """The rows of `codecs` on `corpus`, without peak memory, and the volume
    each row's peak memory is to be measured on."""
    rows, largest = [], []
    part = subset(corpus.volumes, settings.subset_slices)
    for codec in codecs:
        if progress:
            progress(f"{corpus.name}: {codec.name}")
        volumes = part if codec.subset_of else corpus.volumes
        row = measure(codec, volumes, settings)
        row.subset = bool(codec.subset_of)
        if codec.subset_of and row.failure is None:
            reference = contenders.by_name(codec.subset_of)
            reference_bits = 8 * coded_bytes(reference, volumes) / row.samples
            row.note = (
                f"{codec.note}; {sum(v.shape[0] for v in volumes)} of {corpus.slices} slices, "
                f"where {reference.name} gives {reference_bits:.3f} bits/sample"
            )
        rows.append(row)
        largest.append(max(volumes, key=lambda v: v.size))
    return rows, largest


def add_peak_memory(jobs, workers):
    """Fills in each (codec, row, volume) row's peak memory. The processes run
    side by side once the timings are done: the peak of one does not depend
    on the others."""
    jobs = [(codec, row, volume) for codec, row, volume in jobs if row.failure is None]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        peaks = pool.map(lambda job: peak_memory(job[0], job[2]), jobs)
        for (_, row, _), peak in zip(jobs, peaks):
            row.peak_bytes = peak


def method_lines(settings):
    lines = [
        "bits/sample: coded bits over samples; ratio: raw stored bytes (2 per 16-bit sample) over coded bytes; "
        "MB/s: 10^6 raw bytes per second.",
        "quven's built-in models were fitted to this corpus, so its sizes here are in-sample; its sizes on series "
        "the models never saw are in docs/models.md.",
        f"Times: best of up to {settings.repeat} passes over the corpus (one pass once they have taken "
        f"{settings.budget:g} s). Every output was decoded and compared with the input.",
        f"all: quven's shared thread pool; the peers' numthreads = {contenders.ALL_THREADS}; n/a where the codec "
        "has no thread setting. quven 2-D and the peers code slice by slice.",
        "JPEG-LS, JPEG 2000, JPEG-XL and PNG get signed volumes shifted to unsigned by their minimum (the offset "
        "is not counted); JPEG 2000 and JPEG-XL are told the bits in use, JPEG-LS (imagecodecs) always codes "
        "16-bit samples at 16 bits. zstd -19 codes the samples as stored.",
    ]
    if settings.memory:
        lines.append(
            "peak MiB: growth of the resident set in a fresh process over one encode and decode of the "
            "corpus's largest volume, all threads where the codec has them; n/a where it could not be measured."
        )
    else:
        lines.append("peak MiB: not measured in this run (--no-memory).")
    return lines


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", type=Path, help="more corpora: DICOM folders or NIfTI files")
    parser.add_argument("--corpus", type=Path, default=corpus_io.default_corpus_dir(REPO))
    parser.add_argument("--no-corpus", action="store_true", help="benchmark only the PATHs given")
    parser.add_argument("--out", type=Path, default=BENCH / "results" / "latest.md")
    parser.add_argument("--codecs", help="comma-separated codec names (default: all available)")
    parser.add_argument("--repeat", type=int, default=Settings.repeat)
    parser.add_argument("--budget", type=float, default=Settings.budget, help="seconds before repeats stop")
    parser.add_argument("--subset-slices", type=int, default=Settings.subset_slices)
    parser.add_argument("--no-memory", action="store_true", help="skip the peak memory processes")
    parser.add_argument("--no-archive", action="store_true", help="skip the DICOM archive tables")
    return parser.parse_args(argv)


def select(names):
    if not names:
        return contenders.available()
    return [contenders.by_name(name.strip()) for name in names.split(",")]


def main(argv=None):
    args = parse_args(argv)
    settings = Settings(args.repeat, args.budget, not args.no_memory, args.subset_slices)
    codecs = select(args.codecs)
    corpora = [] if args.no_corpus else corpus_io.default_corpora(args.corpus)
    corpora += [corpus_io.load(path) for path in args.paths]
    corpora = [c for c in corpora if c.volumes]
    folders = [] if args.no_corpus or args.no_archive else archive.default_folders(args.corpus)
    if not corpora and not folders:
        print(f"no volumes found (corpus {args.corpus}, paths {args.paths})", file=sys.stderr)
        return 1

    def progress(text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)

    results, jobs = [], []
    for corpus in corpora:
        rows, largest = measure_corpus(corpus, codecs, settings, progress)
        results.append((corpus, rows))
        jobs += zip(codecs, rows, largest)
    if settings.memory:
        progress("peak memory")
        add_peak_memory(jobs, max(1, contenders.ALL_THREADS // 2))
    timer = lambda run: best_of(run, settings)  # noqa: E731
    archives = [archive.measure_folder(name, archive.read_folder(path), timer, progress) for name, path in folders]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    plot_path = args.out.with_suffix(".png")
    try:
        report.plot(results, plot_path, [archive.plot_panel(result) for result in archives])
        plot_name = plot_path.name
    except ImportError:
        progress("matplotlib is not installed: no plot")
        plot_name = None
    sections = [report.codec_section(corpus, rows) for corpus, rows in results]
    sections += [archive.section(result) for result in archives]
    lines = method_lines(settings) + (archive.method_lines() if archives else [])
    text = report.markdown(sections, lines, plot_name)
    args.out.write_text(text)
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
