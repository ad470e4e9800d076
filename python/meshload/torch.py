"""PyTorch integration: datasets of OBJ files and collate functions that batch scenes the
way batched mesh libraries hold meshes of different sizes (packed or padded).

Which dataset to pick:

- ``MeshDataset`` (map-style): random access, any sampler, ``DataLoader(shuffle=True)``;
  each file is loaded when indexed, so it scales with the number of worker processes.
- ``MeshIterableDataset``: each worker (or the main process) loads its share of the
  files with ``load_many`` on several threads at once, which is as fast with 0 to 2
  workers as the map-style dataset with many; shuffling is by ``seed`` and ``set_epoch``.

Importing this module imports torch.
"""
from __future__ import annotations

import dataclasses
import inspect
import math
import os
import warnings as _warnings
from typing import Iterable, Iterator, List, NamedTuple, Optional, Sequence, Union

import numpy as np
import torch
import torch.utils.data

from . import _many, _scene
from ._arguments import check_bool
from ._threads import hardware_threads
from ._errors import ParseError, ParseWarning
from ._many import _path_list

__all__ = ["MeshDataset", "MeshIterableDataset", "MeshSample", "PackedMeshes", "PaddedMeshes",
           "collate_packed", "collate_padded"]

_ON_ERROR = ("raise", "skip", "return")


def _check_on_error(on_error):
    if not isinstance(on_error, str) or on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'raise', 'skip' or 'return', not {on_error!r}")


def _check_load_options(function, fixed, load_options, threads=None):
    """Checks ``load_options`` against the keyword arguments of ``function`` (less those in
    ``fixed``, which the dataset sets itself) the way a call would."""
    keywords = {name for name, p in inspect.signature(function).parameters.items()
                if p.kind is inspect.Parameter.KEYWORD_ONLY} - set(fixed)
    unknown = set(load_options) - keywords
    if unknown:
        raise TypeError(f"unexpected load options: {', '.join(sorted(unknown))}")
    _scene._check_options(load_options.get("triangulate", False),
                          load_options.get("materials", "optional"),
                          load_options.get("backend", "torch"),
                          load_options.get("threads", threads))


def _skip_warning(errors: Sequence[ParseError], total: int) -> ParseWarning:
    first = errors[0]
    return ParseWarning(
        f"{len(errors)} of {total} files failed to load and were left out; the first: {first}",
        path=first.path, code=first.code, message=first.message, line_num=first.line_num,
        line=first.line, count=len(errors), errors=tuple(errors))


class MeshSample(NamedTuple):
    """One file of a ``MeshIterableDataset``: its position in the dataset's ``paths``, its
    path, and its Scene (its ParseError with ``on_error="return"``)."""

    index: int
    path: str
    scene: Union["_scene.Scene", ParseError]


class _Samples(list):
    """The items of a batch of a MeshDataset, with the index and path of each."""

    def __init__(self, items, indices, paths):
        super().__init__(items)
        self.indices = indices
        self.paths = paths


