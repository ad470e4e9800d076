"""Render-ready scenes: normals, texture images, and conversions to other mesh types.

Normals are computed in C++ (meshload._core) without the interpreter lock. Texture images
are decoded on a pool of threads, each file once per load, or once per ``load_many`` when
several meshes share it: PNG and JPEG in C++ (libpng, libjpeg-turbo) without the
interpreter lock, other formats (and PNG/JPEG in a build without those libraries) with
Pillow, which holds the lock for part of its work.
"""
from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import os
import warnings as _warnings
from typing import Dict, Iterable, Iterator, List, Optional, Tuple

from . import _core
from ._arguments import check_choice
from ._core import Scene
from ._scene import TEXTURE_FIELDS
from ._threads import check_threads, hardware_threads

__all__ = ["SceneView"]

_WEIGHTINGS = ("area", "angle")


def triangulation_warning(count: int, code: int, message: str):
    """The ParseWarning of a triangulated load some of whose polygons have no tiling."""
    from ._errors import ParseWarning

    return ParseWarning(
        f"{count} polygon{'s' if count != 1 else ''} could not be triangulated "
        f"(self-intersecting, without area, or concave with over 1024 corners); each became "
        f"a fan of triangles.",
        code=code, message=message, keyword="f", count=count)


# --- normals -------------------------------------------------------------------------------

def vertex_normals(self, weighting: str = "area", *, threads: Optional[int] = None):
    """Unit normal of every vertex, computed from the faces: (V, 3) float32.

    Each face that uses a vertex adds its normal, weighted by the face's area
    (``weighting="area"``) or by the angle of the face at that corner (``"angle"``); a
    polygon's normal is that of its Newell vector. Vertices no face uses, and those whose
    faces have no area, get (0, 0, 0). Computed without the interpreter lock, on up to
    ``threads`` threads (None or 0: one per hardware thread). A new array of the scene's
    backend.
    """
    check_choice("weighting", weighting, _WEIGHTINGS)
    return _core._vertex_normals(self, weighting, check_threads(threads))


def face_normals(self, *, threads: Optional[int] = None):
    """Unit normal of every face row (triangles when triangulated): (F, 3) float32.

    A polygon's normal is the direction of its Newell vector (a bent polygon gets that of
    its mean plane); a face without area gets (0, 0, 0). Computed without the interpreter
    lock. A new array of the scene's backend.
    """
    return _core._face_normals(self, check_threads(threads))


# --- textures ------------------------------------------------------------------------------

