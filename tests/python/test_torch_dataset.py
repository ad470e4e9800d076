"""What crosses a process boundary pickles: ParsedMesh (and Scene) by their arrays; the
PyTorch datasets and their packed and padded batches with DataLoader in the same and in
worker processes (fork and spawn), with a broken file among good ones."""
import pickle
import shutil

import pytest
import torch

import meshload

from conftest import PROJECT_ROOT

MESH_NAMES = ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
              "normal_idx", "lines"]

MESH_TEXTS = {
    "empty": "",
    "points only": "v 1 2 3\nv 4 5 6\n",
    "full": ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\n"
             "f 1/1/1 2/2/1 3/1/1\nf 2//1 4//1 3//1\nl 1 4\n"),
    "quads": "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\nf 4 3 2 1\n",
}


@pytest.mark.parametrize("text", MESH_TEXTS.values(), ids=MESH_TEXTS.keys())
def test_parsed_mesh_pickles(text):
    mesh = meshload.load_obj_string(text)
    copy = pickle.loads(pickle.dumps(mesh))
    assert isinstance(copy, meshload.ParsedMesh)
    assert repr(copy) == repr(mesh)
    for name in MESH_NAMES:
        original, restored = getattr(mesh, name), getattr(copy, name)
        assert restored.dtype == original.dtype and torch.equal(restored, original), name
    assert copy.positions.data_ptr() != mesh.positions.data_ptr() or mesh.positions.numel() == 0


def mesh_state(**entries):
    """A ParsedMesh state of empty arrays, with the given entries replaced."""
    order = [("faces", 3), ("texcoord_idx", 3), ("normal_idx", 3), ("lines", 2),
             ("material_ids", 1), ("positions", 3), ("normals", 3), ("texcoords", 2)]
    return tuple(entries.get(name, (0, cols, b"")) for name, cols in order)


BAD_STATES = {
    "too few entries": mesh_state()[:7],
    "part of an element": mesh_state(positions=(0, 3, b"\0" * 7)),
    "rows do not fit the bytes": mesh_state(positions=(1, 3, b"\0" * 24)),
    "corners without faces": mesh_state(faces=(1, 3, b"\0" * 24)),
}


@pytest.mark.parametrize("state", BAD_STATES.values(), ids=BAD_STATES.keys())
def test_parsed_mesh_rejects_a_state_that_does_not_match(state):
    mesh = meshload.ParsedMesh.__new__(meshload.ParsedMesh)
    with pytest.raises(ValueError, match="ParsedMesh state does not match its shape"):
        mesh.__setstate__(state)


SCENE_ARRAYS = ["positions", "texcoords", "normals", "face_offsets", "corner_position_idx",
                "corner_texcoord_idx", "corner_normal_idx", "faces", "material_ids", "lines",
                "points", "triangle_face"]

SCENE_FILES = {
    "tri.obj": "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 2//1 4//1 3//1\n",
    "quad.obj": "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n",
    "mixed.obj": ("o a\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nf 1 2 3 4\nf 2 5 3\n"
                  "o b\nl 1 2 3\np 4\n"),
    "points.obj": "v 5 5 5\np 1\n",
}


@pytest.fixture(scope="module")
def scene_paths(tmp_path_factory):
    root = tmp_path_factory.mktemp("dataset")
    for name, text in SCENE_FILES.items():
        (root / name).write_text(text)
    return [root / name for name in SCENE_FILES]


def assert_same_scene(scene, expected):
    for name in SCENE_ARRAYS:
        a, b = getattr(scene, name), getattr(expected, name)
        assert (a is None) == (b is None), name
        if a is not None:
            assert torch.equal(torch.as_tensor(a), torch.as_tensor(b)), name
    assert [s.name for s in scene.shapes] == [s.name for s in expected.shapes]


@pytest.mark.parametrize("triangulate", [False, True])
def test_scene_pickles(scene_paths, triangulate):
    for path in scene_paths:
        scene = meshload.load(path, triangulate=triangulate)
        assert_same_scene(pickle.loads(pickle.dumps(scene)), scene)


def test_dataset_indexes_loads(scene_paths):
    from meshload.torch import MeshDataset
    dataset = MeshDataset(scene_paths, triangulate=True)
    assert len(dataset) == len(scene_paths)
    for i, path in enumerate(scene_paths):
        assert_same_scene(dataset[i], meshload.load(path, triangulate=True))
    copy = pickle.loads(pickle.dumps(dataset))
    assert copy.paths == dataset.paths and copy.load_options == {"triangulate": True}


def test_dataset_arguments():
    from meshload.torch import MeshDataset
    assert len(MeshDataset([])) == 0
    with pytest.raises(TypeError, match="not a single path"):
        MeshDataset("one.obj")
    with pytest.raises(TypeError, match="unexpected load options: colour"):
        MeshDataset([], colour=True)
    with pytest.raises(ValueError):
        MeshDataset([], materials="maybe")