class MeshDataset(torch.utils.data.Dataset):
    """One ``meshload.Scene`` per OBJ file, loaded when indexed.

    Works with ``torch.utils.data.DataLoader`` with and without worker processes (the
    dataset holds only its paths and options, so it pickles). Each load uses up to
    ``threads`` threads; with several workers, ``threads=1`` keeps the machine from being
    oversubscribed by large files. Batches fetched by a DataLoader carry each mesh's
    index and path to ``collate_packed`` and ``collate_padded``.

    Args:
        paths: the OBJ files (str or os.PathLike).
        on_error: what a file that fails to load gives: "raise" raises its
            ``meshload.ParseError``; "return" gives the ParseError in the Scene's place
            (it pickles with its attributes, and the collate functions gather them in
            ``errors``); "skip" leaves the file out of its batch (indexing it alone
            gives None) with a ``meshload.ParseWarning`` that counts the files left out.
        **load_options: passed to ``meshload.load`` (triangulate, materials, backend,
            threads, material_root, ...).
    """

    def __init__(self, paths: Iterable["os.PathLike[str] | str"], *, on_error: str = "raise",
                 **load_options):
        self.paths: List[str] = _path_list(paths)
        _check_on_error(on_error)
        _check_load_options(_scene.load, (), load_options)
        self.on_error = on_error
        self.load_options = dict(load_options)

    def __len__(self) -> int:
        return len(self.paths)

    def _load(self, index: int):
        try:
            return _scene.load(self.paths[index], **self.load_options)
        except ParseError as error:
            if self.on_error == "raise":
                raise
            return error

    def __getitem__(self, index: int):
        result = self._load(index)
        if isinstance(result, ParseError) and self.on_error == "skip":
            _warnings.warn(_skip_warning([result], 1), stacklevel=2)
            return None
        return result

    def __getitems__(self, indices: Sequence[int]) -> List:
        # What DataLoader calls for a batch: the items with their indices and paths.
        items, kept, skipped = [], [], []
        for index in indices:
            result = self._load(index)
            if isinstance(result, ParseError) and self.on_error == "skip":
                skipped.append(result)
                continue
            items.append(result)
            kept.append(index)
        if skipped:
            _warnings.warn(_skip_warning(skipped, len(indices)), stacklevel=2)
        return _Samples(items, kept, [self.paths[i] for i in kept])


class MeshIterableDataset(torch.utils.data.IterableDataset):
    """The OBJ files loaded with ``meshload.load_many``, yielded as ``MeshSample``.

    Each DataLoader worker takes its own share of the epoch's files (every
    ``num_workers``-th one; with ``torch.distributed`` initialised, of this rank's share)
    and loads it with ``load_many`` on several threads while the batches are consumed.
    The order is the files' order, or with ``shuffle=True`` a permutation drawn from
    ``seed`` and the epoch set by ``set_epoch`` (call it before each epoch, as for
    ``DistributedSampler``; workers made with ``persistent_workers=True`` keep the epoch
    they started with), the same for any number of workers.

    Args:
        paths: the OBJ files (str or os.PathLike).
        shuffle: load the files in a random order drawn from ``seed`` and the epoch.
        seed: the seed of that order.
        on_error: "raise" raises a file's ``meshload.ParseError`` (ending the epoch);
            "return" yields a MeshSample holding the ParseError; "skip" leaves the file
            out and, at the end of each worker's share, warns with a
            ``meshload.ParseWarning`` that counts the files left out (its ``errors``
            holds their ParseErrors).
        threads: threads of each worker's ``load_many``; None for the CPUs this process
            may use, divided among the workers.
        **load_options: passed to ``meshload.load_many`` (triangulate, materials,
            backend, material_root, ...).
    """

    def __init__(self, paths: Iterable["os.PathLike[str] | str"], *, shuffle: bool = False,
                 seed: int = 0, on_error: str = "raise", threads: Optional[int] = None,
                 **load_options):
        self.paths: List[str] = _path_list(paths)
        check_bool("shuffle", shuffle)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise TypeError(f"seed must be int, not {type(seed).__name__}")
        _check_on_error(on_error)
        _check_load_options(_many.load_many, ("threads", "ordered", "on_error", "with_paths"),
                            load_options, threads)
        self.shuffle = shuffle
        self.seed = seed
        self.epoch = 0
        self.on_error = on_error
        self.threads = threads
        self.load_options = dict(load_options)

    def __len__(self) -> int:
        return len(self.paths)

    def set_epoch(self, epoch: int) -> None:
        """Sets the epoch whose order the next iteration follows (with ``shuffle=True``)."""
        self.epoch = int(epoch)

    def order(self) -> List[int]:
        """The indices of ``paths`` in this epoch's order, before they are shared out."""
        if not self.shuffle:
            return list(range(len(self.paths)))
        generator = torch.Generator()
        generator.manual_seed((self.seed * 0x9E3779B97F4A7C15 + self.epoch) % 2**64)
        return torch.randperm(len(self.paths), generator=generator).tolist()

    def _share(self):
        shares, share = 1, 0
        if torch.distributed.is_available() and torch.distributed.is_initialized():
            shares = torch.distributed.get_world_size()
            share = torch.distributed.get_rank()
        info = torch.utils.data.get_worker_info()
        workers = 1 if info is None else info.num_workers
        if info is not None:
            share = share * workers + info.id
            shares *= workers
        return self.order()[share::shares], workers

    def __iter__(self) -> Iterator[MeshSample]:
        indices, workers = self._share()
        threads = self.threads
        if threads is None:
            threads = max(1, hardware_threads() // workers)
        files = [self.paths[i] for i in indices]
        results = _many.load_many(files, threads=threads, on_error="return", **self.load_options)
        skipped = []
        try:
            for index, path, result in zip(indices, files, results):
                if isinstance(result, ParseError):
                    if self.on_error == "raise":
                        raise result
                    if self.on_error == "skip":
                        skipped.append(result)
                        continue
                yield MeshSample(index, path, result)
        finally:
            results.close()
        if skipped:
            _warnings.warn(_skip_warning(skipped, len(files)), stacklevel=2)


class _TensorBatch:
    """What both batch layouts share: moving and pinning every tensor."""

    def _tensors(self):
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if isinstance(getattr(self, f.name), torch.Tensor)}

    def __len__(self) -> int:
        return len(self.indices)

    def to(self, *args, **kwargs):
        """The batch with every tensor on the device of ``Tensor.to(*args, **kwargs)``;
        a dtype given converts the floating tensors only (indices stay int64)."""
        device, dtype, non_blocking, _ = torch._C._nn._parse_to(*args, **kwargs)
        moved = {}
        for name, tensor in self._tensors().items():
            if dtype is not None and tensor.is_floating_point():
                moved[name] = tensor.to(device=device, dtype=dtype, non_blocking=non_blocking)
            else:
                moved[name] = tensor.to(device=device, non_blocking=non_blocking)
        return dataclasses.replace(self, **moved)

    def pin_memory(self):
        """A copy of the batch in pinned memory (what ``DataLoader(pin_memory=True)``
        calls)."""
        return dataclasses.replace(self, **{name: tensor.pin_memory()
                                            for name, tensor in self._tensors().items()})


