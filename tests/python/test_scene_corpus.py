"""Real-world OBJ files through meshload.load: every one loads with the default arguments,
and where load_obj_file accepts a file, every array it gives is the Scene's, bit for bit."""
import pytest
import torch

import meshload
from conftest import CORPUS, corpus_file

FILES = sorted(path.name for path in CORPUS.glob("*.obj")) if CORPUS.is_dir() else []


def corner_counts(path):
    """Corner count of every face statement, read independently of the library."""
    counts = []
    with open(path, "rb") as text:
        for line in text:
            fields = line.split()
            if fields and fields[0] == b"f":
                counts.append(len(fields) - 1)
    return counts


def same_bits(a, b):
    """Equal dtype, shape and bytes (so NaN payloads and signed zeros count too)."""
    return (a.dtype == b.dtype and a.shape == b.shape
            and torch.equal(a.contiguous().view(torch.uint8), b.contiguous().view(torch.uint8)))


@pytest.mark.skipif(not FILES, reason="the corpus folder is not present")
@pytest.mark.parametrize("name", FILES)
def test_corpus_file_loads(name):
    path = corpus_file(name)
    scene = meshload.load(path)
    counts = corner_counts(path)
    offsets = scene.face_offsets
    assert (offsets[1:] - offsets[:-1]).tolist() == counts
    assert scene.corner_position_idx.shape[0] == sum(counts)
    if len(set(counts)) > 1:
        assert scene.faces is None
    triangulated = meshload.load(path, triangulate=True)
    assert triangulated.faces.shape[0] == sum(count - 2 for count in counts)
    polygon_of = triangulated.triangle_face
    first = offsets[polygon_of]
    # The first corner of every fan is the polygon's first corner.
    assert torch.equal(triangulated.faces[:, 0], scene.corner_position_idx[first])

    try:
        mesh = meshload.load_obj_file(str(path))
    except RuntimeError:
        return  # refused by load_obj_file (mixed polygons or several shapes)
    for name_ in ("positions", "normals", "texcoords", "faces", "texcoord_idx", "normal_idx"):
        assert same_bits(getattr(scene, name_), getattr(mesh, name_)), name_
    assert same_bits(scene.material_ids, mesh.material_ids[:, 0])
    assert same_bits(scene.lines, mesh.lines)
