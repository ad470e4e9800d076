"""ParsedMesh.__repr__: the exact text, for an empty mesh and for loaded ones."""
import pytest

import meshload

EMPTY_REPR = (
    "ParsedMesh(\n"
    "    positions=tensor(shape=[0, 3]),\n"
    "    normals=tensor(shape=[0, 3]),\n"
    "    texcoords=tensor(shape=[0, 2]),\n"
    "    lines=tensor(shape=[0, 2]),\n"
    "    faces=tensor(shape=[0, 3]),\n"
    "    material_ids=tensor(shape=[0, 1]),\n"
    ")"
)

CUBE = """\
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
f 1 2 3 4
f 5 8 7 6
f 1 5 6 2
f 2 6 7 3
f 3 7 8 4
f 5 1 4 8
"""

TRIANGLES_WITH_ATTRIBUTES = """\
v 0 0 0
v 1 0 0
v 0 1 0
vt 0 0
vt 1 0
vn 0 0 1
f 1/1/1 2/2/1 3/1/1
f 3/2/1 2/1/1 1/1/1
l 1 2 3
"""


def test_repr_of_an_empty_mesh():
    assert repr(meshload.ParsedMesh()) == EMPTY_REPR


def test_repr_of_a_mesh_without_elements_is_the_empty_text():
    assert repr(meshload.load_obj_string("")) == EMPTY_REPR


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            CUBE,
            "ParsedMesh(\n"
            "    positions=tensor(shape=[8, 3]),\n"
            "    normals=tensor(shape=[0, 3]),\n"
            "    texcoords=tensor(shape=[0, 2]),\n"
            "    lines=tensor(shape=[0, 2]),\n"
            "    faces=tensor(shape=[6, 4]),\n"
            "    material_ids=tensor(shape=[6, 1]),\n"
            ")",
        ),
        (
            TRIANGLES_WITH_ATTRIBUTES,
            "ParsedMesh(\n"
            "    positions=tensor(shape=[3, 3]),\n"
            "    normals=tensor(shape=[1, 3]),\n"
            "    texcoords=tensor(shape=[2, 2]),\n"
            "    lines=tensor(shape=[2, 2]),\n"
            "    faces=tensor(shape=[2, 3]),\n"
            "    material_ids=tensor(shape=[2, 1]),\n"
            ")",
        ),
        (
            "v 1 2 3\nv 4 5 6\n",
            "ParsedMesh(\n"
            "    positions=tensor(shape=[2, 3]),\n"
            "    normals=tensor(shape=[0, 3]),\n"
            "    texcoords=tensor(shape=[0, 2]),\n"
            "    lines=tensor(shape=[0, 2]),\n"
            "    faces=tensor(shape=[0, 3]),\n"
            "    material_ids=tensor(shape=[0, 1]),\n"
            ")",
        ),
    ],
    ids=["cube", "triangles-with-attributes", "vertices-only"],
)
def test_repr_of_a_loaded_mesh(load, text, expected):
    assert repr(load(text)) == expected