COLLECTION = {
    "coloured.obj": ("v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nvt 0.5 0.5\nvn 0 0 1\n"
                     "f 1/1/1 2/1/1 3/1/1\nl 1 2 3\nl 3 1\np 1 2\n"),
    "broken.obj": "v 0 0 0\nv 1 0 0\nf 1 2 7\n",  # index out of bounds on line 3
    "lines.obj": "v 0 0 0\nv 1 1 1\nvt 0 0\nl 1/1 2/1\n",
}
BROKEN = "broken.obj"


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    """Good files with texcoords (some corners without), normals, colours, materials with
    textures, polylines and points, and one broken file, sorted by name."""
    root = tmp_path_factory.mktemp("collection")
    for name in ("house.obj", "house.mtl", "crate.obj", "crate.mtl"):
        shutil.copy(PROJECT_ROOT / "examples" / name, root / name)
    for name, text in COLLECTION.items():
        (root / name).write_text(text)
    return sorted(str(p) for p in root.glob("*.obj"))


def good(paths):
    return [p for p in paths if not p.endswith(BROKEN)]


def last_broken(paths):
    return good(paths) + [p for p in paths if p.endswith(BROKEN)]


def as_torch(array):
    return None if array is None else torch.as_tensor(array)


def shifted_back(array, base):
    return torch.where(array >= 0, array - base, array)


def mesh_of_batch(batch, i):
    """Mesh i of a packed batch, sliced out and shifted back to its own indices."""
    def part(name, offsets):
        o = getattr(batch, offsets)
        return getattr(batch, name)[o[i]:o[i + 1]]
    v, t, n = (int(getattr(batch, f"mesh_{k}_offsets")[i]) for k in ("vertex", "texcoord",
                                                                       "normal"))
    m = int(batch.mesh_material_offsets[i])
    f0, f1 = int(batch.mesh_face_offsets[i]), int(batch.mesh_face_offsets[i + 1])
    p0, p1 = int(batch.mesh_polyline_offsets[i]), int(batch.mesh_polyline_offsets[i + 1])
    assert torch.all(part("vertex_mesh", "mesh_vertex_offsets") == i)
    assert torch.all(batch.face_mesh[f0:f1] == i)
    out = dict(
        positions=part("positions", "mesh_vertex_offsets"),
        texcoords=part("texcoords", "mesh_texcoord_offsets"),
        normals=part("normals", "mesh_normal_offsets"),
        face_offsets=batch.face_offsets[f0:f1 + 1] - batch.mesh_corner_offsets[i],
        corner_position_idx=part("corner_position_idx", "mesh_corner_offsets") - v,
        corner_texcoord_idx=shifted_back(part("corner_texcoord_idx", "mesh_corner_offsets"), t),
        corner_normal_idx=shifted_back(part("corner_normal_idx", "mesh_corner_offsets"), n),
        material_ids=shifted_back(batch.material_ids[f0:f1], m),
        smoothing_groups=batch.smoothing_groups[f0:f1],
        lines=part("lines", "mesh_segment_offsets") - v,
        line_offsets=batch.line_offsets[p0:p1 + 1] - batch.mesh_line_vertex_offsets[i],
        line_position_idx=part("line_position_idx", "mesh_line_vertex_offsets") - v,
        line_texcoord_idx=shifted_back(part("line_texcoord_idx", "mesh_line_vertex_offsets"), t),
        points=part("points", "mesh_point_offsets") - v,
        faces=None if batch.faces is None else batch.faces[f0:f1] - v,
    )
    if batch.colors.shape[0]:
        out["colors"] = part("colors", "mesh_vertex_offsets")
    out["materials"] = batch.materials[m:int(batch.mesh_material_offsets[i + 1])]
    return out


def assert_mesh_of_batch(batch, i, path, **load_options):
    scene = meshload.load(path, **load_options)
    assert batch.paths[i] == path
    for name, got in mesh_of_batch(batch, i).items():
        if name == "materials":
            assert got == scene.materials
            continue
        expected = as_torch(getattr(scene, name))
        if name == "colors" and expected.shape[0] == 0:
            expected = torch.ones_like(got)  # white, as in a file where some vertices have colours
        if name == "faces" and (got is None or expected is None or expected.shape[0] == 0):
            continue  # (F, k) views exist per batch and per mesh only when uniform
        assert (got is None) == (expected is None), (path, name)
        if got is not None:
            assert got.dtype == expected.dtype and torch.equal(got, expected), (path, name)


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_every_mesh_slices_back_out_of_a_packed_batch(collection, backend):
    from meshload.torch import MeshDataset, collate_packed
    dataset = MeshDataset(good(collection), backend=backend)
    order = [2, 0, 3, 1, 0]
    batch = collate_packed(dataset.__getitems__(order))
    assert len(batch) == 5 and batch.indices.tolist() == order
    assert batch.colors.shape == batch.positions.shape
    assert batch.faces is None  # quads, triangles and a hexagon
    for i, index in enumerate(order):
        assert_mesh_of_batch(batch, i, dataset.paths[index])
    # Materials were shifted into the batch's list.
    assert batch.material_ids.max() >= len(meshload.load(dataset.paths[order[0]]).materials)
    # A batch of Scenes alone, without indices and paths.
    plain = collate_packed([dataset[i] for i in order])
    assert plain.indices.tolist() == [-1] * 5 and plain.paths == [None] * 5
    assert torch.equal(plain.corner_texcoord_idx, batch.corner_texcoord_idx)


