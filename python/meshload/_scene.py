"""meshload.load and meshload.loads, and the records a Scene is made of.

The parse and the packing into arrays run in C++ (meshload._core) without the interpreter
lock; this module checks the arguments, raises the error and emits the warnings.
"""
from __future__ import annotations

import dataclasses
import operator
import os
import warnings as _warnings
from typing import Optional, Tuple, Union

from . import _core
from ._core import Scene
from ._render import check_render_options

__all__ = ["load", "loads", "ParseError", "MaterialWarning", "Shape", "Material", "Texture",
           "TextureOptions"]

PathLike = Union[str, "os.PathLike[str]"]
Triple = Tuple[float, float, float]


class ParseError(RuntimeError):
    """An OBJ input that could not be loaded.

    Attributes:
        code: the library's error value (with ``category`` "korvex"), or the platform's
            error number for a file that cannot be read (``category`` "system").
        message: the error's text, e.g. "Index out of bounds.".
        line_num: 1-based number of the offending line, 0 when the error has no line.
        line: the offending line's text ("" when none).
        path: the OBJ file's path for ``load``, None for ``loads``.
        category: "korvex", "system", "generic" or "iostream".
    """

    def __init__(self, code: int, message: str, line_num: int = 0, line: str = "",
                 path: Optional[str] = None, category: str = "korvex"):
        self.code = code
        self.message = message
        self.line_num = line_num
        self.line = line
        self.path = path
        self.category = category
        super().__init__(str(self))

    def __str__(self) -> str:
        where = "<string>" if self.path is None else (self.path or "''")
        if self.line_num:
            where += f":{self.line_num}"
        text = f"{where}: {self.message}"
        if self.line:
            text += f": {self.line!r}"
        return text

    def __reduce__(self):
        return (type(self), (self.code, self.message, self.line_num, self.line, self.path,
                             self.category))


class MaterialWarning(UserWarning):
    """A material library that could not be used under ``materials="optional"``, or a
    ``usemtl`` naming a material it does not define (its faces get material id -1).

    Attributes ``path`` (the library file looked for, or None), ``code`` and ``reason``
    (the library's error value and text); for an undefined material also ``material`` (its
    name), ``line_num`` and ``line`` (the first such ``usemtl`` statement; later ones are
    not named but treated alike).
    """

    path: Optional[str] = None
    code: int = 0
    reason: str = ""
    material: Optional[str] = None
    line_num: int = 0
    line: str = ""


@dataclasses.dataclass(frozen=True)
class Shape:
    """One ``o``/``g`` run of a Scene, as slices into its arrays.

    ``faces`` indexes the rows of the face arrays (face_offsets[:-1], material_ids, faces;
    triangles when triangulated), ``lines`` the rows of ``Scene.lines`` (segments),
    ``points`` ``Scene.points`` and ``polylines`` the rows of ``line_offsets[:-1]``.
    """

    name: str
    faces: slice
    lines: slice
    points: slice
    polylines: slice


@dataclasses.dataclass(frozen=True)
class TextureOptions:
    """The options written before a texture map's file name."""

    type: Optional[str] = None  # -type: "sphere", "cube_top", ... or None
    boost: float = 1.0
    mm_base: float = 0.0
    mm_gain: float = 1.0
    offset: Triple = (0.0, 0.0, 0.0)
    scale: Triple = (1.0, 1.0, 1.0)
    turbulence: Triple = (0.0, 0.0, 0.0)
    resolution: Optional[int] = None
    clamp: bool = False
    channel: str = "m"
    blend_u: bool = True
    blend_v: bool = True
    bump_multiplier: float = 1.0


@dataclasses.dataclass(frozen=True)
class Texture:
    """A texture map: ``path`` as written in the MTL file, ``resolved_path`` against the MTL
    file's directory, and its ``options``.

    ``image``: with ``textures=True``, the decoded file as an (H, W, C) uint8 array of the
    scene's backend, C the channels as stored (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA),
    rows from the top of the image down as in the file; None when not decoded. UVs have
    v = 0 at the bottom: sample row ``round((1 - v) * (H - 1))``, or flip the rows first
    (``image.flip(0)``, ``image[::-1]``) for OpenGL-style textures whose first row is the
    bottom.
    """

    path: str
    resolved_path: str
    options: TextureOptions
    image: Optional[object] = dataclasses.field(default=None, repr=False, compare=False)


@dataclasses.dataclass(frozen=True)
class Material:
    """One ``newmtl`` block of the material library; colours are (r, g, b) tuples."""

    name: str
    ambient: Triple
    diffuse: Triple
    specular: Triple
    transmittance: Triple
    emission: Triple
    shininess: float
    ior: float
    dissolve: float
    illum: int
    roughness: float
    metallic: float
    sheen: float
    clearcoat_thickness: float
    clearcoat_roughness: float
    anisotropy: float
    anisotropy_rotation: float
    ambient_texture: Optional[Texture] = None
    diffuse_texture: Optional[Texture] = None
    specular_texture: Optional[Texture] = None
    shininess_texture: Optional[Texture] = None
    bump_texture: Optional[Texture] = None
    displacement_texture: Optional[Texture] = None
    dissolve_texture: Optional[Texture] = None
    reflection_texture: Optional[Texture] = None
    roughness_texture: Optional[Texture] = None
    metallic_texture: Optional[Texture] = None
    sheen_texture: Optional[Texture] = None
    emission_texture: Optional[Texture] = None
    normal_texture: Optional[Texture] = None


