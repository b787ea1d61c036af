"""The benchmark's code on tiny inputs, so that it keeps working (the full
run on the corpus is bench/compare.py, outside the test suite)."""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import dicom_file

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

import archive  # noqa: E402
import compare  # noqa: E402
import contenders  # noqa: E402
import corpus_io  # noqa: E402
import report  # noqa: E402

FAST = compare.Settings(repeat=1, budget=0.0, memory=False, subset_slices=2)
PEERS = ["JPEG-LS", "JPEG 2000", "JPEG-XL e7", "JPEG-XL e9", "PNG", "zstd -19"]


def synthetic(dtype, low, high, seed=0):
    """3 slices of 32 x 32: a smooth ramp with noise, values in [low, high]."""
    rng = np.random.default_rng(seed)
    z, y, x = np.meshgrid(np.arange(3), np.arange(32), np.arange(32), indexing="ij")
    values = low + (high - low) * (x + y + 4 * z) / (31 + 31 + 8) + rng.normal(0, 3, size=z.shape)
    return np.clip(np.rint(values), low, high).astype(dtype)


def test_every_available_codec_is_measured():
    names = [codec.name for codec in contenders.available()]
    assert names[:2] == ["quven 3-D", "quven 2-D"]
    if importlib.util.find_spec("imagecodecs") is not None:
        assert names[2:] == PEERS
    else:
        assert names == ["quven 3-D", "quven 2-D"]


@pytest.mark.parametrize(
    "dtype, low, high",
    [(np.uint16, 0, 4095), (np.int16, -1024, 3000), (np.uint8, 0, 255), (np.int8, -100, 100)],
)
def test_every_codec_round_trips(dtype, low, high):
    corpus = corpus_io.Corpus("synthetic", [synthetic(dtype, low, high), synthetic(dtype, low, high, seed=1)[:1]])
    rows, largest = compare.measure_corpus(corpus, contenders.available(), FAST)
    assert [r.codec for r in rows] == [c.name for c in contenders.available()]
    for row, codec in zip(rows, contenders.available()):
        assert row.failure is None, (row.codec, row.failure)
        assert 0 < row.bits_per_sample < 8 * np.dtype(dtype).itemsize + 8
        assert row.one_thread.encode > 0 and row.one_thread.decode > 0
        assert (row.all_threads is not None) == codec.threaded
        assert row.samples == (2 if codec.subset_of else 4) * 32 * 32
    assert all(volume.ndim == 3 for volume in largest)


def lossy(codec):
    """`codec` with one sample of its output changed."""

    def decode(payloads, like, threads):
        out = codec.decode(payloads, like, threads).copy()
        out.flat[5] ^= 1
        return out

    return contenders.Codec("lossy", codec.encode, decode, threaded=False, unsigned=False)


def refusing(volume, threads):
    raise ValueError("no such samples")


def test_failures_are_reported_instead_of_figures():
    volume = synthetic(np.uint16, 0, 1000)
    broken = [lossy(contenders.QUVEN[0]), contenders.Codec("refusing", refusing, None, False, False)]
    rows, _ = compare.measure_corpus(corpus_io.Corpus("synthetic", [volume, volume]), broken, FAST)
    assert rows[0].failure == "not lossless (volume 1 of 2)"
    assert rows[1].failure == "ValueError: no such samples"
    table = report.codec_section(corpus_io.Corpus("synthetic", [volume]), rows).rows
    assert table[0][1] == "**failed**: not lossless (volume 1 of 2)"
    assert set(table[0][2:8]) == {"—"}


def test_to_unsigned_is_exact():
    volume = np.array([[[-32768, 0, 32767]]], dtype=np.int16)
    unsigned, offset = contenders.to_unsigned(volume)
    assert unsigned.dtype == np.uint16 and offset == 32768
    assert np.array_equal(unsigned.astype(np.int32) - offset, volume)
    same, offset = contenders.to_unsigned(np.array([[[0, 65535]]], dtype=np.uint16))
    assert offset == 0 and same.dtype == np.uint16


def test_subset_spreads_over_the_volumes():
    volumes = [np.zeros((5, 2, 2), np.uint16) + i for i in range(3)]
    picked = compare.subset(volumes, 4)
    assert sum(v.shape[0] for v in picked) == 4
    assert [int(v[0, 0, 0]) for v in picked] == [0, 1, 2]
    assert sum(v.shape[0] for v in compare.subset(volumes, 100)) == 15


def test_peak_memory_in_a_process_of_its_own():
    peak = compare.peak_memory(contenders.QUVEN[0], synthetic(np.uint16, 0, 4095))
    assert peak is None or peak >= 0


