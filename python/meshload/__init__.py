"""meshload: Wavefront OBJ geometry, with its MTL materials, as PyTorch tensors.

The compiled core lives in ``meshload._core``; this package re-exports it and holds the
parts written in Python.
"""
from ._core import ParsedMesh, load_obj_file, load_obj_string

__all__ = ["ParsedMesh", "load_obj_file", "load_obj_string"]
