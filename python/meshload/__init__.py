"""meshload: Wavefront OBJ geometry, with its MTL materials, as PyTorch tensors or NumPy arrays.

The compiled core lives in ``meshload._core``; this package re-exports it and holds the
parts written in Python.
"""
from ._core import ParsedMesh
from ._mesh import load_obj_file, load_obj_string
from ._scene import load, loads
from ._core import Scene
from ._scene import Shape, Material, Texture, TextureOptions, ParseError, MaterialWarning
from ._errors import ParseWarning
from ._many import load_many
from . import _render
from ._render import SceneView
from ._memory import MemoryRetention, get_memory_retention, set_memory_retention, release_memory

_render.attach()

try:  # the version pip installed, which is the CMake project's
    from importlib.metadata import PackageNotFoundError as _NotFound, version as _version
    __version__ = _version("meshload")
except _NotFound:  # imported from a build tree that was never installed
    __version__ = "0+unknown"

__all__ = ["ParsedMesh", "load_obj_file", "load_obj_string", "load", "loads", "Scene", "Shape",
           "Material", "Texture", "TextureOptions", "ParseError", "MaterialWarning", "ParseWarning",
           "load_many", "SceneView", "MemoryRetention", "get_memory_retention",
           "set_memory_retention", "release_memory", "__version__"]
