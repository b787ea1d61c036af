"""The benchmark's Markdown report and its scatter plot."""

import datetime
import os
import platform
from dataclasses import dataclass, field

import numpy as np

MB = 1e6
MIB = 1 << 20


@dataclass
class Timing:
    """Best seconds of a pass over a corpus."""

    encode: float = 0.0
    decode: float = 0.0


@dataclass
class CodecRow:
    """One volume codec on one corpus."""

    codec: str
    samples: int
    raw_bytes: int
    coded_bytes: int = 0
    one_thread: Timing = field(default_factory=Timing)
    all_threads: Timing | None = None
    peak_bytes: int | None = None
    note: str = ""
    failure: str | None = None
    # Whether the codec ran on a subset of the corpus's slices.
    subset: bool = False

    @property
    def bits_per_sample(self):
        return 8 * self.coded_bytes / self.samples

    @property
    def ratio(self):
        return self.raw_bytes / self.coded_bytes

    def speed(self, seconds):
        return self.raw_bytes / seconds / MB if seconds > 0 else float("inf")


@dataclass
class Section:
    """One table of the report: a heading, lines above the table, the table.

    Volume codecs give one section per corpus; other kinds of benchmark (the
    DICOM archive against zstd of each file) add sections with columns of
    their own."""

    title: str
    lines: list[str]
    header: list[str]
    rows: list[list[str]]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_line():
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return (
        f"{cpu_model()}, {os.cpu_count()} cores, {platform.system()} {platform.release()} "
        f"(load average {load:.1f} at the end of the run)"
    )


def library_line():
    """Versions of everything measured, for comparing runs."""
    import quven

    parts = [f"quven {quven.__version__}", f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    try:
        import imagecodecs
    except ImportError:
        return ", ".join(parts + ["imagecodecs not installed"])
    wanted = ("charls", "openjpeg", "libjxl", "libpng", "zstd")
    libraries = [item for item in imagecodecs.version().split(", ") if item.split("-", 1)[0] in wanted]
    return ", ".join(parts + [f"imagecodecs {imagecodecs.__version__} ({', '.join(libraries)})"])


def _speed(row, seconds):
    return f"{row.speed(seconds):.1f}"


def codec_table_row(row):
    if row.failure is not None:
        return [row.codec, f"**failed**: {row.failure}"] + ["—"] * 6 + [row.note]
    threaded = row.all_threads
    return [
        row.codec,
        f"{row.bits_per_sample:.3f}",
        f"{row.ratio:.3f}",
        _speed(row, row.one_thread.encode),
        _speed(row, row.one_thread.decode),
        _speed(row, threaded.encode) if threaded else "n/a",
        _speed(row, threaded.decode) if threaded else "n/a",
        f"{row.peak_bytes / MIB:.1f}" if row.peak_bytes is not None else "n/a",
        row.note,
    ]


CODEC_HEADER = [
    "codec",
    "bits/sample",
    "ratio",
    "enc MB/s 1 thr",
    "dec MB/s 1 thr",
    "enc MB/s all",
    "dec MB/s all",
    "peak MiB",
    "notes",
]


def count(n, noun):
    return f"{n} {noun}" + ("" if n == 1 else "s")


def codec_section(corpus, rows):
    dtypes = ", ".join(sorted({v.dtype.name for v in corpus.volumes}))
    volumes, slices = count(len(corpus.volumes), "volume"), count(corpus.slices, "slice")
    lines = [
        f"{volumes}, {slices}, {corpus.samples / 1e6:.2f} M samples ({dtypes}), {corpus.raw_bytes / MB:.1f} MB raw."
    ]
    if corpus.skipped:
        lines.append(f"Skipped {len(corpus.skipped)} files: {'; '.join(corpus.skipped_summary())}.")
    return Section(corpus.name, lines, CODEC_HEADER, [codec_table_row(r) for r in rows])


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def markdown(sections, method_lines, plot_name=None, when=None):
    when = when or datetime.datetime.now().astimezone()
    out = [
        "# quven against the standard lossless codecs",
        "",
        f"Run {when:%Y-%m-%d %H:%M %Z} on {machine_line()}.",
        "",
        library_line() + ".",
        "",
    ]
    out += [f"- {line}" for line in method_lines]
    for section in sections:
        out += ["", f"## {section.title}", ""]
        out += section.lines
        out += ["", markdown_table(section.header, section.rows)]
    if plot_name:
        out += ["", f"![bits per sample against decode speed]({plot_name})"]
    return "\n".join(out) + "\n"


MARKERS = "os^vDP*Xph<>"


def _speed_axis(axis, label):
    from matplotlib import ticker

    axis.set_xscale("log")
    axis.xaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
    axis.xaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: f"{value:g}"))
    axis.xaxis.set_minor_formatter(ticker.NullFormatter())
    axis.set_xlabel(label)
    axis.grid(True, which="both", alpha=0.3)


def plot(results, path, archives=()):
    """Bits per sample against decode MB/s, one panel per corpus: filled
    markers on one thread, hollow ones with all threads, joined by a line.
    Then one panel per DICOM archive folder: output size against unpack MB/s,
    from (title, [(method, output as % of input, unpack MB/s)])."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(row.codec for _, rows in results for row in rows))
    names += list(dict.fromkeys(method for _, points in archives for method, _, _ in points))
    labels = {row.codec: row.codec + (" (subset)" if row.subset else "") for _, rows in results for row in rows}
    labels |= {method: method for _, points in archives for method, _, _ in points}
    styles = {name: (MARKERS[i % len(MARKERS)], f"C{i % 10}") for i, name in enumerate(names)}
    panels = len(results) + len(archives)
    columns = min(2, panels)
    panel_rows = -(-panels // columns)
    figure, axes = plt.subplots(
        panel_rows, columns, figsize=(6.5 * columns, 4.2 * panel_rows + 1), squeeze=False, layout="constrained"
    )
    for axis in axes.flat[panels:]:
        axis.set_visible(False)
    for axis, (corpus, rows) in zip(axes.flat, results):
        for row in rows:
            if row.failure is not None:
                continue
            marker, colour = styles[row.codec]
            bits = row.bits_per_sample
            one = row.speed(row.one_thread.decode)
            axis.plot([one], [bits], marker=marker, color=colour, linestyle="none", markersize=8)
            if row.all_threads is not None:
                many = row.speed(row.all_threads.decode)
                axis.plot([one, many], [bits, bits], color=colour, linewidth=0.8)
                axis.plot([many], [bits], marker=marker, color=colour, markerfacecolor="none", markersize=8)
        _speed_axis(axis, "decode MB/s (log scale)")
        axis.set_title(f"{corpus.name} ({corpus.raw_bytes / MB:.1f} MB)")
        axis.set_ylabel("bits per sample")
    for axis, (title, points) in zip(axes.flat[len(results) :], archives):
        for method, size, speed in points:
            marker, colour = styles[method]
            axis.plot([speed], [size], marker=marker, color=colour, linestyle="none", markersize=8)
        _speed_axis(axis, "unpack MB/s of input (log scale)")
        axis.set_title(title)
        axis.set_ylabel("output, % of input")
    handles = [
        plt.Line2D([], [], marker=styles[n][0], color=styles[n][1], linestyle="none", markersize=8) for n in names
    ]
    handles.append(plt.Line2D([], [], marker="o", color="grey", markerfacecolor="none", linestyle="none"))
    figure.legend(
        handles,
        [labels[n] for n in names] + ["hollow: all threads"],
        loc="outside lower center",
        ncol=min(len(handles), 5),
    )
    figure.savefig(path, dpi=110)
    plt.close(figure)
