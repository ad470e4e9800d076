"""meshload.ray.read_obj on a local two-CPU Ray instance: one row per file, with the counts
and the arrays of meshload.load, over a directory tree, and the Parquet recipe."""
import os

import numpy as np
import pytest

import meshload

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

ray = pytest.importorskip("ray", reason="ray is not installed (pip install 'meshload[ray]')")
pytest.importorskip("ray.data", reason="ray[data] is not installed")

FILES = {
    "a/tri.obj": "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
    "a/b/mixed.obj": ("mtllib m.mtl\no x\nusemtl red\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                      "v 2 0 0\nf 1 2 3 4\nf 2 5 3\no y\nl 1 2 3\np 4\n"),
    "a/b/m.mtl": "newmtl red\nKd 1 0 0\n",
    "c/empty.obj": "",
    "c/notes.txt": "not an OBJ file\n",
}


@pytest.fixture(scope="module")
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, object_store_memory=100 * 1024 * 1024,
             log_to_driver=False, configure_logging=False)
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("ray")
    for name, text in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def check_row(row, triangulate):
    scene = meshload.load(row["path"], triangulate=triangulate, backend="numpy")
    assert row["num_vertices"] == scene.positions.shape[0]
    assert row["num_faces"] == scene.face_offsets.shape[0] - 1
    assert row["num_corners"] == scene.corner_position_idx.shape[0]
    assert row["num_shapes"] == len(scene.shapes)
    assert list(row["material_names"]) == [m.name for m in scene.materials]
    names = ["positions", "face_offsets", "corner_position_idx", "material_ids", "points",
             "line_position_idx"] + (["triangle_face"] if triangulate else [])
    for name in names:
        got, expected = np.asarray(row[name]), getattr(scene, name)
        assert got.dtype == expected.dtype and np.array_equal(got.reshape(expected.shape),
                                                              expected), name


@pytest.mark.parametrize("triangulate", [False, True])
def test_read_a_directory_tree(local_ray, tree, triangulate):
    from meshload.ray import read_obj
    rows = sorted(read_obj(tree, triangulate=triangulate).take_all(), key=lambda r: r["path"])
    assert [os.path.relpath(r["path"], tree) for r in rows] == sorted(
        name for name in FILES if name.endswith(".obj"))
    for row in rows:
        check_row(row, triangulate)
    mixed = rows[0]
    assert list(mixed["material_names"]) == ["red"]


def test_a_bad_file_fails_with_its_path(local_ray, tmp_path):
    from meshload.ray import read_obj
    bad = tmp_path / "bad.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    with pytest.raises(Exception, match="bad.obj"):
        read_obj([str(bad)]).take_all()


def test_parquet_shards(local_ray, tree, tmp_path):
    from meshload.ray import read_obj
    out = tmp_path / "shards"
    read_obj(tree).write_parquet(str(out))
    assert any(name.endswith(".parquet") for name in os.listdir(out))
    rows = sorted(ray.data.read_parquet(str(out)).take_all(), key=lambda r: r["path"])
    assert len(rows) == 3
    for row in rows:
        check_row(row, triangulate=False)
