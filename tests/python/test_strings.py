"""load_obj_string: the text is read as UTF-8 and ends at its first zero character."""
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
