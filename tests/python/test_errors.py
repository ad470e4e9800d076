"""Failures surface as Python exceptions: TypeError for arguments that are not str, and
RuntimeError with the library's fixed messages for everything a load can run into."""
import errno
import os
import pathlib

import pytest

import meshload

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


class Text(str):
    pass


@pytest.mark.parametrize("function", [meshload.load_obj_file, meshload.load_obj_string])
@pytest.mark.parametrize(
    "argument",
    [b"mesh.obj", bytearray(b"v 0 0 0\n"), pathlib.Path("mesh.obj"), pathlib.PurePath("x"),
     None, 3, ["v 0 0 0"]],
    ids=["bytes", "bytearray", "path", "pure-path", "none", "int", "list"],
)
def test_argument_that_is_not_a_str_raises_type_error(function, argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(argument)


def test_functions_take_one_argument():
    with pytest.raises(TypeError):
        meshload.load_obj_string()
    with pytest.raises(TypeError):
        meshload.load_obj_string("v 0 0 0\n", "v 1 1 1\n")
    with pytest.raises(TypeError):
        meshload.load_obj_string(text="v 0 0 0\n")
    with pytest.raises(TypeError):
        meshload.ParsedMesh(1)


def test_str_subclasses_are_accepted(tmp_path):
    path = tmp_path / "mesh.obj"
    path.write_text(TRIANGLE)
    assert meshload.load_obj_file(Text(path)).faces.tolist() == [[0, 1, 2]]
    assert meshload.load_obj_string(Text(TRIANGLE)).faces.tolist() == [[0, 1, 2]]


def test_lone_surrogate_path_is_rejected_by_argument_matching():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        meshload.load_obj_file("mesh\ud800.obj")


def test_lone_surrogate_text_raises_the_interpreters_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        meshload.load_obj_string("v 0 0 0\n# \ud800\n")


def test_missing_file(tmp_path):
    missing = tmp_path / "missing.obj"
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(missing))
    assert str(raised.value) == f"Error loading OBJ file: '{os.strerror(errno.ENOENT)}'"


@pytest.mark.parametrize("path", ["", "mesh.obj\0.txt", "\0"], ids=["empty", "inner-zero", "zero"])
def test_invalid_path(tmp_path, path):
    # A zero byte would end the path early at the platform and name another file.
    (tmp_path / "mesh.obj").write_text(TRIANGLE)
    argument = str(tmp_path / path) if path.startswith("mesh") else path
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(argument)
    assert str(raised.value) == f"Error loading OBJ file: '{os.strerror(errno.EINVAL)}'"


def test_directory_instead_of_file(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Error loading OBJ file: '"):
        meshload.load_obj_file(str(tmp_path))


MTL_USER = "mtllib missing.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n"


def test_missing_material_library_fails_a_file(tmp_path):
    path = tmp_path / "mesh.obj"
    path.write_text(MTL_USER)
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(path))
    assert str(raised.value) == "Error loading OBJ file: 'Material file not found.'"


def test_missing_material_library_does_not_fail_a_string():
    mesh = meshload.load_obj_string(MTL_USER)
    assert mesh.faces.tolist() == [[0, 1, 2]]
    assert mesh.material_ids.tolist() == [[0]]


def test_material_library_next_to_the_file_gives_its_ids(tmp_path):
    (tmp_path / "colours.mtl").write_text("newmtl blue\nKd 0 0 1\nnewmtl red\nKd 1 0 0\n")
    text = ("mtllib colours.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
            "usemtl red\nf 1 2 3\nusemtl blue\nf 1 2 3\n")
    path = tmp_path / "mesh.obj"
    path.write_text(text)
    assert meshload.load_obj_file(str(path)).material_ids.tolist() == [[1], [0]]
    # The string has no directory to look in: ids by first appearance instead.
    assert meshload.load_obj_string(text).material_ids.tolist() == [[0], [1]]


V3 = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"

FAILURES = [
    (V3 + "o a\nf 1 2 3\no b\nf 2 3 4\n", "Multi-shape OBJ files not supported."),
    (V3 + "f 1 2 3\ng side\nf 2 3 4\n", "Multi-shape OBJ files not supported."),
    (V3 + "l 1 2\no b\nf 1 2 3\n", "Multi-shape OBJ files not supported."),
    (V3 + "f 1 2 3\nf 1 2 3 4\n", "All faces in OBJ mesh must have the same number of vertices."),
    (V3 + "f 1 2 3 4\nf 1 2 3 4\nf 1 2 3\n",
     "All faces in OBJ mesh must have the same number of vertices."),
    (V3 + "f 1 2 9\n", "Error loading OBJ file: 'Index out of bounds.'"),
    (V3 + "f 1/1 2/1 3/1\n", "Error loading OBJ file: 'Index out of bounds.'"),
    (V3 + "vp 0.5 0.5\n", "Error loading OBJ file: 'Object file parse error.'"),
    (V3 + "f 1 2\n", "Error loading OBJ file: 'Polygon has too few indices.'"),
    (V3 + "usemtl red\nf 1 2 3\n", "Error loading OBJ file: 'Material not found.'"),
    (V3 + "mtllib a.mtl\nmtllib b.mtl\n", "Error loading OBJ file: 'Ambiguous material library.'"),
    ("# " + "x" * 5000 + "\n", "Error loading OBJ file: 'Line too long.'"),
]


@pytest.mark.parametrize("text, message", FAILURES, ids=[m for _, m in FAILURES])
def test_load_failure_message(load, text, message):
    with pytest.raises(RuntimeError) as raised:
        load(text)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "text, rows",
    [
        ("o only\n" + V3 + "f 1 2 3\nf 2 3 4\n", 2),  # the empty span before "o" makes no shape
        (V3 + "o empty\no full\nf 1 2 3\n", 1),       # a name without elements makes no shape
        (V3 + "f 1 2 3\nf 2 3 4\no trailing\n", 2),
    ],
    ids=["leading-name", "empty-name-first", "trailing-name"],
)
def test_one_shape_despite_names(load, text, rows):
    assert tuple(load(text).faces.shape) == (rows, 3)