def _as_uint8(image):
    """An (H, W, C) uint8 array of a Pillow image, channels as stored where they are 8-bit:
    L, LA, RGB and RGBA are kept; palettes are expanded, 16-bit grey scaled down."""
    import numpy as np

    mode = image.mode
    if mode in ("L", "LA", "RGB", "RGBA"):
        array = np.asarray(image)
    elif mode == "P":
        array = np.asarray(image.convert("RGBA" if "transparency" in image.info else "RGB"))
    elif mode == "PA":
        array = np.asarray(image.convert("RGBA"))
    elif mode.startswith("I;16") or mode == "I":
        wide = np.asarray(image.convert("I")).astype(np.int64)
        scale = 256 if mode.startswith("I;16") or wide.max(initial=0) > 255 else 1
        array = np.clip(wide // scale, 0, 255).astype(np.uint8)
    elif mode == "1":
        array = np.asarray(image.convert("L"))
    else:
        array = np.asarray(image.convert("RGBA" if "A" in mode else "RGB"))
    if array.ndim == 2:
        array = array[:, :, None]
    # Pillow's arrays are read-only views of its bytes; the image is the caller's to change.
    return np.require(array, dtype=np.uint8, requirements=["C", "W"])


def _decode(path: str, root: Optional[str]):
    """(array, None) or (None, reason) for the image file at path: PNG and JPEG in C++
    (libpng, libjpeg) without the interpreter lock, other formats with Pillow. The file is
    opened once (beneath root when it is set), and both decoders read that descriptor."""
    fd, reason = _core._open_texture(path, root or "")
    if fd < 0:
        return None, (f"outside material_root {root!r}" if reason == "outside" else reason)
    try:
        file = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with file:
        image, reason = _core._decode_image(fd)
        if reason != "unsupported":
            return image, (reason or None)
        return _decode_with_pillow(file)


def _decode_with_pillow(file):
    try:
        from PIL import Image
    except ImportError:
        return None, "not PNG or JPEG, and Pillow is not installed (pip install \"meshload[render]\")"
    try:
        with Image.open(file) as image:
            image.load()
            return _as_uint8(image), None
    except OSError as error:  # Pillow's UnidentifiedImageError and truncated files too
        return None, str(error) or type(error).__name__
    except (ValueError, MemoryError, Image.DecompressionBombError) as error:
        return None, str(error) or type(error).__name__


def _used_textures(scene) -> List[Tuple[int, str, object]]:
    """(material id, field, Texture) of every texture map of a material some face uses."""
    materials = scene.materials
    if not materials:
        return []
    ids = scene.material_ids
    import numpy as np

    if scene.backend == "torch":
        ids = ids.numpy()
    used = np.unique(ids[ids >= 0]) if len(ids) else ()
    found = []
    for index in used:
        material = materials[int(index)]
        for field in TEXTURE_FIELDS:
            texture = getattr(material, field)
            if texture is not None:
                found.append((int(index), field, texture))
    return found


class TextureDecoder:
    """Decodes texture files on a pool of threads, each resolved path once."""

    def __init__(self, threads: int, material_root: str):
        # A request is capped to the hardware threads, as the library caps its own.
        workers = min(threads, hardware_threads()) if threads > 0 else hardware_threads()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers,
                                                           thread_name_prefix="meshload-tex")
        self._root = os.path.realpath(material_root) if material_root else None
        self._jobs: Dict[str, concurrent.futures.Future] = {}

    def submit(self, scene):
        """Starts decoding the scene's textures; returns what finish() needs."""
        wanted = []
        for index, field, texture in _used_textures(scene):
            path = texture.resolved_path
            job = self._jobs.get(path)
            if job is None:
                if getattr(texture, "outside_root", False):  # flagged by the library load
                    job = concurrent.futures.Future()
                    job.set_result((None, f"outside material_root {self._root!r}"))
                    self._jobs[path] = job
                else:
                    job = self._jobs[path] = self._pool.submit(_decode, path, self._root)
            wanted.append((index, field, texture, job))
        return wanted

    def finish(self, scene, wanted, stacklevel=None):
        """Waits for the scene's images and puts them into its materials' textures; a
        missing or undecodable image is a MaterialWarning added to scene.warnings (and
        emitted when stacklevel is given)."""
        from ._errors import MaterialWarning

        materials = scene.materials
        changed: Dict[int, Dict[str, object]] = collections.defaultdict(dict)
        warned = set()
        for index, field, texture, job in wanted:
            image, reason = job.result()
            if image is not None and scene.backend == "torch":
                import torch

                image = torch.from_numpy(image)
            changed[index][field] = dataclasses.replace(texture, image=image)
            if image is None and texture.resolved_path not in warned:
                warned.add(texture.resolved_path)
                warning = MaterialWarning(
                    f"Could not decode texture '{texture.resolved_path}' ({reason}); "
                    f"its image is None.", path=texture.resolved_path, reason=reason,
                    material=materials[index].name)
                scene.warnings.append(warning)
                if stacklevel is not None:
                    _warnings.warn(warning, stacklevel=stacklevel + 1)
        for index, fields in changed.items():
            materials[index] = dataclasses.replace(materials[index], **fields)

    def close(self):
        self._pool.shutdown(wait=True, cancel_futures=True)


def decode_textures(scene, threads: int, material_root: str):
    """Decodes the used textures of one scene (meshload.load(..., textures=True))."""
    decoder = TextureDecoder(threads, material_root)
    try:
        decoder.finish(scene, decoder.submit(scene))
    finally:
        decoder.close()
    return scene


def with_textures(results: Iterator, threads: int, material_root: str,
                  ahead: int) -> Iterator:
    """(index, result) pairs of a load_many with the textures of each Scene decoded. Up to
    ``ahead`` results are taken early so that decoding overlaps loading; a file used by
    several meshes is decoded once."""
    from ._scene import ParseError

    decoder = TextureDecoder(threads, material_root)
    waiting = collections.deque()
    try:
        for index, result in results:
            wanted = None if isinstance(result, ParseError) else decoder.submit(result)
            waiting.append((index, result, wanted))
            while len(waiting) > ahead:
                yield _finished(decoder, waiting.popleft())
        while waiting:
            yield _finished(decoder, waiting.popleft())
    finally:
        decoder.close()


def _finished(decoder, item):
    index, result, wanted = item
    if wanted is not None:
        decoder.finish(result, wanted)
    return index, result


# --- other backends and libraries ------------------------------------------------------------

def _convert(value, backend):
    """value (a tensor or ndarray) in the other backend, sharing its memory."""
    if backend == "numpy":
        import torch

        if isinstance(value, torch.Tensor):
            return value.numpy()
    else:
        import numpy as np

        if isinstance(value, np.ndarray):
            import torch

            return torch.from_numpy(value)
    return value


_ARRAYS = ("positions", "texcoords", "normals", "colors", "face_offsets",
           "corner_position_idx", "corner_texcoord_idx", "corner_normal_idx", "faces",
           "texcoord_idx", "normal_idx", "triangle_face", "material_ids", "smoothing_groups",
           "line_offsets", "line_position_idx", "line_texcoord_idx", "lines", "points",
           "source_position_idx")


