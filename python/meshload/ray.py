"""Ray Data integration: OBJ files as a ``ray.data.Dataset`` with one row per file, read
with Ray's own file listing and partitioning, so a collection larger than one machine is
loaded by a Ray cluster. Needs ``pip install "meshload[ray]"``.
"""
from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Union

import ray.data

from . import _scene

__all__ = ["read_obj"]

# The arrays of a row, each a tensor column (rows differ in their shapes).
ARRAYS = ("positions", "texcoords", "normals", "colors", "face_offsets", "corner_position_idx",
          "corner_texcoord_idx", "corner_normal_idx", "material_ids", "smoothing_groups",
          "line_offsets", "line_position_idx", "points")


class _LoadRow:
    """Turns a row of ray.data.read_binary_files (bytes, path) into a row of arrays."""

    def __init__(self, triangulate: bool, materials: str, material_root: Optional[str]):
        self.triangulate = triangulate
        self.materials = materials
        self.material_root = material_root

    def __call__(self, row: Dict[str, Any]) -> Dict[str, Any]:
        path = row["path"]
        # mtllib names resolve beside the file when it is on a local file system.
        base = os.path.dirname(path) if os.path.isdir(os.path.dirname(path) or ".") else None
        try:
            scene = _scene.loads(row["bytes"], base_dir=base, triangulate=self.triangulate,
                                 materials=self.materials, backend="numpy", threads=1,
                                 material_root=self.material_root)
        except _scene.ParseError as error:
            raise _scene.ParseError(error.code, error.message, error.line_num, error.line,
                                    path, error.category) from None
        out: Dict[str, Any] = {
            "path": path,
            "num_vertices": scene.positions.shape[0],
            "num_faces": scene.face_offsets.shape[0] - 1,
            "num_corners": scene.corner_position_idx.shape[0],
            "num_shapes": len(scene.shapes),
            "material_names": [m.name for m in scene.materials],
        }
        for name in ARRAYS:
            out[name] = getattr(scene, name)
        if self.triangulate:
            out["triangle_face"] = scene.triangle_face
        return out


def read_obj(paths: Union[str, "os.PathLike[str]", List[Union[str, "os.PathLike[str]"]]], *,
             triangulate: bool = False, materials: str = "optional",
             material_root: Optional[Union[str, "os.PathLike[str]"]] = None,
             file_extensions: Optional[List[str]] = ("obj",),
             **read_args) -> "ray.data.Dataset":
    """Reads OBJ files into a Ray Dataset with one row per file.

    Files are listed and partitioned by ``ray.data.read_binary_files`` (local paths,
    directories, or any file system Ray supports) and each is loaded with
    ``meshload.loads`` on a Ray worker. A row holds ``path``, the counts ``num_vertices``,
    ``num_faces``, ``num_corners``, ``num_shapes``, the ``material_names``, and the scene's
    arrays as tensor columns (``positions``, ``face_offsets``, ``corner_position_idx`` and
    the others of ``meshload.Scene``; ``triangle_face`` with ``triangulate=True``).

    Args:
        paths: a file or directory, or a list of them.
        triangulate, materials, material_root: as for ``meshload.load``; material
            libraries are looked up beside each file when it is local.
        file_extensions: only files with these extensions (None: every file).
        **read_args: passed to ``ray.data.read_binary_files`` (e.g. ``filesystem``,
            ``override_num_blocks``).

    Returns:
        a lazy ``ray.data.Dataset``; a file that fails to load raises its
        ``meshload.ParseError`` (with the file's path) when the dataset is executed.
    """
    _scene._check_options(triangulate, materials, "numpy", None)
    if isinstance(paths, (list, tuple)):
        paths = [os.fspath(p) for p in paths]
    else:
        paths = os.fspath(paths)
    root = None if material_root is None else os.fspath(material_root)
    extensions = None if file_extensions is None else list(file_extensions)
    files = ray.data.read_binary_files(paths, include_paths=True, file_extensions=extensions,
                                       **read_args)
    return files.map(_LoadRow(triangulate, materials, root))
