"""PyTorch integration: a map-style dataset of OBJ files and a collate function that packs a
batch of scenes the way batched mesh libraries hold meshes of different sizes.

Importing this module imports torch.
"""
from __future__ import annotations

import dataclasses
import os
from typing import Iterable, List, Optional, Sequence

import torch
import torch.utils.data

from . import _scene
from ._many import _path_list

__all__ = ["MeshDataset", "PackedMeshes", "collate_packed"]


class MeshDataset(torch.utils.data.Dataset):
    """One ``meshload.Scene`` per OBJ file, loaded when indexed.

    Works with ``torch.utils.data.DataLoader`` with and without worker processes (the
    dataset holds only its paths and options, so it pickles). Each load uses up to
    ``threads`` threads; with several workers, ``threads=1`` keeps the machine from being
    oversubscribed by large files.

    Args:
        paths: the OBJ files (str or os.PathLike).
        **load_options: passed to ``meshload.load`` (triangulate, materials, backend,
            threads, material_root).
    """

    def __init__(self, paths: Iterable["os.PathLike[str] | str"], **load_options):
        self.paths: List[str] = _path_list(paths)
        unknown = set(load_options) - {"triangulate", "materials", "backend", "threads",
                                       "material_root"}
        if unknown:
            raise TypeError(f"unexpected load options: {', '.join(sorted(unknown))}")
        _scene._check_options(load_options.get("triangulate", False),
                              load_options.get("materials", "optional"),
                              load_options.get("backend", "torch"),
                              load_options.get("threads"))
        self.load_options = dict(load_options)

    def __len__(self) -> int:
        return len(self.paths)

    def __getitem__(self, index: int):
        return _scene.load(self.paths[index], **self.load_options)


@dataclasses.dataclass
class PackedMeshes:
    """A batch of meshes held packed: every mesh's elements concatenated, with the first
    row of each mesh in the ``mesh_*_offsets`` arrays (B+1 entries, the last one the total),
    so mesh i's vertices are ``positions[mesh_vertex_offsets[i]:mesh_vertex_offsets[i+1]]``.
    Vertex indices are shifted to index the packed ``positions``.

    Attributes:
        positions: (sum V, 3) float32.
        mesh_vertex_offsets: (B+1,) int64.
        face_offsets: (sum F + 1,) int64: face f uses corners
            ``corner_position_idx[face_offsets[f]:face_offsets[f+1]]``.
        corner_position_idx: (sum C,) int64.
        faces: (sum F, k) int64 when every face of the batch has k corners, else None.
        material_ids: (sum F,) int64, each mesh's own material ids (-1 for none).
        mesh_face_offsets: (B+1,) int64.
    """

    positions: torch.Tensor
    mesh_vertex_offsets: torch.Tensor
    face_offsets: torch.Tensor
    corner_position_idx: torch.Tensor
    faces: Optional[torch.Tensor]
    material_ids: torch.Tensor
    mesh_face_offsets: torch.Tensor

    def __len__(self) -> int:
        return self.mesh_vertex_offsets.shape[0] - 1

    def to(self, *args, **kwargs) -> "PackedMeshes":
        """The batch with every tensor moved by ``Tensor.to(*args, **kwargs)``."""
        return dataclasses.replace(self, **{
            field.name: getattr(self, field.name).to(*args, **kwargs)
            for field in dataclasses.fields(self) if getattr(self, field.name) is not None})


def _tensor(array) -> torch.Tensor:
    return array if isinstance(array, torch.Tensor) else torch.as_tensor(array)


def _offsets(counts: Sequence[int]) -> torch.Tensor:
    out = torch.zeros(len(counts) + 1, dtype=torch.int64)
    if counts:
        torch.cumsum(torch.tensor(counts, dtype=torch.int64), 0, out=out[1:])
    return out


def collate_packed(scenes: Sequence) -> PackedMeshes:
    """Packs a batch of ``meshload.Scene`` (torch or numpy backend) into ``PackedMeshes``.

    For ``DataLoader(dataset, batch_size=..., collate_fn=meshload.torch.collate_packed)``.
    """
    scenes = list(scenes)
    positions = [_tensor(s.positions) for s in scenes]
    face_offsets = [_tensor(s.face_offsets) for s in scenes]
    corners = [_tensor(s.corner_position_idx) for s in scenes]
    vertex_offsets = _offsets([p.shape[0] for p in positions])
    face_counts = [f.shape[0] - 1 for f in face_offsets]
    corner_starts = _offsets([c.shape[0] for c in corners])

    packed_face_offsets = torch.cat(
        [f[:-1] + corner_starts[i] for i, f in enumerate(face_offsets)]
        + [corner_starts[-1:]])
    packed_corners = torch.cat([c + vertex_offsets[i] for i, c in enumerate(corners)]
                               or [torch.zeros(0, dtype=torch.int64)])
    faces = None
    shaped = [s.faces for s in scenes]
    if scenes and all(f is not None for f in shaped):
        widths = {f.shape[1] for f, n in zip(shaped, face_counts) if n}
        if len(widths) <= 1:
            width = widths.pop() if widths else shaped[0].shape[1]
            faces = packed_corners.reshape(-1, width)
    return PackedMeshes(
        positions=torch.cat(positions) if positions else torch.zeros((0, 3), dtype=torch.float32),
        mesh_vertex_offsets=vertex_offsets,
        face_offsets=packed_face_offsets,
        corner_position_idx=packed_corners,
        faces=faces,
        material_ids=torch.cat([_tensor(s.material_ids) for s in scenes]
                               or [torch.zeros(0, dtype=torch.int64)]),
        mesh_face_offsets=_offsets(face_counts),
    )
