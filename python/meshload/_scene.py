"""meshload.load and meshload.loads, and the records a Scene is made of.

The parse and the packing into arrays run in C++ (meshload._core) without the interpreter
lock; this module checks the arguments, raises the error and emits the warnings.
"""
from __future__ import annotations

import dataclasses
import importlib.util
import os
import warnings as _warnings
from typing import NamedTuple, Optional, Tuple, Union

from . import _core
from ._core import Scene
from ._arguments import check_bool, check_choice
from ._errors import MaterialWarning, ParseError, ParseWarning, as_os_error, make_parse_error
from ._threads import check_threads as _check_threads, int_or_none as _int_or_none

__all__ = ["load", "loads", "ParseError", "MaterialWarning", "ParseWarning", "Shape", "Material",
           "Texture", "TextureOptions", "SceneArray", "SCENE_ARRAYS"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Triple = Tuple[float, float, float]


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
    outside_root: bool = False  # with material_root: the file lies outside it, never opened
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


# The Material fields that hold a texture map.
TEXTURE_FIELDS = tuple(f.name for f in dataclasses.fields(Material) if f.name.endswith("_texture"))


class SceneArray(NamedTuple):
    """One array of a Scene: its property ``name``, ``dtype`` ("float32" or "int64"),
    ``columns`` (None for a vector), ``triangulated_only`` (True for the arrays that can
    be None: triangle_face unless triangulated, source_position_idx unless single_index)
    and ``doc``. The pickled state and the dataset columns follow this table."""

    name: str
    dtype: str
    columns: Optional[int]
    triangulated_only: bool
    doc: str


SCENE_ARRAYS: Tuple[SceneArray, ...] = tuple(SceneArray(*entry) for entry in _core._SCENE_ARRAYS)

_POLICIES = {"required": 0, "optional": 1, "ignore": 2}
_BACKENDS = ("torch", "numpy")
_torch_found = None


def _check_torch(backend):
    global _torch_found
    if backend != "torch":
        return
    if _torch_found is None:
        try:
            _torch_found = importlib.util.find_spec("torch") is not None
        except (ImportError, ValueError):  # a finder that refuses it, a broken install
            _torch_found = False
    if not _torch_found:
        raise ImportError('backend="torch" needs PyTorch, which is not installed: '
                          'pip install torch (or load with backend="numpy")')


def _check_options(triangulate, materials, backend, threads):
    """Checks the options every loader shares; returns the thread count as the library
    takes it."""
    check_bool("triangulate", triangulate)
    check_choice("materials", materials, _POLICIES)
    check_choice("backend", backend, _BACKENDS)
    return _check_threads(threads)


_NORMALS = {"file": 0, "compute": 1, "auto": 2}
_ERRORS = ("raise", "warn")


# The largest material library a load reads unless told otherwise.
_MAX_LIBRARY_BYTES = 64 << 20


def _byte_limit(value, name: str) -> int:
    """A bound in bytes as the library takes it: 0 for None (no limit), else at least 1."""
    if value is None:
        return 0
    limit = _int_or_none(value, name)
    if limit < 1:
        raise ValueError(f"{name} must be at least 1, not {limit}")
    return min(limit, 2**64 - 1)  # more than any memory: no limit in effect


# Checked options by their arguments: a program loads with a few sets of options over and
# over, and checking them again cost a tenth of a small file's load. Only arguments of
# these exact types are kept (the types are part of the key, so True is not 1); any other
# set is checked at every call.
_PLAIN_TYPES = frozenset((bool, int, str, type(None)))
_options_made = {}
# The arguments of the last set taken from _options_made, then that set; objects no
# caller holds at first.
_last_options = tuple(object() for _ in range(11)) + (None,)


def _options(*, triangulate=False, materials="optional", backend="torch", threads=None,
             material_root=None, errors="raise", max_bytes=None,
             max_library_bytes=_MAX_LIBRARY_BYTES, single_index=False, normals="file",
             textures=False):
    """The options of a load, checked, as the core takes them: the one place where the
    loaders' strings are read."""
    return _options_of(triangulate, materials, backend, threads, material_root, errors,
                       max_bytes, max_library_bytes, single_index, normals, textures)


def _options_of(triangulate, materials, backend, threads, material_root, errors, max_bytes,
                max_library_bytes, single_index, normals, textures):
    """_options with positional arguments, for load and loads: passing eleven keywords
    on was a third of the cost of a cached set."""
    global _last_options
    # The same objects as the last call's (a loop passes the same constants every time):
    # objects of the plain types are immutable, so the same ones are the same values of
    # the same types. Building and hashing the key below took a fifth of a tiny file's load.
    (last_triangulate, last_materials, last_backend, last_threads, last_root, last_errors,
     last_max_bytes, last_library_bytes, last_single_index, last_normals, last_textures,
     last_made) = _last_options
    if (triangulate is last_triangulate and materials is last_materials
            and backend is last_backend and threads is last_threads
            and material_root is last_root and errors is last_errors
            and max_bytes is last_max_bytes and max_library_bytes is last_library_bytes
            and single_index is last_single_index and normals is last_normals
            and textures is last_textures):
        return last_made
    key = (triangulate, materials, backend, threads, material_root, errors, max_bytes,
           max_library_bytes, single_index, normals, textures,
           type(triangulate), type(materials), type(backend), type(threads),
           type(material_root), type(errors), type(max_bytes), type(max_library_bytes),
           type(single_index), type(normals), type(textures))
    try:
        made = _options_made.get(key)
    except TypeError:  # an unhashable argument: checked (and refused) below
        key, made = None, None
    if made is None:
        made = _checked_options(triangulate, materials, backend, threads, material_root,
                                errors, max_bytes, max_library_bytes, single_index, normals,
                                textures)
        if key is None or not _PLAIN_TYPES.issuperset(key[11:]):
            return made
        if len(_options_made) < 64:
            _options_made[key] = made
    _last_options = key[:11] + (made,)
    return made


def _checked_options(triangulate, materials, backend, threads, material_root, errors,
                     max_bytes, max_library_bytes, single_index, normals, textures):
    count = _check_options(triangulate, materials, backend, threads)
    check_choice("errors", errors, _ERRORS)
    limit = _byte_limit(max_bytes, "max_bytes")
    library_limit = _byte_limit(max_library_bytes, "max_library_bytes")
    _check_torch(backend)
    check_bool("single_index", single_index)
    check_bool("textures", textures)
    check_choice("normals", normals, _NORMALS)
    root = _path_argument("material_root", material_root)
    return _core._LoadOptions(triangulate=triangulate, materials=_POLICIES[materials],
                              numpy=backend == "numpy", threads=count, material_root=root,
                              skip_bad_statements=errors == "warn", max_output_bytes=limit,
                              single_index=single_index, normals=_NORMALS[normals],
                              max_library_bytes=library_limit)


def _parse_warning(path, code, message, keyword, line_num, line, count) -> ParseWarning:
    """The warning for ``count`` statements of one kind that a load skipped, the first at
    ``line_num``; its text reads like the error such a statement raises."""
    where = "<string>" if path is None else path
    text = f"{where}:{line_num}: {message}: {line!r}"
    if count > 1:
        text += f" (and {count - 1} more {keyword!r} statement{'s' if count > 2 else ''})"
    return ParseWarning(text, path=path, code=code, message=message, keyword=keyword,
                        line_num=line_num, line=line, count=count)


def _with_textures(result, threads, material_root):
    """The scene with the images of its used textures decoded (textures=True)."""
    if not isinstance(result, ParseError):
        from ._render import decode_textures

        decode_textures(result, _check_threads(threads),
                        _path_argument("material_root", material_root))
    return result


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
        raise as_os_error(result)
    for warning in result.warnings:
        _warnings.warn(warning, stacklevel=stacklevel)
    return result


def load(path: PathLike, *, triangulate: bool = False, materials: str = "optional",
         backend: str = "torch", threads: Optional[int] = None,
         material_root: Optional[PathLike] = None, errors: str = "raise",
         max_bytes: Optional[int] = None, max_library_bytes: Optional[int] = _MAX_LIBRARY_BYTES,
         single_index: bool = False, normals: str = "file", textures: bool = False) -> Scene:
    """Loads an OBJ file with its shapes, materials and polygons of any size.

    Args:
        path: the OBJ file (str, bytes or os.PathLike; a name that is not UTF-8 is kept
            as os.fsdecode gives it).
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
        errors: "raise" (a bad statement is a ParseError) or "warn" (every statement that
            would raise one is skipped and the rest of the file loads: a face whose
            position index names nothing is dropped, a texture coordinate or normal index
            that names nothing is removed from its face; one meshload.ParseWarning per kind
            of problem, with its count and first line). I/O failures raise either way.
            Statements a polygon loader does not use (free-form geometry, other tools'
            extensions) are skipped with one ParseWarning per keyword under both.
        max_bytes: most bytes the scene's arrays may take; a larger result is refused
            with a ParseError ("Output too large.") before its memory is allocated.
            None: no limit.
        max_library_bytes: most bytes a material library file may have (64 MiB unless
            given); a larger one is refused before it is read, as a library that cannot
            be used under ``materials`` (a MaterialWarning, or a ParseError with
            "required"). None: no limit.
        single_index: one index per vertex: every distinct (position, texcoord, normal)
            triple of the corners becomes one vertex (in order of first use); positions,
            texcoords, normals and colors are then aligned, corner_position_idx indexes
            them all, and ``source_position_idx`` gives each vertex's file position.
            corner_texcoord_idx and corner_normal_idx equal corner_position_idx where a
            corner has a texture coordinate or normal, -1 elsewhere (whose rows are 0).
        normals: "file" (as the file has them), "compute" (area-weighted vertex normals,
            one per position, in ``normals`` and ``corner_normal_idx``) or "auto" (the
            file's when some face corner has one, else computed). Applied before
            single_index.
        textures: decode the image of every texture map that a used material names into
            ``Texture.image`` (see meshload.Texture); a missing or undecodable image is a
            MaterialWarning and its image None. Needs Pillow.

    Returns:
        a meshload.Scene.

    Raises:
        ParseError: the file cannot be read or is not valid OBJ (or its material library
            fails under materials="required"); a file that cannot be opened raises one
            that is also FileNotFoundError, PermissionError or IsADirectoryError.
        TypeError, ValueError: for arguments of the wrong type or value.
        ImportError: backend="torch" without PyTorch installed.

    Warns:
        MaterialWarning: a material library or material that could not be used, or a
            statement of a library that was skipped.
        ParseWarning: statements of the OBJ file that were skipped (see ``errors``).
        Both are also listed in ``Scene.warnings``.
    """
    options = _options_of(triangulate, materials, backend, threads, material_root, errors,
                          max_bytes, max_library_bytes, single_index, normals, textures)
    if type(path) is not str or "\0" in path:  # a plain name passes as it is
        if path is None or isinstance(path, (bytearray, bool, int)):
            raise TypeError(f"path must be str, bytes or os.PathLike, not {type(path).__name__}")
        path = _path_argument("path", path)
    result = _core._load_file(path, options)
    if textures:
        result = _with_textures(result, threads, material_root)
    return _finish(result)


def loads(text: Union[str, bytes], *, base_dir: Optional[PathLike] = None,
          triangulate: bool = False, materials: str = "optional", backend: str = "torch",
          threads: Optional[int] = None, material_root: Optional[PathLike] = None,
          errors: str = "raise", max_bytes: Optional[int] = None,
          max_library_bytes: Optional[int] = _MAX_LIBRARY_BYTES, single_index: bool = False,
          normals: str = "file", textures: bool = False) -> Scene:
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
    options = _options_of(triangulate, materials, backend, threads, material_root, errors,
                          max_bytes, max_library_bytes, single_index, normals, textures)
    if not isinstance(text, (str, bytes)):
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    result = _core._load_text(text, _path_argument("base_dir", base_dir), options)
    if textures:
        result = _with_textures(result, threads, material_root)
    return _finish(result)