def test_a_uniform_batch_has_its_faces_and_pads(collection):
    from meshload.torch import MeshDataset, collate_packed, collate_padded
    dataset = MeshDataset(good(collection), triangulate=True)
    batch = collate_packed(dataset.__getitems__(range(len(dataset))))
    assert batch.faces.shape == (batch.face_offsets.shape[0] - 1, 3)
    for i, path in enumerate(dataset.paths):
        assert_mesh_of_batch(batch, i, path, triangulate=True)
    padded = collate_padded(dataset.__getitems__(range(len(dataset))))
    scenes = [dataset[i] for i in range(len(dataset))]
    vmax = max(s.positions.shape[0] for s in scenes)
    fmax = max(s.faces.shape[0] for s in scenes)
    assert padded.positions.shape == (len(scenes), vmax, 3)
    assert padded.faces.shape == (len(scenes), fmax, 3)
    for i, scene in enumerate(scenes):
        v, f = int(padded.num_vertices[i]), int(padded.num_faces[i])
        assert torch.equal(padded.positions[i, :v], scene.positions)
        assert torch.all(padded.positions[i, v:] == 0)
        assert torch.equal(padded.faces[i, :f], scene.faces)
        assert torch.all(padded.faces[i, f:] == -1) and torch.all(padded.material_ids[i, f:] == -1)
        assert torch.equal(padded.material_ids[i, :f], scene.material_ids)
        assert padded.materials[i] == scene.materials
    assert padded.paths == dataset.paths
    with pytest.raises(ValueError, match="one corner count"):
        collate_padded([meshload.load(p) for p in good(collection)])


def test_to_converts_floating_tensors_only_and_pin_memory_pins_all(collection, monkeypatch):
    from meshload.torch import MeshDataset, collate_packed, collate_padded
    dataset = MeshDataset(good(collection), triangulate=True)
    for collate in (collate_packed, collate_padded):
        batch = collate(dataset.__getitems__(range(len(dataset))))
        half = batch.to(torch.float16)
        for name, value in vars(batch).items():
            if isinstance(value, torch.Tensor):
                expected = torch.float16 if value.is_floating_point() else value.dtype
                assert getattr(half, name).dtype == expected, name
        if collate is collate_packed:
            assert half.positions[half.faces].shape == (half.faces.shape[0], 3, 3)
        assert batch.to("cpu", torch.float64).positions.dtype == torch.float64
        assert half.paths == batch.paths and half.materials == batch.materials
        # pin_memory needs an accelerator; what matters is that every tensor is pinned.
        pinned = []
        monkeypatch.setattr(torch.Tensor, "pin_memory",
                            lambda self: pinned.append(self) or self.clone())
        copy = batch.pin_memory()
        monkeypatch.undo()
        tensors = [v for v in vars(batch).values() if isinstance(v, torch.Tensor)]
        assert len(pinned) == len(tensors)
        assert torch.equal(copy.positions, batch.positions) and copy.paths == batch.paths


def check_loader_batches(batches, paths):
    """Every good mesh once, sliced out equal to load; the broken file's error with its
    path and line."""
    seen, errors = [], []
    for batch in batches:
        for i, path in enumerate(batch.paths):
            assert_mesh_of_batch(batch, i, path)
            assert paths[int(batch.indices[i])] == path
            seen.append(path)
        errors += batch.errors
    assert sorted(seen) == good(paths)
    assert len(errors) == 1 and isinstance(errors[0], meshload.ParseError)
    assert errors[0].path.endswith(BROKEN) and errors[0].line_num == 3
    assert errors[0].line == "f 1 2 7"


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_data_loader_workers_with_a_broken_file(collection, context):
    from meshload.torch import MeshDataset, collate_packed
    loader_options = dict(batch_size=2, num_workers=2, multiprocessing_context=context,
                          collate_fn=collate_packed)
    dataset = MeshDataset(collection, on_error="return", threads=1)
    check_loader_batches(list(torch.utils.data.DataLoader(dataset, shuffle=True,
                                                          **loader_options)), collection)
    # Raised in a worker, the error reaches the caller as a ParseError with path and line.
    # The broken file comes last: an error while a spawned worker still starts leaves
    # that worker failing to unpickle its arguments (a race of DataLoader's shutdown).
    raising = MeshDataset(last_broken(collection), threads=1)
    with pytest.raises(meshload.ParseError, match="Caught ParseError") as raised:
        list(torch.utils.data.DataLoader(raising, **loader_options))
    assert raised.value.path.endswith(BROKEN) and raised.value.line_num == 3
    assert raised.value.line == "f 1 2 7"


