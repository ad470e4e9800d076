"""Bad input through the module: garbage, truncation, special files, enormous numbers and
indices, and lines around the 4096-byte limit end in a RuntimeError with the library's
message or in a correct mesh, never in a crash, a hang or another exception; pickled states
that do not hold together are refused when restored."""
import errno
import math
import os
import random
import struct

import pytest

import meshload

PREFIX = "Error loading OBJ file: '"
VALID = (
    "mtllib scene.mtl\n"
    "v 0 0 0\nv 1.5 0 0\nv 1.5 1.25 0\nv 0 1.25 -0.5 1 0.5 0.25\n"
    "vt 0 0\nvt 1 0 0\nvt 1 1\nvn 0 0 1\n"
    "usemtl red\ns 12\n"
    "f 1/1/1 2/2/1 3/3/1\nf 1//1 3//1 4//1\nf -1/-1/-1 -2/-2/-1 -3/-3/-1\n"
    "l 1 2 3 4\np 1 2\n"
)


def message(code_text):
    return f"{PREFIX}{code_text}'"


def test_every_truncated_prefix_loads_or_raises_the_librarys_error():
    for crlf in (False, True):
        full = VALID.replace("\n", "\r\n") if crlf else VALID
        for n in range(len(full) + 1):
            prefix = full[:n]
            try:
                mesh = meshload.load_obj_string(prefix)
            except RuntimeError as error:
                # Only the cut line can be wrong; a prefix that ends a line always loads.
                assert not prefix.endswith("\n"), (prefix, error)
                assert str(error).startswith(PREFIX) or "same number of vertices" in str(error)
            else:
                assert mesh.positions.shape[1] == 3


@pytest.mark.parametrize("seed", range(4))
def test_random_text_raises_runtime_error(seed):
    rng = random.Random(seed)
    text = "".join(chr(rng.randrange(1, 0x250)) for _ in range(20000))
    with pytest.raises(RuntimeError, match="^" + PREFIX):
        meshload.load_obj_string(text)


def test_binary_garbage_file_raises_parse_error(tmp_path):
    path = tmp_path / "garbage.obj"
    path.write_bytes(bytes(random.Random(7).randrange(256) for _ in range(300000)))
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(path))
    assert str(raised.value) in (message("Object file parse error."), message("Line too long."))


def test_text_after_a_zero_character_is_not_read():
    mesh = meshload.load_obj_string("v 1 2 3\n\0garbage \x01\x02\n")
    assert mesh.positions.tolist() == [[1.0, 2.0, 3.0]]


def test_directory_as_the_path(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(tmp_path))
    assert str(raised.value) == message(os.strerror(errno.EISDIR))


def test_null_device_is_an_empty_mesh():
    mesh = meshload.load_obj_file("/dev/null")
    assert tuple(mesh.positions.shape) == (0, 3)
    assert tuple(mesh.faces.shape) == (0, 3)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files of mode 000")
def test_unreadable_file(tmp_path):
    path = tmp_path / "locked.obj"
    path.write_text("v 1 2 3\n")
    path.chmod(0)
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(path))
    assert str(raised.value) == message(os.strerror(errno.EACCES))


@pytest.mark.parametrize("kind", ["directory", "fifo", "empty", "garbage"])
def test_material_library_that_cannot_be_loaded(tmp_path, kind):
    mtl = tmp_path / "m.mtl"
    if kind == "directory":
        mtl.mkdir()
    elif kind == "fifo":
        os.mkfifo(mtl)
    elif kind == "empty":
        mtl.write_bytes(b"")
    else:
        mtl.write_bytes(b"newmtl red\n\x00\xff\xfe garbage\n")
    obj = tmp_path / "a.obj"
    obj.write_text("mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n")
    expected = {
        "directory": message("Material file not found."),
        "fifo": message("Material file not found."),
        "empty": message("iostream error"),
        "garbage": message("Material file parse error."),
    }[kind]
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_file(str(obj))
    assert str(raised.value) == expected


def test_enormous_numbers_are_infinity_or_zero():
    mesh = meshload.load_obj_string(
        "v 1e999 -1e999 1e-999\nv 1" + "0" * 4000 + " -0 3.5e38\n")
    first, second = mesh.positions.tolist()
    assert first[0] == math.inf and first[1] == -math.inf and first[2] == 0.0
    assert second[0] == math.inf and math.copysign(1.0, second[1]) == -1.0
    assert second[2] == math.inf


@pytest.mark.parametrize(
    "line, text",
    [
        ("f 2147483648 1 2", "Object file parse error."),
        ("f 4294967297 1 2", "Object file parse error."),
        ("f 1 2 -2147483649", "Object file parse error."),
        ("f 99999999999999999999 1 2", "Object file parse error."),
        ("f 2147483647 1 2", "Index out of bounds."),
        ("f 1 2 -2147483648", "Index out of bounds."),
        ("f 0 1 2", "Index out of bounds."),
    ],
)
def test_enormous_indices(line, text):
    with pytest.raises(RuntimeError) as raised:
        meshload.load_obj_string("v 0 0 0\nv 1 0 0\nv 0 1 0\n" + line + "\n")
    assert str(raised.value) == message(text)


MAX_LINE_LENGTH = 4096  # korvex::kMaxLineLength: bytes of a line before its line feed