@dataclasses.dataclass
class PackedMeshes(_TensorBatch):
    """A batch of meshes held packed: every mesh's elements concatenated, with the first
    row of each mesh in the ``mesh_*_offsets`` arrays (B+1 entries, the last the total),
    so mesh i's vertices are ``positions[mesh_vertex_offsets[i]:mesh_vertex_offsets[i+1]]``.
    Every index is shifted to index the packed arrays (-1, no element, stays -1).

    Attributes:
        positions: (sum V, 3) float32; ``colors`` (sum V, 3) when any mesh has vertex
            colours (white for the vertices of those without), else (0, 3).
        texcoords: (sum T, 2) float32; normals: (sum N, 3) float32.
        vertex_mesh: (sum V,) int64, the mesh of each vertex; face_mesh: (sum F,) int64.
        face_offsets: (sum F + 1,) int64: face f uses corners
            ``face_offsets[f]:face_offsets[f+1]`` of the corner arrays.
        corner_position_idx, corner_texcoord_idx, corner_normal_idx: (sum C,) int64.
        faces: (sum F, k) int64 when every face of the batch has k corners, else None.
        material_ids: (sum F,) int64 into ``materials``; smoothing_groups: (sum F,) int64.
        materials: the meshes' ``meshload.Material`` lists, one after another.
        lines: (sum S, 2) int64 segments; points: (sum P,) int64.
        line_offsets: (sum L + 1,) int64 into line_position_idx and line_texcoord_idx.
        mesh_vertex_offsets, mesh_texcoord_offsets, mesh_normal_offsets,
        mesh_face_offsets, mesh_corner_offsets, mesh_material_offsets,
        mesh_segment_offsets, mesh_polyline_offsets, mesh_line_vertex_offsets,
        mesh_point_offsets: (B+1,) int64.
        indices: (B,) int64, each mesh's index in its dataset (-1 when not known).
        paths: each mesh's path (None when not known).
        errors: the ParseErrors of the batch's files that failed (``on_error="return"``).
    """

    positions: torch.Tensor
    texcoords: torch.Tensor
    normals: torch.Tensor
    colors: torch.Tensor
    vertex_mesh: torch.Tensor
    face_offsets: torch.Tensor
    corner_position_idx: torch.Tensor
    corner_texcoord_idx: torch.Tensor
    corner_normal_idx: torch.Tensor
    faces: Optional[torch.Tensor]
    face_mesh: torch.Tensor
    material_ids: torch.Tensor
    smoothing_groups: torch.Tensor
    lines: torch.Tensor
    line_offsets: torch.Tensor
    line_position_idx: torch.Tensor
    line_texcoord_idx: torch.Tensor
    points: torch.Tensor
    mesh_vertex_offsets: torch.Tensor
    mesh_texcoord_offsets: torch.Tensor
    mesh_normal_offsets: torch.Tensor
    mesh_face_offsets: torch.Tensor
    mesh_corner_offsets: torch.Tensor
    mesh_material_offsets: torch.Tensor
    mesh_segment_offsets: torch.Tensor
    mesh_polyline_offsets: torch.Tensor
    mesh_line_vertex_offsets: torch.Tensor
    mesh_point_offsets: torch.Tensor
    indices: torch.Tensor
    materials: list = dataclasses.field(default_factory=list)
    paths: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class PaddedMeshes(_TensorBatch):
    """A batch of meshes padded to the largest: mesh i's vertices are
    ``positions[i, :num_vertices[i]]`` and its faces ``faces[i, :num_faces[i]]``, indices
    into its own vertices.

    Attributes:
        positions: (B, Vmax, 3) float32, padded with 0.
        faces: (B, Fmax, k) int64, padded with -1.
        material_ids: (B, Fmax) int64 into ``materials[i]``, padded with -1.
        num_vertices, num_faces: (B,) int64.
        indices, paths, errors: as for ``PackedMeshes``.
        materials: each mesh's list of ``meshload.Material``.
    """

    positions: torch.Tensor
    faces: torch.Tensor
    material_ids: torch.Tensor
    num_vertices: torch.Tensor
    num_faces: torch.Tensor
    indices: torch.Tensor
    materials: list = dataclasses.field(default_factory=list)
    paths: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)


