"""Real-world OBJ files: what meshload loads equals an independent reading of the text, and a
file equals its own text loaded as a string."""
import pytest
import torch

import meshload
from conftest import corpus_file

FILES = ["spot.obj", "suzanne.obj", "teapot.obj", "stanford-bunny.obj", "ogre.obj",
         "fandisk.obj"]


def read_reference(text):
    """Positions, texture coordinates and face corners (position, texcoord; 0-based)."""
    positions, texcoords, faces = [], [], []

    def resolve(token, count):
        if not token:
            return -1
        value = int(token)
        return value - 1 if value > 0 else count + value

    for line in text.splitlines():
        fields = line.split()
        if not fields:
            continue
        if fields[0] == "v":
            positions.append([float(x) for x in fields[1:4]])
        elif fields[0] == "vt":
            texcoords.append([float(x) for x in fields[1:3]])
        elif fields[0] == "f":
            corners = []
            for corner in fields[1:]:
                parts = (corner.split("/") + [""])[:2]
                corners.append((resolve(parts[0], len(positions)),
                                resolve(parts[1], len(texcoords))))
            faces.append(corners)
    return positions, texcoords, faces


@pytest.mark.parametrize("name", FILES)
def test_corpus_file_matches_an_independent_reading(name):
    path = corpus_file(name)
    text = path.read_text()
    positions, texcoords, faces = read_reference(text)
    if len({len(face) for face in faces}) > 1:
        with pytest.raises(RuntimeError) as raised:
            meshload.load_obj_file(str(path))
        assert str(raised.value) == "All faces in OBJ mesh must have the same number of vertices."
        return

    mesh = meshload.load_obj_file(str(path))
    # The reference rounds through double; allow that one extra rounding step.
    torch.testing.assert_close(mesh.positions, torch.tensor(positions, dtype=torch.float32),
                               rtol=2.5e-7, atol=0)
    if texcoords:
        torch.testing.assert_close(mesh.texcoords, torch.tensor(texcoords, dtype=torch.float32),
                                   rtol=2.5e-7, atol=0)
    else:
        assert tuple(mesh.texcoords.shape) == (0, 2)
    assert mesh.faces.tolist() == [[p for p, _ in face] for face in faces]
    assert mesh.texcoord_idx.tolist() == [[t for _, t in face] for face in faces]
    assert tuple(mesh.material_ids.shape) == (len(faces), 1)


@pytest.mark.parametrize("name", FILES)
def test_corpus_file_equals_its_text_as_a_string(name):
    path = corpus_file(name)
    try:
        from_file = meshload.load_obj_file(str(path))
    except RuntimeError as error:
        with pytest.raises(RuntimeError) as raised:
            meshload.load_obj_string(path.read_text())
        assert str(raised.value) == str(error)
        return
    from_string = meshload.load_obj_string(path.read_text())
    for prop in ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
                 "normal_idx", "lines"]:
        assert torch.equal(getattr(from_file, prop), getattr(from_string, prop)), prop
