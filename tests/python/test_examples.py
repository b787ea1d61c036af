"""The example scripts and scripts/run-example: the folder a user names is the
one used (or the run fails at once), and its largest stack is the volume coded."""

import os
import subprocess
import sys

import pytest

from conftest import REPO, dicom_file

sys.path.insert(0, str(REPO / "examples"))
import pack_folder  # noqa: E402
import roundtrip  # noqa: E402

pytest.importorskip("pydicom")


def write_series(folder, series, positions, rows=16, columns=12):
    """One file per position, named so that name order is not slice order;
    every sample of a slice is its position times 10."""
    folder.mkdir(parents=True, exist_ok=True)
    for instance, position in enumerate(positions, 1):
        data = dicom_file(position, series, instance, rows=rows, columns=columns, fill=position * 10)
        (folder / f"{series}-{(7 * instance) % 11:02}.dcm").write_bytes(data)


def bad_folders(tmp_path):
    (tmp_path / "empty" / "inner").mkdir(parents=True)
    (tmp_path / "file.dcm").write_bytes(b"x")
    return [(tmp_path / "absent", "no such folder"), (tmp_path / "empty", "no files in it"),
            (tmp_path / "file.dcm", "not a folder")]


@pytest.mark.parametrize("script", [pack_folder, roundtrip], ids=["pack_folder", "roundtrip"])
def test_a_named_folder_that_cannot_be_used_ends_with_status_2(script, tmp_path, capsys):
    for folder, problem in bad_folders(tmp_path):
        with pytest.raises(SystemExit) as exit:
            script.main([str(folder)])
        assert exit.value.code == 2
        captured = capsys.readouterr()
        assert captured.err == f"{script.__name__}.py: {folder}: {problem}\n" and captured.out == ""


def test_run_example_refuses_a_bad_folder_before_any_set_up(tmp_path):
    log = REPO / "build" / "setup.log"
    before = log.stat().st_mtime_ns if log.exists() else None
    for folder, problem in bad_folders(tmp_path):
        run = subprocess.run([REPO / "scripts" / "run-example", folder], capture_output=True, text=True)
        assert (run.returncode, run.stdout, run.stderr) == (2, "", f"run-example: {folder}: {problem}\n")
    run = subprocess.run([REPO / "scripts" / "run-example", "a", "b"], capture_output=True, text=True)
    assert run.returncode == 2 and run.stderr.startswith("usage: scripts/run-example [DIR]")
    assert (log.stat().st_mtime_ns if log.exists() else None) == before


def test_pack_folder_packs_a_folder_tree(tmp_path, capsys):
    write_series(tmp_path / "series", "1.2.3", [0, 1, 2])
    (tmp_path / "readme.txt").write_text("not an image")
    assert pack_folder.main([str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"{tmp_path}:\n4 files")
    assert "coded: 3 files in 1 stack\n" in out and "NoPixelData" not in out
    assert "all 4 files restored byte for byte" in out


def test_pack_folder_without_a_folder_or_corpus_packs_pydicom_test_files(tmp_path, capsys, monkeypatch):
    if not os.path.isdir(pack_folder.folders.pydicom_test_files()):
        pytest.skip("pydicom ships no test files")
    absent = tmp_path / "absent"
    monkeypatch.setenv("QUVEN_CORPUS", str(absent))
    assert pack_folder.main([]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"no folder named and no sample corpus at {absent}: packing pydicom's test files\n")
    assert "restored byte for byte" in out


def test_pack_folder_fails_on_a_mismatch(tmp_path, capsys, monkeypatch):
    (tmp_path / "a.dcm").write_bytes(dicom_file(0))
    real = pack_folder.quven.unpack_dicom
    monkeypatch.setattr(pack_folder.quven, "unpack_dicom", lambda data: [(n, d + b"!") for n, d in real(data)])
    assert pack_folder.main([str(tmp_path)]) == 1
    assert "MISMATCH: 1 files differ after unpacking: a.dcm" in capsys.readouterr().out


def test_roundtrip_codes_the_largest_stack_of_the_folder_in_slice_order(tmp_path, capsys):
    folder = tmp_path / "study"
    write_series(folder, "1.2.3", [4, 1, 3])
    write_series(folder / "deeper" / "big", "1.2.4", [5, 2, 9, 7, 3])
    write_series(folder / "deeper" / "wide", "1.2.5", [1, 2], rows=20, columns=20)
    (folder / "notes.txt").write_text("not an image")
    name, samples, stacks = roundtrip.largest_stack(folder, roundtrip.folders.files_below(folder), "study")
    assert (name, stacks, samples.shape) == ("study/deeper/big", 3, (5, 16, 12))
    assert samples[:, 0, 0].tolist() == [20, 30, 50, 70, 90] and (samples == samples[:, :1, :1]).all()
    assert roundtrip.main([str(folder), "--threads", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{folder}: 3 stacks, coding the largest"
    assert lines[1].startswith("study/deeper/big: shape (5, 16, 12) int16, 1920 -> ") and len(lines) == 2


def test_roundtrip_skips_a_folder_without_a_stack(tmp_path, capsys):
    from pydicom.uid import JPEGLSLossless

    (tmp_path / "notes.txt").write_text("not an image")
    (tmp_path / "encapsulated.dcm").write_bytes(dicom_file(0, syntax=JPEGLSLossless))
    assert roundtrip.main([str(tmp_path)]) == 0
    assert capsys.readouterr().out == f"{tmp_path}: no stack of native single-sample pixel data: no volume to code\n"
