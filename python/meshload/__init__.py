"""meshload: Wavefront OBJ geometry, with its MTL materials, as PyTorch tensors or NumPy arrays.

The compiled core lives in ``meshload._core``; this package re-exports it and holds the
parts written in Python.
"""
from ._core import ParsedMesh, load_obj_file, load_obj_string
from ._scene import load, loads
from ._core import Scene
from ._scene import Shape, Material, Texture, TextureOptions, ParseError, MaterialWarning
from ._many import load_many
from . import _render
from ._render import SceneView

_render.attach()

__all__ = ["ParsedMesh", "load_obj_file", "load_obj_string", "load", "loads", "Scene", "Shape",
           "Material", "Texture", "TextureOptions", "ParseError", "MaterialWarning", "load_many", "SceneView"]
