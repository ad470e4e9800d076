"""The memory meshload keeps between loads, and how to give it back.

A load's large buffers and a result's large arrays (from 128 KiB) are mapped memory. When
they are released (the load ends, the last tensor of a result dies), they are kept for a
while with their pages in place, and the next load writes into them instead of into fresh
memory that the system must fault in and zero. A kept mapping goes back to the system once
it has waited ``decay`` seconds without being reused, and the oldest go back at once beyond
``max_bytes``; up to 64 MiB of mappings of at most 16 MiB each stay while the process is
idle. One thread of the library's gives the memory back; it sleeps while nothing waits.
"""
from __future__ import annotations

import math
import numbers
import operator
from typing import NamedTuple

from . import _core

__all__ = ["MemoryRetention", "get_memory_retention", "set_memory_retention", "release_memory"]


class MemoryRetention(NamedTuple):
    """The retention in force: ``max_bytes`` kept at most (0: none), ``decay`` in seconds."""

    max_bytes: int
    decay: float


def release_memory() -> int:
    """Gives all the memory kept for reuse back to the system now, as ``malloc_trim`` does.

    Arrays of results still alive are not touched. Returns the bytes given back.
    """
    return _core.release_memory()


def get_memory_retention() -> MemoryRetention:
    """Returns the retention in force (by default an eighth of the physical memory, at most
    4 GiB, and a decay of 1 s)."""
    return MemoryRetention(*_core._memory_retention(-1, -1.0))


def set_memory_retention(*, max_bytes: int | None = None,
                         decay: float | None = None) -> MemoryRetention:
    """Sets how much memory is kept for reuse between loads, and for how long.

    Args:
        max_bytes: the most bytes kept in all; 0 keeps nothing. None leaves it as it is.
        decay: seconds a kept mapping waits for reuse before it goes back. None leaves it.

    Returns the retention that was in force, so that ``set_memory_retention(**old._asdict())``
    restores it. What is kept beyond a new limit, or has waited longer than a new decay, goes
    back soon after.

    Raises:
        TypeError: for a max_bytes that is not an int, or a decay that is not a number.
        ValueError: for a negative value, or a decay that is not finite.
    """
    limit = -1
    if max_bytes is not None:
        if isinstance(max_bytes, bool):
            raise TypeError("max_bytes must be an int or None, not bool")
        try:
            limit = operator.index(max_bytes)
        except TypeError:
            raise TypeError(
                f"max_bytes must be an int or None, not {type(max_bytes).__name__}") from None
        if limit < 0:
            raise ValueError(f"max_bytes must be at least 0, not {limit}")
        limit = min(limit, 2 ** 63 - 1)
    seconds = -1.0
    if decay is not None:
        if isinstance(decay, bool) or not isinstance(decay, numbers.Real):
            raise TypeError(f"decay must be a number of seconds or None, not "
                            f"{type(decay).__name__}")
        seconds = float(decay)
        if not math.isfinite(seconds) or seconds < 0:
            raise ValueError(f"decay must be a finite number of seconds, at least 0, not {decay}")
        seconds = min(seconds, 10.0 ** 9)
    return MemoryRetention(*_core._memory_retention(limit, seconds))