def test_markdown_and_plot(tmp_path):
    corpus = corpus_io.Corpus("synthetic", [synthetic(np.uint16, 0, 4095)])
    rows, _ = compare.measure_corpus(corpus, contenders.QUVEN, FAST)
    text = report.markdown([report.codec_section(corpus, rows)], compare.method_lines(FAST), "latest.png")
    assert "## synthetic" in text and "| quven 3-D | " in text and "cores" in text
    assert text.count("\n| ") == 1 + len(rows)
    pytest.importorskip("matplotlib")
    report.plot([(corpus, rows)], tmp_path / "plot.png")
    assert (tmp_path / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_cli_writes_table_and_plot(tmp_path, capsys):
    pytest.importorskip("nibabel")
    import nibabel

    path = tmp_path / "tiny.nii.gz"
    nibabel.save(nibabel.Nifti1Image(synthetic(np.int16, -500, 500).T.astype(np.int32), np.eye(4)), path)
    out = tmp_path / "out.md"
    argv = [str(path), "--no-corpus", "--no-memory", "--repeat", "1", "--out", str(out), "--codecs", "quven 3-D"]
    assert compare.main(argv) == 0
    assert out.read_text() == capsys.readouterr().out
    assert "| quven 3-D | " in out.read_text()


def dicom_slice(folder, name, series, position, instance, syntax=None):
    pixels = dicom_file(position, series, instance, rows=4, columns=6, fill=position * 10 - 100, syntax=syntax)
    (folder / name).write_bytes(pixels)


def test_dicom_folder_is_grouped_by_series_and_ordered_by_position(tmp_path):
    pytest.importorskip("pydicom")
    from pydicom.uid import JPEGLSLossless

    for name, position, instance in [("a.dcm", 3, 1), ("b.dcm", 1, 3), ("c.dcm", 2, 2)]:
        dicom_slice(tmp_path, name, "1.2.3", position, instance)
    dicom_slice(tmp_path, "d.dcm", "1.2.4", 7, 1)
    dicom_slice(tmp_path, "e.dcm", "1.2.4", 8, 2, syntax=JPEGLSLossless)
    (tmp_path / "notes.txt").write_text("not an image")
    corpus = corpus_io.load(tmp_path)
    shapes = sorted((v.shape, v.dtype.name, v[:, 0, 0].tolist()) for v in corpus.volumes)
    assert shapes == [((1, 4, 6), "int16", [-30]), ((3, 4, 6), "int16", [-90, -80, -70])]
    assert sorted(reason for _, reason in corpus.skipped) == ["compressed pixel data", "no integer pixel data"]


def edited_slice(folder, name, position, instance, **changes):
    """A slice of series 1.2.3 with attributes changed (None deletes one)."""
    import io

    import pydicom

    dataset = pydicom.dcmread(io.BytesIO(dicom_file(position, "1.2.3", instance, rows=4, columns=6, fill=instance)))
    for keyword, value in changes.items():
        if value is None:
            delattr(dataset, keyword)
        else:
            setattr(dataset, keyword, value)
    dataset.save_as(folder / name, enforce_file_format=True)


def test_dicom_folder_is_stacked_as_the_archive_stacks_it(tmp_path):
    pytest.importorskip("pydicom")
    # Cosines equal to three decimals share a stack; a slice without a
    # position sorts first; equal positions go by instance number.
    edited_slice(tmp_path, "a.dcm", 1, 5, ImageOrientationPatient=[0.99996, 0, 0, 0, 1, 0])
    edited_slice(tmp_path, "b.dcm", 2, 4)
    edited_slice(tmp_path, "c.dcm", 2, 3)
    edited_slice(tmp_path, "d.dcm", 9, 2, ImagePositionPatient=None)
    # Another bits stored, and cosines that differ in the third decimal: stacks of their own.
    edited_slice(tmp_path, "e.dcm", 1, 6, BitsStored=12, HighBit=11)
    edited_slice(tmp_path, "f.dcm", 1, 7, ImageOrientationPatient=[0.9994, 0.0006, 0, 0, 1, 0])
    corpus = corpus_io.load(tmp_path)
    stacks = sorted((v[:, 0, 0].tolist(), source) for v, source in zip(corpus.volumes, corpus.sources))
    assert stacks == [([2, 5, 3, 4], "d.dcm"), ([6], "e.dcm"), ([7], "f.dcm")]


@pytest.mark.parametrize(
    "values, dtype",
    [([-1207, 3382], np.int16), ([0, 65535], np.uint16), ([0.0, 2.0], np.uint16)],
)
def test_samples_narrowed_to_16_bits(values, dtype):
    out = corpus_io.as_samples(np.array(values, dtype=np.int32 if isinstance(values[0], int) else np.float32))
    assert out.dtype == dtype and out.tolist() == values


@pytest.mark.parametrize(
    "values, reason",
    [([-1, 65535], "values -1..65535 fit neither uint16 nor int16"), ([0.5], "non-integer samples")],
)
def test_samples_that_do_not_fit_are_skipped(values, reason):
    with pytest.raises(corpus_io.Skip, match=reason):
        corpus_io.as_samples(np.array(values, dtype=np.int32 if isinstance(values[0], int) else np.float32))


def dicom_folder(folder):
    """Three slices of one series, an encapsulated file and a text file."""
    from pydicom.uid import JPEGLSLossless

    folder.mkdir(parents=True, exist_ok=True)
    for name, position, instance in [("a.dcm", 3, 1), ("b.dcm", 1, 3), ("c.dcm", 2, 2)]:
        dicom_slice(folder, name, "1.2.3", position, instance)
    dicom_slice(folder, "d.dcm", "1.2.4", 8, 2, syntax=JPEGLSLossless)
    (folder / "notes.txt").write_text("not an image")
    return folder


def test_archive_rows_on_a_dicom_folder(tmp_path):
    pytest.importorskip("pydicom")
    files = archive.read_folder(dicom_folder(tmp_path))
    assert [name for name, _ in files] == ["a.dcm", "b.dcm", "c.dcm", "d.dcm", "notes.txt"]
    result = archive.measure_folder("synthetic", files, lambda run: compare.best_of(run, FAST))
    methods = [row.method for row in result.rows]
    assert methods[0] == "quven archive"
    if importlib.util.find_spec("imagecodecs") is not None:
        assert methods[1:] == ["zstd -19 per file", "JPEG-LS transcode (estimate)"]
    input_bytes = sum(len(data) for _, data in files)
    for row in result.rows:
        assert row.failure is None, (row.method, row.failure)
        assert row.input_bytes == input_bytes and row.output_bytes > 0
        assert row.pack_seconds > 0 and row.unpack_seconds > 0
    assert result.pack_report["coded"] == 3 and result.pack_report["stacks"] == 1
    assert result.rows[0].output_bytes == result.pack_report["output_bytes"]
    if len(result.rows) == 3:
        # Each transcoded slice: its size less 48 native pixel bytes plus its codestream.
        jpegls = result.rows[2]
        assert "3 of 5 files transcoded" in jpegls.note and "estimate" in jpegls.note
        slices = [data for name, data in files if name < "d"]
        streams = [archive.imagecodecs.jpegls_encode(archive.native_frames(d)[1][0], level=0) for d in slices]
        assert archive.native_frames(slices[0])[0] == 4 * 6 * 2
        assert jpegls.output_bytes == input_bytes - 3 * 48 + sum(len(s) for s in streams)
    section = archive.section(result)
    assert section.title == "DICOM archive: synthetic"
    assert "quven coded 3 files in 1 stack and stored 2 whole" in section.lines[1]
    assert [row[0] for row in section.rows] == methods
    title, points = archive.plot_panel(result)
    assert [method for method, _, _ in points] == methods


def test_archive_failures_are_reported_instead_of_figures():
    def refusing(row):
        raise ValueError("no such files")

    row = archive.measured("refusing", [("a", b"xy")], refusing)
    assert row.failure == "ValueError: no such files" and row.input_bytes == 2
    assert archive.table_row(row)[1:5] == ["**failed**: ValueError: no such files", "—", "—", "—"]


def test_cli_adds_archive_tables_for_the_corpus_dicom_folders(tmp_path, capsys):
    pytest.importorskip("pydicom")
    dicom_folder(tmp_path / "corpus" / "ct" / "chest_slices")
    out = tmp_path / "out.md"
    argv = ["--corpus", str(tmp_path / "corpus"), "--no-memory", "--repeat", "1", "--out", str(out)]
    assert compare.main(argv + ["--codecs", "quven 3-D"]) == 0
    text = out.read_text()
    assert text == capsys.readouterr().out
    assert "## ct/chest_slices" in text and "## DICOM archive: ct/chest_slices" in text
    assert "| quven archive | " in text and "DICOM archive tables:" in text
    if importlib.util.find_spec("matplotlib") is not None:
        assert out.with_suffix(".png").read_bytes()[:4] == b"\x89PNG"
    assert compare.main(argv + ["--codecs", "quven 3-D", "--no-archive"]) == 0
    assert "DICOM archive" not in out.read_text()
