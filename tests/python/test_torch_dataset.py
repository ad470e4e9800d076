"""What crosses a process boundary pickles: ParsedMesh (and Scene) by their arrays; the
PyTorch dataset and its packed batches with DataLoader in the same and in worker processes."""
import pickle

import pytest
import torch

import meshload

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


def expected_packed(scenes):
    """The packed batch built the slow way, one mesh after another."""
    positions, offsets, corners, face_offsets, materials = [], [0], [], [0], []
    face_counts = [0]
    for scene in scenes:
        base = sum(len(p) for p in positions)
        positions.append(torch.as_tensor(scene.positions))
        offsets.append(offsets[-1] + scene.positions.shape[0])
        f = torch.as_tensor(scene.face_offsets)
        start = sum(len(c) for c in corners)
        corners.append(torch.as_tensor(scene.corner_position_idx) + base)
        face_offsets += [start + int(x) for x in f[1:]]
        materials.append(torch.as_tensor(scene.material_ids))
        face_counts.append(face_counts[-1] + f.shape[0] - 1)
    return dict(positions=torch.cat(positions), mesh_vertex_offsets=torch.tensor(offsets),
                corner_position_idx=torch.cat(corners), face_offsets=torch.tensor(face_offsets),
                material_ids=torch.cat(materials), mesh_face_offsets=torch.tensor(face_counts))


@pytest.mark.parametrize("backend", ["torch", "numpy"])
@pytest.mark.parametrize("pick, width", [
    ([0, 1, 2, 3], None),  # triangles, quads, mixed and no faces: no (F, k) view
    ([0, 0, 3], 3),        # a mesh without faces does not break a uniform batch
    ([1, 1], 4),
])
def test_collate_packed(scene_paths, backend, pick, width):
    from meshload.torch import collate_packed
    scenes = [meshload.load(scene_paths[i], backend=backend) for i in pick]
    batch = collate_packed(scenes)
    assert len(batch) == len(pick)
    for name, tensor in expected_packed(scenes).items():
        assert torch.equal(getattr(batch, name), tensor), name
    if width is None:
        assert batch.faces is None
    else:
        assert batch.faces.shape == (batch.face_offsets.shape[0] - 1, width)
        assert torch.equal(batch.faces.reshape(-1), batch.corner_position_idx)
    moved = batch.to(torch.float64)
    assert moved.positions.dtype == torch.float64


def test_collate_packed_empty_batch():
    from meshload.torch import collate_packed
    batch = collate_packed([])
    assert len(batch) == 0
    assert batch.positions.shape == (0, 3) and batch.face_offsets.tolist() == [0]


@pytest.mark.parametrize("num_workers", [0, 2])
def test_data_loader(scene_paths, num_workers):
    from meshload.torch import MeshDataset, collate_packed
    dataset = MeshDataset(scene_paths * 3, threads=1)
    loader = torch.utils.data.DataLoader(dataset, batch_size=4, num_workers=num_workers,
                                         collate_fn=collate_packed)
    batches = list(loader)
    assert [len(b) for b in batches] == [4, 4, 4]
    for b, batch in enumerate(batches):
        scenes = [meshload.load(p) for p in dataset.paths[4 * b:4 * b + 4]]
        for name, tensor in expected_packed(scenes).items():
            assert torch.equal(getattr(batch, name), tensor), name
    # Scenes themselves cross from the workers when the batch is a plain list.
    scenes = [s for batch in torch.utils.data.DataLoader(dataset, batch_size=3,
                                                         num_workers=num_workers,
                                                         collate_fn=list) for s in batch]
    for scene, path in zip(scenes, dataset.paths):
        assert_same_scene(scene, meshload.load(path))