# The collate functions join with NumPy, which runs on the calling thread: torch's
# intra-op threads would contend with the loading threads (and, on a busy machine, made a
# batch 30 times slower).


def _np(array) -> np.ndarray:
    return array.numpy() if isinstance(array, torch.Tensor) else np.asarray(array)


def _offsets(counts: Sequence[int]) -> np.ndarray:
    out = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(np.asarray(counts, dtype=np.int64), out=out[1:])
    return out


_TORCH_DTYPES = {np.dtype(np.int64): torch.int64, np.dtype(np.float32): torch.float32}


def _new(shape, dtype) -> torch.Tensor:
    """An uninitialised tensor; in a DataLoader worker one in shared memory, so that
    sending the batch to the main process copies nothing (as default_collate does)."""
    torch_dtype = _TORCH_DTYPES[np.dtype(dtype)]
    if torch.utils.data.get_worker_info() is None:
        return torch.empty(shape, dtype=torch_dtype)
    proto = torch.empty(0, dtype=torch_dtype)
    storage = proto._typed_storage()._new_shared(math.prod(shape), device="cpu")
    return proto.new(storage).resize_(shape)


def _joined(parts, tail=(), dtype=np.int64, bases=None, keep_negative=False, end=None):
    """The parts in one new tensor; with ``bases``, each part's entries plus its base
    (entries below 0, "none", kept as they are when ``keep_negative``); ``end``, when
    given, is appended (the total of a joined offset array)."""
    rows = sum(p.shape[0] for p in parts)
    tensor = _new((rows + (end is not None),) + tuple(tail), dtype)
    out = tensor.numpy()
    at = 0
    for i, part in enumerate(parts):
        dst = out[at:at + part.shape[0]]
        dst[...] = part
        base = 0 if bases is None else int(bases[i])
        if base and keep_negative:
            np.add(dst, base, out=dst, where=dst >= 0)
        elif base:
            dst += base
        at += part.shape[0]
    if end is not None:
        out[rows] = end
    return tensor


