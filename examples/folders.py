"""Where the examples find their files: a folder the user names, else the
sample corpus, else the test files bundled with pydicom.

A folder the user names must exist and hold at least one file; otherwise the
example ends with a one-line error naming it and status 2, as for any other
bad argument, and does nothing else. The fallbacks are only for when no
folder is named.
"""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
import corpus_io  # noqa: E402


def corpus():
    """The sample corpus: $QUVEN_CORPUS, else ../shared/data/corpus beside the repository."""
    return corpus_io.default_corpus_dir(REPO)


def pydicom_test_files():
    """The folder of pydicom's bundled test files, or None without pydicom."""
    try:
        import pydicom
    except ImportError:
        return None
    return Path(os.path.dirname(pydicom.__file__)) / "data" / "test_files"


def files_below(folder):
    """Every file below `folder`, in path order."""
    return sorted(p for p in Path(folder).rglob("*") if p.is_file())


def named_files(parser, folder):
    """The files below the folder the user named; a folder that does not
    exist, is not a folder or holds no files ends the program (status 2)."""
    if not folder.exists():
        parser.exit(2, f"{parser.prog}: {folder}: no such folder\n")
    if not folder.is_dir():
        parser.exit(2, f"{parser.prog}: {folder}: not a folder\n")
    files = files_below(folder)
    if not files:
        parser.exit(2, f"{parser.prog}: {folder}: no files in it\n")
    return files
