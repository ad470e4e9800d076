"""Tensors are views of the mesh's memory: writes show through, reads share storage, and
every tensor keeps its mesh alive."""
import gc
import sys

import pytest
import torch

import meshload

TEXT = """\
v 1 2 3
v 4 5 6
v 7 8 9
vt 0.5 0.5
vn 0 1 0
f 1/1/1 2/1/1 3/1/1
l 1 2 3
"""

NAMES = ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
         "normal_idx", "lines"]


@pytest.mark.parametrize("name", NAMES)
def test_two_reads_share_memory(name):
    mesh = meshload.load_obj_string(TEXT)
    first, second = getattr(mesh, name), getattr(mesh, name)
    assert first is not second
    assert first.data_ptr() == second.data_ptr()


@pytest.mark.parametrize("name", NAMES)
def test_write_shows_through(name):
    mesh = meshload.load_obj_string(TEXT)
    getattr(mesh, name)[0, 0] = 5
    assert getattr(mesh, name)[0, 0].item() == 5


def test_positions_write_shows_in_later_reads():
    mesh = meshload.load_obj_string(TEXT)
    mesh.positions[0, 0] = 5.0
    assert mesh.positions.tolist() == [[5, 2, 3], [4, 5, 6], [7, 8, 9]]


def test_faces_and_index_tables_do_not_alias():
    mesh = meshload.load_obj_string(TEXT)
    pointers = {mesh.faces.data_ptr(), mesh.texcoord_idx.data_ptr(), mesh.normal_idx.data_ptr()}
    assert len(pointers) == 3


@pytest.mark.parametrize("name", NAMES)
def test_each_tensor_holds_one_reference_to_its_mesh(name):
    mesh = meshload.load_obj_string(TEXT)
    base = sys.getrefcount(mesh)
    first = getattr(mesh, name)
    second = getattr(mesh, name)
    assert sys.getrefcount(mesh) == base + 2
    del first
    gc.collect()
    assert sys.getrefcount(mesh) == base + 1
    del second
    gc.collect()
    assert sys.getrefcount(mesh) == base


def test_tensor_outlives_the_last_name_of_its_mesh():
    mesh = meshload.load_obj_string(TEXT)
    positions, faces, lines = mesh.positions, mesh.faces, mesh.lines
    del mesh
    gc.collect()
    # Fresh allocations would reuse freed storage if the mesh had gone.
    clutter = [meshload.load_obj_string(TEXT.replace("v 1 2 3", "v 0 0 0")) for _ in range(20)]
    clutter += [torch.full((3, 3), -1.0) for _ in range(20)]
    assert positions.tolist() == [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    assert faces.tolist() == [[0, 1, 2]]
    assert lines.tolist() == [[0, 1], [1, 2]]
    del clutter


def test_tensor_of_an_empty_mesh_outlives_it():
    tensor = meshload.ParsedMesh().faces
    gc.collect()
    assert tuple(tensor.shape) == (0, 3)
    assert tensor.numel() == 0


@pytest.mark.parametrize("name", NAMES)
def test_properties_are_read_only(name):
    mesh = meshload.ParsedMesh()
    with pytest.raises(AttributeError):
        setattr(mesh, name, torch.zeros(1, 3))
    with pytest.raises(AttributeError):
        delattr(mesh, name)
