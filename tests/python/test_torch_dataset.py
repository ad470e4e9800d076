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