@pytest.mark.parametrize("length", range(MAX_LINE_LENGTH - 6, MAX_LINE_LENGTH + 5))
@pytest.mark.parametrize("where", ["first", "last", "last-without-line-feed"])
def test_lines_around_the_limit(load, length, where):
    line = "v 7 8 9".ljust(length)
    rest = "v 0 0 0\nv 1 0 0\nf 1 2 3\n"
    text = {"first": line + "\n" + rest, "last": rest + line + "\n",
            "last-without-line-feed": rest + line}[where]
    if length > MAX_LINE_LENGTH:
        with pytest.raises(RuntimeError) as raised:
            load(text)
        assert str(raised.value) == message("Line too long.")
    else:
        mesh = load(text)
        assert tuple(mesh.positions.shape) == (3, 3)
        assert [7.0, 8.0, 9.0] in mesh.positions.tolist()


# Pickled states are input too: a state whose offsets or indices would make a view reach
# outside its arrays is refused when it is restored, never when an array is read.
def _int64(values, cols=1):
    """A pickled int64 array entry: (rows, cols, bytes)."""
    return (len(values) // cols, cols, struct.pack(f"<{len(values)}q", *values))


SCENE_TEXT = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1 3/1 4/1\nl 1 2 3\np 4\n"


def scene_state(**arrays):
    """The pickled state of SCENE_TEXT's scene with the named arrays replaced."""
    scene = meshload.loads(SCENE_TEXT, backend="numpy")
    state = list(scene.__getstate__())
    names = [entry.name for entry in meshload._scene.SCENE_ARRAYS]
    entries = list(state[4])
    for name, value in arrays.items():
        entries[names.index(name)] = value
    state[4] = tuple(entries)
    return tuple(state)


BAD_SCENE_STATES = {
    "offsets past the corners": dict(face_offsets=_int64([0, 5])),
    "offsets not from 0": dict(face_offsets=_int64([1, 4])),
    "negative offset": dict(face_offsets=_int64([0, -1, 4])),
    "offsets that go back": dict(line_offsets=_int64([0, 3, 2, 3])),
    "position past the vertices": dict(corner_position_idx=_int64([0, 1, 2, 4])),
    "negative position": dict(corner_position_idx=_int64([0, 1, -1, 3])),
    "texture coordinate past its array": dict(corner_texcoord_idx=_int64([0, 0, 1, 0])),
    "material past the materials": dict(material_ids=_int64([0])),
    "point past the vertices": dict(points=_int64([7])),
    "segment past the vertices": dict(lines=_int64([0, 1, 1, 9], 2)),
    "columns of a huge count": dict(positions=(0, 2**64 - 1, b"")),
}


@pytest.mark.parametrize("arrays", BAD_SCENE_STATES.values(), ids=BAD_SCENE_STATES.keys())
def test_scene_state_that_reaches_outside_its_arrays_is_refused(arrays):
    scene = meshload.Scene.__new__(meshload.Scene)
    with pytest.raises(ValueError, match="^Scene state"):
        scene.__setstate__(scene_state(**arrays))


def test_scene_state_with_a_shape_outside_the_arrays_is_refused():
    state = list(scene_state())
    shape = state[6][0]
    state[6] = [meshload.Shape(shape.name, slice(0, 2), shape.lines, shape.points, shape.polylines)]
    with pytest.raises(ValueError, match="a shape outside the arrays"):
        meshload.Scene.__new__(meshload.Scene).__setstate__(tuple(state))
    state[6] = ["not a shape"]
    with pytest.raises(ValueError, match="^Scene state"):
        meshload.Scene.__new__(meshload.Scene).__setstate__(tuple(state))


def test_sound_scene_state_restores():
    restored = meshload.Scene.__new__(meshload.Scene)
    restored.__setstate__(scene_state())
    assert restored.faces.tolist() == [[0, 1, 2, 3]] and restored.lines.tolist() == [[0, 1], [1, 2]]


def mesh_state(**entries):
    order = [("faces", 3), ("texcoord_idx", 3), ("normal_idx", 3), ("lines", 2),
             ("material_ids", 1), ("positions", 3), ("normals", 3), ("texcoords", 2)]
    return tuple(entries.get(name, (0, cols, b"")) for name, cols in order)


BAD_MESH_STATES = {
    "columns of a huge count": mesh_state(faces=(0, 2**64 - 1, b""), texcoord_idx=(0, 2**64 - 1, b""),
                                          normal_idx=(0, 2**64 - 1, b"")),
    "lines of three columns": mesh_state(lines=(0, 3, b"")),
    "face index past the vertices": mesh_state(faces=_int64([0, 0, 0], 3),
                                               texcoord_idx=_int64([-1] * 3, 3),
                                               normal_idx=_int64([-1] * 3, 3)),
    "negative rows": mesh_state(positions=(-1, 3, b"")),
}


@pytest.mark.parametrize("state", BAD_MESH_STATES.values(), ids=BAD_MESH_STATES.keys())
def test_parsed_mesh_state_that_cannot_be_read_is_refused(state):
    mesh = meshload.ParsedMesh.__new__(meshload.ParsedMesh)
    with pytest.raises(ValueError, match="ParsedMesh state does not match its shape"):
        mesh.__setstate__(state)