def _joined_offsets(offsets, starts) -> torch.Tensor:
    """Per-mesh offset arrays (each ending in its total) as one, shifted by ``starts``."""
    return _joined([o[:-1] for o in offsets], bases=starts[:-1], end=starts[-1])


def _unpack(items):
    """The scenes of a batch with their dataset indices and paths, and its errors."""
    known_indices = getattr(items, "indices", None)
    known_paths = getattr(items, "paths", None)
    scenes, indices, paths, errors = [], [], [], []
    for position, item in enumerate(items):
        index, path = -1, None
        if isinstance(item, MeshSample):
            index, path, item = item
        elif known_indices is not None:
            index, path = known_indices[position], known_paths[position]
        if item is None:
            continue
        if isinstance(item, ParseError):
            errors.append(item)
            continue
        scenes.append(item)
        indices.append(index)
        paths.append(path)
    return scenes, torch.tensor(indices, dtype=torch.int64), paths, errors


def collate_packed(items: Sequence) -> PackedMeshes:
    """Packs a batch of ``meshload.Scene`` (torch or numpy backend) into ``PackedMeshes``.

    For ``DataLoader(dataset, batch_size=..., collate_fn=meshload.torch.collate_packed)``
    over a ``MeshDataset`` or ``MeshIterableDataset``. Items may be Scenes, MeshSamples,
    ParseErrors (gathered in ``errors``) or None (left out).
    """
    scenes, indices, paths, errors = _unpack(items)

    def arrays(name):
        return [_np(getattr(s, name)) for s in scenes]

    positions, texcoords, normals = arrays("positions"), arrays("texcoords"), arrays("normals")
    face_offsets, corners = arrays("face_offsets"), arrays("corner_position_idx")
    line_offsets, line_vertices = arrays("line_offsets"), arrays("line_position_idx")
    segments, points = arrays("lines"), arrays("points")
    vertex_counts = [p.shape[0] for p in positions]
    face_counts = [f.shape[0] - 1 for f in face_offsets]
    v_starts = _offsets(vertex_counts)
    t_starts = _offsets([t.shape[0] for t in texcoords])
    n_starts = _offsets([n.shape[0] for n in normals])
    c_starts = _offsets([c.shape[0] for c in corners])
    lv_starts = _offsets([v.shape[0] for v in line_vertices])
    m_starts = _offsets([len(s.materials) for s in scenes])

    packed_corners = _joined(corners, bases=v_starts)
    faces = None
    shaped = [s.faces for s in scenes]
    if scenes and all(f is not None for f in shaped):
        widths = {f.shape[1] for f, n in zip(shaped, face_counts) if n}
        if len(widths) <= 1:
            width = widths.pop() if widths else shaped[0].shape[1]
            faces = packed_corners.reshape(-1, width)

    colors = torch.zeros((0, 3), dtype=torch.float32)
    if any(s.colors.shape[0] for s in scenes):
        # White for the vertices of meshes without colours, as within one file.
        colors = _joined([_np(s.colors) if s.colors.shape[0] else np.ones_like(p)
                          for s, p in zip(scenes, positions)], (3,), np.float32)
    joined = _joined

    def offsets(counts):
        return torch.from_numpy(_offsets(counts))

    mesh_index = np.arange(len(scenes), dtype=np.int64)
    return PackedMeshes(
        positions=joined(positions, (3,), np.float32),
        texcoords=joined(texcoords, (2,), np.float32),
        normals=joined(normals, (3,), np.float32),
        colors=colors,
        vertex_mesh=torch.from_numpy(np.repeat(mesh_index, vertex_counts)),
        face_offsets=_joined_offsets(face_offsets, c_starts),
        corner_position_idx=packed_corners,
        corner_texcoord_idx=joined(arrays("corner_texcoord_idx"), bases=t_starts,
                                   keep_negative=True),
        corner_normal_idx=joined(arrays("corner_normal_idx"), bases=n_starts,
                                 keep_negative=True),
        faces=faces,
        face_mesh=torch.from_numpy(np.repeat(mesh_index, face_counts)),
        material_ids=joined(arrays("material_ids"), bases=m_starts, keep_negative=True),
        smoothing_groups=joined(arrays("smoothing_groups")),
        lines=joined(segments, (2,), bases=v_starts),
        line_offsets=_joined_offsets(line_offsets, lv_starts),
        line_position_idx=joined(line_vertices, bases=v_starts),
        line_texcoord_idx=joined(arrays("line_texcoord_idx"), bases=t_starts,
                                 keep_negative=True),
        points=joined(points, bases=v_starts),
        mesh_vertex_offsets=torch.from_numpy(v_starts),
        mesh_texcoord_offsets=torch.from_numpy(t_starts),
        mesh_normal_offsets=torch.from_numpy(n_starts),
        mesh_face_offsets=offsets(face_counts),
        mesh_corner_offsets=torch.from_numpy(c_starts),
        mesh_material_offsets=torch.from_numpy(m_starts),
        mesh_segment_offsets=offsets([s.shape[0] for s in segments]),
        mesh_polyline_offsets=offsets([o.shape[0] - 1 for o in line_offsets]),
        mesh_line_vertex_offsets=torch.from_numpy(lv_starts),
        mesh_point_offsets=offsets([p.shape[0] for p in points]),
        indices=indices,
        materials=[m for s in scenes for m in s.materials],
        paths=paths,
        errors=errors,
    )


