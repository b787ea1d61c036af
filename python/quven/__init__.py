"""Lossless compression of medical image volumes."""

from quven import _quven
from quven._quven import *  # noqa: F401,F403

__all__ = list(_quven.__all__)
