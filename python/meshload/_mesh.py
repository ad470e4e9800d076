"""meshload.load_obj_file and meshload.load_obj_string: the first loaders, as Python
functions over the core's, so that ``inspect.signature`` and help() show their arguments.
"""
from __future__ import annotations

import inspect

from . import _core
from ._core import ParsedMesh

__all__ = ["load_obj_file", "load_obj_string"]


def load_obj_file(path: str, /) -> ParsedMesh:
    """Loads an OBJ file of one shape whose faces all have the same number of corners.

    Args:
        path: the OBJ file (str; a name that is not UTF-8 as os.fsdecode gives it).

    Returns:
        a meshload.ParsedMesh whose tensors are views of its own memory.

    Raises:
        RuntimeError: "Error loading OBJ file: '...'" when the file cannot be read or is
            not valid OBJ; "Multi-shape OBJ files not supported." or "All faces in OBJ mesh
            must have the same number of vertices." when it is not one such mesh.
        TypeError: for a path that is not a str.
    """
    return _core.load_obj_file(path)


def load_obj_string(text: str, /) -> ParsedMesh:
    """Loads OBJ text (a str, read up to its first zero character) as ``load_obj_file``
    loads a file; material libraries are not looked up."""
    return _core.load_obj_string(text)


for _function in (load_obj_file, load_obj_string):
    _function.__module__ = "meshload"
del _function

# A nanobind class has no signature of its own for inspect to find: ParsedMesh() takes none.
ParsedMesh.__signature__ = inspect.Signature()