def test_skip_leaves_out_the_broken_file_with_a_warning(collection):
    from meshload.torch import MeshDataset, collate_packed
    dataset = MeshDataset(collection, on_error="skip")
    with pytest.warns(meshload.ParseWarning, match="1 of 5 files failed") as caught:
        batch = collate_packed(dataset.__getitems__(range(5)))
    warning = caught[0].message
    assert warning.count == 1 and warning.path.endswith(BROKEN) and warning.line_num == 3
    assert batch.paths == good(collection) and batch.errors == []
    with pytest.warns(meshload.ParseWarning):
        assert dataset[collection.index(next(p for p in collection if p.endswith(BROKEN)))] is None
    with pytest.raises(ValueError, match="on_error must be"):
        MeshDataset(collection, on_error="ignore")


@pytest.mark.parametrize("num_workers", [0, 2])
def test_iterable_dataset_order_and_shares(collection, num_workers):
    from meshload.torch import MeshIterableDataset
    dataset = MeshIterableDataset(collection, shuffle=True, seed=7, on_error="return")
    order = dataset.order()
    assert sorted(order) == list(range(len(collection)))
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=num_workers)
    samples = list(loader)
    # One file per step, round robin over the workers: the epoch's order itself.
    assert [s.index for s in samples] == order
    for sample in samples:
        assert sample.path == collection[sample.index]
        if sample.path.endswith(BROKEN):
            assert isinstance(sample.scene, meshload.ParseError) and sample.scene.line_num == 3
        else:
            assert_same_scene(sample.scene, meshload.load(sample.path))
    assert MeshIterableDataset(collection, shuffle=True, seed=7).order() == order
    dataset.set_epoch(1)
    assert dataset.order() != order and sorted(dataset.order()) == sorted(order)
    assert MeshIterableDataset(collection).order() == list(range(len(collection)))


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_iterable_dataset_batches_with_a_broken_file(collection, context):
    from meshload.torch import MeshIterableDataset, collate_packed
    dataset = MeshIterableDataset(collection, shuffle=True, on_error="return")
    loader = torch.utils.data.DataLoader(dataset, batch_size=2, num_workers=2,
                                         multiprocessing_context=context,
                                         collate_fn=collate_packed)
    check_loader_batches(list(loader), collection)
    raising = torch.utils.data.DataLoader(MeshIterableDataset(last_broken(collection)),
                                          batch_size=2, num_workers=2,
                                          multiprocessing_context=context,
                                          collate_fn=collate_packed)
    with pytest.raises(meshload.ParseError) as raised:
        list(raising)
    assert raised.value.path.endswith(BROKEN) and raised.value.line_num == 3


def test_iterable_dataset_skip_counts_in_one_warning(collection):
    from meshload.torch import MeshIterableDataset
    dataset = MeshIterableDataset(collection * 2, on_error="skip", threads=2)
    with pytest.warns(meshload.ParseWarning, match="2 of 10 files failed") as caught:
        samples = list(dataset)
    assert [s.path for s in samples] == good(collection) * 2
    assert caught[0].message.count == 2 and len(caught[0].message.errors) == 2
    assert pickle.loads(pickle.dumps(dataset)).paths == dataset.paths
    with pytest.raises(TypeError, match="unexpected load options: ordered"):
        MeshIterableDataset(collection, ordered=False)
    with pytest.raises(TypeError, match="shuffle must be bool"):
        MeshIterableDataset(collection, shuffle=1)


@pytest.mark.parametrize("items", [[], [None, meshload.ParseError(3, "Bad.", 1, "f", "x.obj")]],
                         ids=["no items", "nothing loaded"])
def test_collate_a_batch_without_meshes(items):
    from meshload.torch import collate_packed, collate_padded
    batch = collate_packed(items)
    assert len(batch) == 0 and batch.positions.shape == (0, 3)
    assert batch.face_offsets.tolist() == [0] and batch.line_offsets.tolist() == [0]
    assert batch.mesh_vertex_offsets.tolist() == [0] and batch.faces is None
    assert [e.path for e in batch.errors] == [e.path for e in items if e is not None]
    padded = collate_padded(items)
    assert padded.positions.shape == (0, 0, 3) and padded.faces.shape == (0, 0, 3)
