"""The ``threads=`` argument of every loader, checked in one place.

The library reads 0 as one thread per hardware thread and caps a larger request to the
hardware threads; here only the value's type and sign are checked, so that a bad value
raises an error that names the argument instead of a binding's generic one.
"""
from __future__ import annotations

import operator
import os

__all__ = ["check_threads", "hardware_threads", "int_or_none"]

# Larger requests are refused rather than passed on; any request is capped to the hardware
# threads anyway.
_LIMIT = 2 ** 63


def int_or_none(value, name: str) -> int:
    """Returns the option ``name`` as an int, 0 for None.

    Raises:
        TypeError: for a bool or a value that is not an integer.
    """
    if value is None:
        return 0
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int or None, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}") from None


def hardware_threads() -> int:
    """The CPUs this process may run on (its affinity mask), as the library counts them."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def check_threads(value) -> int:
    """Returns ``threads`` as the int the library takes: 0 for None (and for 0) = one
    thread per hardware thread, else the request, which the library caps to the hardware
    threads.

    Raises:
        TypeError: for a bool or a value that is not an integer.
        ValueError: for a negative value or one above 2**63.
    """
    count = int_or_none(value, "threads")
    if count < 0:
        raise ValueError(f"threads must be 0 or more (0 or None: one per hardware thread), "
                         f"not {count}")
    if count > _LIMIT:
        raise ValueError(f"threads must be at most 2**63, not {count}")
    return count