_POLICIES = ("required", "optional", "ignore")
_BACKENDS = ("torch", "numpy")


def _check_options(triangulate, materials, backend, threads):
    if not isinstance(triangulate, bool):
        raise TypeError(f"triangulate must be bool, not {type(triangulate).__name__}")
    if not isinstance(materials, str):
        raise TypeError(f"materials must be str, not {type(materials).__name__}")
    if materials not in _POLICIES:
        raise ValueError(f"materials must be 'required', 'optional' or 'ignore', not {materials!r}")
    if not isinstance(backend, str):
        raise TypeError(f"backend must be str, not {type(backend).__name__}")
    if backend not in _BACKENDS:
        raise ValueError(f"backend must be 'torch' or 'numpy', not {backend!r}")
    if threads is None:
        return 0
    if isinstance(threads, bool):
        raise TypeError("threads must be an int or None, not bool")
    count = operator.index(threads)
    if count < 1:
        raise ValueError(f"threads must be at least 1, not {count}")
    return count


def _path_argument(name, value):
    if value is None:
        return ""
    path = os.fspath(value)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError(f"{name}: embedded null byte")  # as open() says
    return path


def _finish(result, stacklevel=3):
    if isinstance(result, ParseError):
        raise result
    for warning in result.warnings:
        _warnings.warn(warning, stacklevel=stacklevel)
    return result


def _render_ready(result, single_index, normals, textures, count, root):
    if textures and not isinstance(result, ParseError):
        from ._render import decode_textures

        decode_textures(result, count, root)
    return result


def load(path: PathLike, *, triangulate: bool = False, materials: str = "optional",
         backend: str = "torch", threads: Optional[int] = None,
         material_root: Optional[PathLike] = None, single_index: bool = False,
         normals: str = "file", textures: bool = False) -> Scene:
    """Loads an OBJ file with its shapes, materials and polygons of any size.

    Args:
        path: the OBJ file (str or os.PathLike).
        triangulate: turn every polygon into a fan of triangles; ``Scene.triangle_face``
            then names the source polygon of each triangle.
        materials: "required" (a missing or broken material library is an error),
            "optional" (it becomes a MaterialWarning and every face gets material id -1)
            or "ignore".
        backend: "torch" for torch.Tensor arrays, "numpy" for numpy.ndarray (torch is then
            not imported).
        threads: most worker threads for this load; None for one per hardware thread.
        material_root: when given, a material library or texture outside this directory
            (symbolic links resolved) is treated as missing, never opened.
        single_index: one index per vertex: every distinct (position, texcoord, normal)
            triple of the corners becomes one vertex (in order of first use); positions,
            texcoords, normals and colors are then aligned, corner_position_idx indexes
            them all, and ``source_position_idx`` gives each vertex's file position.
            corner_texcoord_idx and corner_normal_idx equal corner_position_idx where a
            corner has a texture coordinate or normal, -1 elsewhere.
        normals: "file" (as the file has them), "compute" (area-weighted vertex normals,
            one per position, in ``normals`` and ``corner_normal_idx``) or "auto" (the
            file's when some face corner has one, else computed). Computed before
            single_index.
        textures: decode the image of every texture map that a used material names into
            ``Texture.image`` (see meshload.Texture); a missing or undecodable image is a
            MaterialWarning and its image None. Needs Pillow.

    Returns:
        a meshload.Scene.

    Raises:
        ParseError: the file cannot be read or is not valid OBJ (or its material library
            fails under materials="required").
        TypeError, ValueError: for arguments of the wrong type or value.
    """
    count = _check_options(triangulate, materials, backend, threads)
    check_render_options(single_index, normals, textures)
    if isinstance(path, (bytes, bytearray)) or path is None:
        raise TypeError(f"path must be str or os.PathLike, not {type(path).__name__}")
    file = _path_argument("path", path)
    root = _path_argument("material_root", material_root)
    result = _core._load_file(file, triangulate, materials, backend, count, root, single_index,
                              normals)
    return _finish(_render_ready(result, single_index, normals, textures, count, root))


def loads(text: Union[str, bytes], *, base_dir: Optional[PathLike] = None,
          triangulate: bool = False, materials: str = "optional", backend: str = "torch",
          threads: Optional[int] = None, material_root: Optional[PathLike] = None,
          single_index: bool = False, normals: str = "file", textures: bool = False) -> Scene:
    """Loads OBJ text held in memory (str or bytes); see ``load`` for the other arguments.

    Args:
        text: the OBJ text; a str is read as its UTF-8 encoding.
        base_dir: directory in which the ``mtllib`` library is looked up; None ignores
            materials.

    Returns:
        a meshload.Scene.

    Raises:
        ParseError: the text is not valid OBJ; its ``path`` is None.
    """
    count = _check_options(triangulate, materials, backend, threads)
    check_render_options(single_index, normals, textures)
    if not isinstance(text, (str, bytes)):
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    base = _path_argument("base_dir", base_dir)
    root = _path_argument("material_root", material_root)
    result = _core._load_text(text, base, triangulate, materials, backend, count, root,
                              single_index, normals)
    return _finish(_render_ready(result, single_index, normals, textures, count, root))