def collate_padded(items: Sequence) -> PaddedMeshes:
    """Pads a batch of ``meshload.Scene`` into ``PaddedMeshes`` (positions (B, Vmax, 3),
    faces (B, Fmax, k) padded with -1, and the lengths).

    Every face of the batch must have the same corner count k (load with
    ``triangulate=True`` for meshes of mixed polygons). Items as for ``collate_packed``.

    Raises:
        ValueError: when the faces of the batch differ in their corner counts.
    """
    scenes, indices, paths, errors = _unpack(items)
    widths = set()
    for scene in scenes:
        if scene.face_offsets.shape[0] > 1:
            widths.add(None if scene.faces is None else scene.faces.shape[1])
    if len(widths) > 1 or None in widths:
        raise ValueError("collate_padded needs faces of one corner count in the batch; "
                         "load with triangulate=True or use collate_packed")
    width = widths.pop() if widths else 3
    vertex_counts = [s.positions.shape[0] for s in scenes]
    face_counts = [s.face_offsets.shape[0] - 1 for s in scenes]
    batch = len(scenes)
    positions = np.zeros((batch, max(vertex_counts, default=0), 3), dtype=np.float32)
    faces = np.full((batch, max(face_counts, default=0), width), -1, dtype=np.int64)
    material_ids = np.full(faces.shape[:2], -1, dtype=np.int64)
    for i, scene in enumerate(scenes):
        positions[i, :vertex_counts[i]] = _np(scene.positions)
        if face_counts[i]:
            faces[i, :face_counts[i]] = _np(scene.faces)
            material_ids[i, :face_counts[i]] = _np(scene.material_ids)
    return PaddedMeshes(
        positions=torch.from_numpy(positions), faces=torch.from_numpy(faces),
        material_ids=torch.from_numpy(material_ids),
        num_vertices=torch.tensor(vertex_counts, dtype=torch.int64),
        num_faces=torch.tensor(face_counts, dtype=torch.int64),
        indices=indices, materials=[list(s.materials) for s in scenes], paths=paths,
        errors=errors)
