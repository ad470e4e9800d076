"""load_obj_string: the text is read as UTF-8 and ends at its first zero character; names,
lines and paths that are not UTF-8 reach Python without loss."""
import os

import pytest

import meshload

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


@pytest.mark.parametrize(
    "text, faces, positions",
    [
        (TRIANGLE + "\0f 1 2 9\nthis would not parse\n", [[0, 1, 2]], 3),
        ("\0" + TRIANGLE, [], 0),
        (TRIANGLE + "v 5 5 5\0\nf 1 2 4\n", [[0, 1, 2]], 4),
        ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\0 3\n", None, None),  # cut inside a face: too few
    ],
    ids=["after-face", "at-start", "inside-line", "inside-face"],
)
def test_zero_character_ends_the_text(text, faces, positions):
    if faces is None:
        with pytest.raises(RuntimeError, match="Polygon has too few indices."):
            meshload.load_obj_string(text)
        return
    mesh = meshload.load_obj_string(text)
    assert mesh.faces.tolist() == faces
    assert mesh.positions.shape[0] == positions


@pytest.mark.parametrize(
    "text",
    [
        "# ünïcödé comment ✓\n" + TRIANGLE,
        "o naïve 名前\n" + TRIANGLE,
        TRIANGLE.replace("\n", "\r\n"),
        TRIANGLE.rstrip("\n"),
        "\t  " + TRIANGLE.replace("\n", "  \n"),
    ],
    ids=["utf8-comment", "utf8-name", "crlf", "no-final-newline", "blanks"],
)
def test_text_variants_give_the_same_triangle(text):
    mesh = meshload.load_obj_string(text)
    assert mesh.positions.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    assert mesh.faces.tolist() == [[0, 1, 2]]


def test_string_and_file_of_the_same_text_agree(tmp_path):
    text = "v 0.1 0.2 0.3\nv 1e3 -2.5 0\nv 7 8 9\nvt 0.25 0.75\nf 1/1 2/1 3/1\nl 3 1\n"
    path = tmp_path / "mesh.obj"
    path.write_text(text)
    from_file = meshload.load_obj_file(str(path))
    from_string = meshload.load_obj_string(text)
    for name in ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
                 "normal_idx", "lines"]:
        assert getattr(from_file, name).tolist() == getattr(from_string, name).tolist(), name


# Bytes that are not UTF-8 reach Python without loss: text fields as surrogateescape
# decodes them, paths as os.fsdecode does, so encoding them back gives the bytes.
def escaped(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def test_names_lines_and_paths_that_are_not_utf8_round_trip(tmp_path):
    texture = b"t\xe9xture.png"
    mtl = tmp_path / os.fsdecode(b"m\xe4t.mtl")
    mtl.write_bytes(b"newmtl r\xf6t\nKd 1 0 0\nmap_Kd " + texture + b"\n")
    obj = b"mtllib m\xe4t.mtl\no W\xfcrfel\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl r\xf6t\nf 1 2 3\n"
    path = tmp_path / os.fsdecode(b"W\xfcrfel.obj")
    path.write_bytes(obj)
    for given in (path, os.fsencode(path), str(path)):
        scene = meshload.load(given)
        assert scene.shapes[0].name == escaped(b"W\xfcrfel")
        material = scene.materials[0]
        assert material.name == escaped(b"r\xf6t")
        assert os.fsencode(material.diffuse_texture.path) == texture
        assert os.fsencode(material.diffuse_texture.resolved_path) == os.fsencode(tmp_path) + b"/" + texture
    assert meshload.loads(obj, base_dir=os.fsencode(tmp_path)).materials[0].name == escaped(b"r\xf6t")
    assert meshload.load_obj_file(str(path)).faces.tolist() == [[0, 1, 2]]


def test_errors_and_warnings_of_names_that_are_not_utf8(tmp_path):
    path = tmp_path / os.fsdecode(b"b\xe4d.obj")
    path.write_bytes(b"v 0 0 0\nf 1 2 \xff\n")
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(path)
    error = raised.value
    assert os.fsencode(error.path) == os.fsencode(path)
    assert error.line.encode("utf-8", "surrogateescape") == b"f 1 2 \xff"
    assert str(error).startswith(str(path) + ":2: ")
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(tmp_path / os.fsdecode(b"abs\xe9nt.obj"))
    assert os.fsencode(raised.value.path).endswith(b"abs\xe9nt.obj")

    (tmp_path / "ok.mtl").write_bytes(b"newmtl red\n")
    undefined = tmp_path / "undefined.obj"
    undefined.write_bytes(b"mtllib ok.mtl\nv 0 0 0\nusemtl gr\xfcn\np 1\n")
    with pytest.warns(meshload.MaterialWarning) as caught:
        meshload.load(undefined)
    assert caught[0].message.material == escaped(b"gr\xfcn")
    assert caught[0].message.line == escaped(b"usemtl gr\xfcn")

    missing = tmp_path / "missing.obj"
    missing.write_bytes(b"mtllib n\xf6ne.mtl\nv 0 0 0\np 1\n")
    with pytest.warns(meshload.MaterialWarning) as caught:
        meshload.load(missing)
    assert os.fsencode(caught[0].message.path).endswith(b"n\xf6ne.mtl")


def test_first_loader_takes_file_names_that_are_not_utf8(tmp_path):
    path = tmp_path / os.fsdecode(b"\xe9t\xe9.obj")
    path.write_text(TRIANGLE)
    assert meshload.load_obj_file(str(path)).faces.tolist() == [[0, 1, 2]]
    with pytest.raises(RuntimeError, match="^Error loading OBJ file: "):
        meshload.load_obj_file(str(tmp_path / os.fsdecode(b"\xe9\xe9.obj")))
