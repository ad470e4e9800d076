"""Checks of the loaders' keyword arguments, with messages that name the argument."""
from __future__ import annotations

from typing import Iterable

__all__ = ["check_bool", "check_choice"]


def check_bool(name: str, value) -> bool:
    """Returns value, a bool; raises TypeError for anything else (1 and 0 included)."""
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be bool, not {type(value).__name__}")
    return value


def check_choice(name: str, value, choices: Iterable[str]) -> str:
    """Returns value, one of the strings choices.

    Raises:
        TypeError: for a value that is not a str.
        ValueError: for a str that is not one of choices ("x must be 'a', 'b' or 'c'").
    """
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    choices = tuple(choices)
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices[:-1]) + f" or {choices[-1]!r}"
        raise ValueError(f"{name} must be {listed}, not {value!r}")
    return value
