"""Tensor properties of ParsedMesh: dtype, shape, device and layout, and the values loaded."""
import pytest
import torch

import meshload

# name, dtype, columns of an empty mesh
PROPERTIES = [
    ("positions", torch.float32, 3),
    ("normals", torch.float32, 3),
    ("texcoords", torch.float32, 2),
    ("material_ids", torch.int64, 1),
    ("faces", torch.int64, 3),
    ("texcoord_idx", torch.int64, 3),
    ("normal_idx", torch.int64, 3),
    ("lines", torch.int64, 2),
]

MIXED = """\
v 0 1 2
v 3 4 5
v 6 7 8
v 9 10 11
vt 0.5 0.25
vt 1 0
vn 0 0 1
vn 1 0 0
f 1/1/1 2/2/1 3/1/2
f 4//2 3//1 1//2
f 2 3 4
f -1/-1 -2/-2 -3/-1
l 1 2 3
l 4 1
"""

HEXAGON = "v 0 0 0\nv 1 0 0\nv 2 1 0\nv 1 2 0\nv 0 2 0\nv -1 1 0\nf 1 2 3 4 5 6\n"


@pytest.mark.parametrize("name, dtype, cols", PROPERTIES, ids=[p[0] for p in PROPERTIES])
def test_empty_mesh_property(name, dtype, cols):
    tensor = getattr(meshload.ParsedMesh(), name)
    assert isinstance(tensor, torch.Tensor)
    assert tensor.dtype == dtype
    assert tuple(tensor.shape) == (0, cols)
    assert tensor.device.type == "cpu"


@pytest.mark.parametrize(
    "text, shapes",
    [
        (
            MIXED,
            {"positions": (4, 3), "normals": (2, 3), "texcoords": (2, 2), "material_ids": (4, 1),
             "faces": (4, 3), "texcoord_idx": (4, 3), "normal_idx": (4, 3), "lines": (3, 2)},
        ),
        (
            HEXAGON,
            {"positions": (6, 3), "normals": (0, 3), "texcoords": (0, 2), "material_ids": (1, 1),
             "faces": (1, 6), "texcoord_idx": (1, 6), "normal_idx": (1, 6), "lines": (0, 2)},
        ),
        (
            "v 0 0 0\nv 1 0 0\nv 1 1 0\nl 1 2 3\nl -1 -3\n",
            {"positions": (3, 3), "normals": (0, 3), "texcoords": (0, 2), "material_ids": (0, 1),
             "faces": (0, 3), "texcoord_idx": (0, 3), "normal_idx": (0, 3), "lines": (3, 2)},
        ),
        (
            "o only\nv 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\nf 3 2 1\nf 1 3 2\n",
            {"positions": (3, 3), "normals": (0, 3), "texcoords": (0, 2), "material_ids": (3, 1),
             "faces": (3, 3), "texcoord_idx": (3, 3), "normal_idx": (3, 3), "lines": (0, 2)},
        ),
    ],
    ids=["mixed", "hexagon", "lines-only", "named-shape"],
)
def test_loaded_mesh_properties(load, text, shapes):
    mesh = load(text)
    for name, dtype, _ in PROPERTIES:
        tensor = getattr(mesh, name)
        assert tensor.dtype == dtype, name
        assert tuple(tensor.shape) == shapes[name], name
        assert tensor.is_contiguous(), name
        assert tensor.device.type == "cpu", name


def test_loaded_values(load):
    mesh = load(MIXED)
    assert mesh.positions.tolist() == [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 10, 11]]
    assert mesh.texcoords.tolist() == [[0.5, 0.25], [1, 0]]
    assert mesh.normals.tolist() == [[0, 0, 1], [1, 0, 0]]
    assert mesh.faces.tolist() == [[0, 1, 2], [3, 2, 0], [1, 2, 3], [3, 2, 1]]
    assert mesh.texcoord_idx.tolist() == [[0, 1, 0], [-1, -1, -1], [-1, -1, -1], [1, 0, 1]]
    assert mesh.normal_idx.tolist() == [[0, 0, 1], [1, 0, 1], [-1, -1, -1], [-1, -1, -1]]
    assert mesh.lines.tolist() == [[0, 1], [1, 2], [3, 0]]
    assert mesh.material_ids.tolist() == [[-1], [-1], [-1], [-1]]


def test_material_ids_follow_usemtl_when_the_library_is_optional():
    # A string has no directory to search: the library is skipped and the usemtl names
    # are numbered by first appearance.
    mesh = meshload.load_obj_string(
        "mtllib none.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
        "f 1 2 3\nusemtl red\nf 1 2 3\nusemtl blue\nf 1 2 3\nusemtl red\nf 1 2 3\n"
    )
    assert mesh.material_ids.tolist() == [[-1], [0], [1], [0]]
