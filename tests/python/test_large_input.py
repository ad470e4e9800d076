"""A file above 1 MiB (parsed on several worker threads), loaded from several Python threads at
once, equals the expected mesh and the same text loaded as a string."""
from concurrent.futures import ThreadPoolExecutor

import pytest
import torch

import meshload

NAMES = ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
         "normal_idx", "lines"]


def generate(groups):
    """OBJ text of `groups` triangles, each after its own three vertices; relative and
    absolute indices alternate, so relative ones also cross the worker ranges. Every number
    is exact in float32, so the expected tensors are exact too."""
    lines, positions, texcoords, normals, faces, polylines = [], [], [], [], [], []
    for g in range(groups):
        for k in range(3):
            i = 3 * g + k
            p = [i * 0.5, -(i % 1000) * 0.25, float(i % 7)]
            t = [(i % 256) / 256, (i % 3) * 0.5]
            n = [0.0, float(k == 1), float(k != 1)]
            lines += [f"v {p[0]!r} {p[1]!r} {p[2]!r}", f"vt {t[0]!r} {t[1]!r}",
                      f"vn {n[0]!r} {n[1]!r} {n[2]!r}"]
            positions.append(p)
            texcoords.append(t)
            normals.append(n)
        corners = [3 * g, 3 * g + 1, 3 * g + 2]
        if g % 2:
            lines.append("f -3/-3/-3 -2/-2/-2 -1/-1/-1")
        else:
            lines.append("f " + " ".join(f"{c + 1}/{c + 1}/{c + 1}" for c in corners))
        faces.append(corners)
        if g % 97 == 0:
            lines.append(f"l {corners[0] + 1} {corners[2] + 1} {corners[1] + 1}")
            polylines += [[corners[0], corners[2]], [corners[2], corners[1]]]
    text = "\n".join(lines) + "\n"
    expected = {
        "positions": torch.tensor(positions, dtype=torch.float32),
        "texcoords": torch.tensor(texcoords, dtype=torch.float32),
        "normals": torch.tensor(normals, dtype=torch.float32),
        "faces": torch.tensor(faces, dtype=torch.int64),
        "texcoord_idx": torch.tensor(faces, dtype=torch.int64),
        "normal_idx": torch.tensor(faces, dtype=torch.int64),
        "material_ids": torch.full((groups, 1), -1, dtype=torch.int64),
        "lines": torch.tensor(polylines, dtype=torch.int64),
    }
    return text, expected


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    text, expected = generate(12000)
    path = tmp_path_factory.mktemp("large") / "large.obj"
    path.write_text(text)
    assert path.stat().st_size > 1 << 20
    return path, text, expected


def assert_mesh_equal(mesh, expected):
    for name in NAMES:
        got = getattr(mesh, name)
        assert got.dtype == expected[name].dtype, name
        assert torch.equal(got, expected[name]), name


def test_large_file_matches_the_expected_mesh(large):
    path, _, expected = large
    assert_mesh_equal(meshload.load_obj_file(str(path)), expected)


def test_large_string_matches_the_expected_mesh(large):
    _, text, expected = large
    assert_mesh_equal(meshload.load_obj_string(text), expected)


def test_large_file_on_several_threads_equals_the_string(large):
    """Four Python threads load at once (the parse runs without the interpreter lock, which
    test_threads.py shows); each result equals the single-threaded one."""
    path, text, _ = large
    from_string = meshload.load_obj_string(text)
    with ThreadPoolExecutor(max_workers=4) as pool:
        meshes = list(pool.map(lambda _: meshload.load_obj_file(str(path)), range(8)))
    for mesh in meshes:
        assert repr(mesh) == repr(from_string)
        for name in NAMES:
            assert torch.equal(getattr(mesh, name), getattr(from_string, name)), name
    # Every load owns its own storage.
    assert len({mesh.positions.data_ptr() for mesh in meshes}) == len(meshes)