class SceneView:
    """A meshload.Scene seen through the other array backend: every array property is the
    scene's own array as a numpy.ndarray or torch.Tensor sharing its memory (no copy);
    everything else is the scene's. Made by ``Scene.to_numpy()`` and ``Scene.to_torch()``;
    ``scene`` is the Scene it shows. Keeps the scene alive; pickles as the scene and backend.
    """

    __slots__ = ("scene", "_backend")

    def __init__(self, scene, backend: str):
        self.scene = scene
        self._backend = backend

    @property
    def backend(self) -> str:
        return self._backend

    def __getattr__(self, name):
        value = getattr(self.scene, name)
        if name in _ARRAYS:
            return _convert(value, self._backend)
        if name == "material_colors":
            return lambda: {k: _convert(v, self._backend) for k, v in value().items()}
        if name in ("vertex_normals", "face_normals"):
            return lambda *args, **kwargs: _convert(value(*args, **kwargs), self._backend)
        return value

    def to_numpy(self):
        return _view(self.scene, "numpy")

    def to_torch(self):
        return _view(self.scene, "torch")

    def to_trimesh(self):
        return to_trimesh(self.scene)

    def __reduce__(self):
        return (SceneView, (self.scene, self._backend))

    def __repr__(self) -> str:
        return f"SceneView(backend={self._backend!r}, scene={self.scene!r})"


def _view(scene, backend):
    if scene.backend == backend:
        return scene
    return SceneView(scene, backend)


def to_numpy(self):
    """The scene with numpy.ndarray arrays sharing its memory: the scene itself when its
    backend is "numpy", else a meshload.SceneView of it (no copy)."""
    return _view(self, "numpy")


def to_torch(self):
    """The scene with torch.Tensor arrays sharing its memory: the scene itself when its
    backend is "torch", else a meshload.SceneView of it (no copy)."""
    return _view(self, "torch")


def to_trimesh(self):
    """A trimesh.Trimesh of the scene's triangles (``pip install trimesh``).

    Needs triangles: load with ``triangulate=True`` unless every face already has three
    corners. Vertices are the scene's positions in order (``process=False``: nothing
    merged or dropped), with its vertex colours and, when some corner has one, per-vertex
    normals. UVs need one index per vertex: with ``single_index=True`` the texture
    coordinates become ``visual.uv``, with the diffuse image (textures=True) of the first
    material that has one as the material's image. Lines and points are left out.
    """
    try:
        import trimesh
    except ImportError as error:
        raise ImportError("Scene.to_trimesh needs trimesh (pip install trimesh)") from error
    import numpy as np

    scene = to_numpy(self)
    faces = scene.faces
    if faces is None or (len(faces) and faces.shape[1] != 3):
        raise ValueError("Scene.to_trimesh needs triangles: load with triangulate=True")
    faces = np.asarray(faces)
    if len(faces) == 0:
        faces = np.zeros((0, 3), dtype=np.int64)
    kwargs = {}
    normal_idx = np.asarray(scene.corner_normal_idx)
    if self.single_index or np.array_equal(normal_idx, np.asarray(scene.corner_position_idx)):
        if len(scene.normals) == len(scene.positions) and (normal_idx >= 0).any():
            kwargs["vertex_normals"] = np.asarray(scene.normals)
    if len(scene.colors):
        kwargs["vertex_colors"] = np.asarray(scene.colors)
    mesh = trimesh.Trimesh(vertices=np.asarray(scene.positions), faces=faces, process=False,
                           **kwargs)
    if self.single_index and len(scene.texcoords) == len(scene.positions) and len(faces):
        image = None
        for material in self.materials:
            texture = material.diffuse_texture
            if texture is not None and getattr(texture, "image", None) is not None:
                image = _pil_image(texture.image)
                break
        material = trimesh.visual.material.SimpleMaterial(image=image) if image else None
        mesh.visual = trimesh.visual.TextureVisuals(uv=np.asarray(scene.texcoords),
                                                    image=image, material=material)
    return mesh


def _pil_image(image):
    from PIL import Image

    array = image.numpy() if hasattr(image, "numpy") else image
    if array.shape[2] == 1:
        array = array[:, :, 0]
    return Image.fromarray(array)


# Methods bound in C++ have no inspect.signature, so help() shows no parameters for them:
# each is given a Python wrapper with the bound method's text.
_bound_material_colors = Scene.material_colors


def material_colors(self) -> dict[str, torch.Tensor | numpy.ndarray]:
    return _bound_material_colors(self)


material_colors.__doc__ = _bound_material_colors.__nb_signature__[0][1]


def attach():
    """Adds the render methods to meshload.Scene."""
    Scene.material_colors = material_colors
    Scene.vertex_normals = vertex_normals
    Scene.face_normals = face_normals
    Scene.to_numpy = to_numpy
    Scene.to_torch = to_torch
    Scene.to_trimesh = to_trimesh
