"""meshload.ray.read_obj on a local two-CPU Ray instance: one row per file, which from_row
turns back into the Scene of meshload.load, over a directory tree that holds a broken
file; and Parquet shards that pyarrow and pandas read alone."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import meshload

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

ray = pytest.importorskip("ray", reason="ray is not installed (pip install 'meshload[ray]')")
pytest.importorskip("ray.data", reason="ray[data] is not installed")

FILES = {
    "a/tri.obj": "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n",
    "a/b/mixed.obj": ("mtllib m.mtl\no x\nusemtl red\nv 0 0 0 1 0 0\nv 1 0 0 0 1 0\n"
                      "v 1 1 0 0 0 1\nv 0 1 0 1 1 1\nv 2 0 0 1 1 0\nvt 0 0\nvt 1 1\n"
                      "f 1/1 2/2 3/1 4/2\nf 2 5 3\no y\nl 1 2 3\np 4\n"),
    "a/b/m.mtl": ("newmtl red\nKd 1 0 0\nNs 12.5\nillum 2\nmap_Kd -s 2 2 1 -clamp on red.png\n"
                  "newmtl blue\nKd 0 0 1\nbump -bm 0.5 b.png\n"),
    "c/empty.obj": "",
    "c/bad.obj": "v 0 0 0\nv 1 0 0\nf 1 2 3\n",  # index out of bounds on line 3
    "c/notes.txt": "not an OBJ file\n",
}
GOOD = sorted(name for name in FILES if name.endswith(".obj") and name != "c/bad.obj")
SCENE_ARRAYS = ("positions", "texcoords", "normals", "colors", "face_offsets",
                "corner_position_idx", "corner_texcoord_idx", "corner_normal_idx", "faces",
                "material_ids", "smoothing_groups", "triangle_face", "line_offsets",
                "line_position_idx", "line_texcoord_idx", "lines", "points")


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


def assert_same_scene(scene, expected):
    for name in SCENE_ARRAYS:
        got, want = getattr(scene, name), getattr(expected, name)
        assert (got is None) == (want is None), name
        if want is not None:
            assert got.dtype == want.dtype and np.array_equal(got, want), name
    assert scene.shapes == expected.shapes
    assert scene.materials == expected.materials
    assert [str(w) for w in scene.warnings] == [str(w) for w in expected.warnings]
    assert repr(scene) == repr(expected)


def relative(rows, tree):
    return [os.path.relpath(r["path"], tree) for r in rows]


@pytest.mark.parametrize("triangulate", [False, True])
def test_rows_rebuild_the_scenes_and_carry_the_error(local_ray, tree, triangulate):
    from meshload.ray import from_row, read_obj
    rows = sorted(read_obj(tree, triangulate=triangulate, on_error="column").take_all(),
                  key=lambda r: r["path"])
    assert relative(rows, tree) == sorted(GOOD + ["c/bad.obj"])
    for row in rows:
        if row["path"].endswith("bad.obj"):
            assert row["error"] == f"{row['path']}:3: Index out of bounds.: 'f 1 2 3'"
            assert row["num_vertices"] == 0 and len(row["positions"]) == 0
            with pytest.raises(meshload.ParseError) as raised:
                from_row(row)
            assert (raised.value.path, raised.value.line_num) == (row["path"], 3)
            continue
        expected = meshload.load(row["path"], triangulate=triangulate, backend="numpy")
        assert row["error"] == "" and row["num_faces"] == expected.face_offsets.shape[0] - 1
        assert_same_scene(from_row(row), expected)
    mixed = rows[0]
    assert list(mixed["material_names"]) == ["red", "blue"]
    assert list(mixed["material_diffuse_texture"]) == ["red.png", ""]
    assert list(mixed["material_diffuse"]) == [1, 0, 0, 0, 0, 1]


def test_skip_and_raise(local_ray, tree):
    from meshload.ray import read_obj
    rows = read_obj(tree, on_error="skip").take_all()
    assert sorted(relative(rows, tree)) == GOOD
    # Ray Data reports the worker's error in its own exception, by the error's text.
    with pytest.raises(Exception, match=r"bad\.obj:3: Index out of bounds"):
        read_obj(tree).take_all()
    with pytest.raises(ValueError, match="on_error must be"):
        read_obj(tree, on_error="return")


def test_parquet_shards_read_by_pyarrow_and_pandas_alone(local_ray, tree, tmp_path):
    from meshload.ray import SCHEMA, from_row, read_obj
    out = tmp_path / "shards"
    # One file a batch: a shard per file, an empty mesh's among them, all of one schema.
    read_obj(tree, on_error="skip", batch_size=1, override_num_blocks=4).write_parquet(str(out))
    assert sum(name.endswith(".parquet") for name in os.listdir(out)) > 1
    # A fresh interpreter without Ray or meshload reads them.
    script = ("import sys, pyarrow.parquet as pq, pandas as pd\n"
              "t = pq.read_table(sys.argv[1]); f = pd.read_parquet(sys.argv[1])\n"
              "assert 'ray' not in sys.modules and 'meshload' not in sys.modules\n"
              "print(t.num_rows, len(f))\n")
    done = subprocess.run([sys.executable, "-c", script, str(out)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(len(GOOD))] * 2
    import pandas as pd
    import pyarrow.parquet as pq
    table = pq.read_table(str(out))
    assert table.schema.remove_metadata() == SCHEMA
    assert table.schema.field("positions").metadata == {b"columns": b"3"}
    row = next(r for r in table.to_pylist() if r["path"].endswith("mixed.obj"))
    scene = meshload.load(row["path"], backend="numpy")
    # The flat lists, read as plain values, are the scene's arrays.
    assert np.array_equal(np.asarray(row["positions"], np.float32).reshape(-1, 3), scene.positions)
    assert np.array_equal(np.asarray(row["colors"], np.float32).reshape(-1, 3), scene.colors)
    for name in ("face_offsets", "corner_position_idx", "corner_texcoord_idx", "material_ids",
                 "line_offsets", "line_position_idx", "points"):
        assert np.array_equal(np.asarray(row[name], np.int64), getattr(scene, name)), name
    assert row["material_shininess"] == [12.5, 1.0] and row["material_illum"][0] == 2
    frame = pd.read_parquet(str(out))
    assert_same_scene(from_row(frame[frame.path == row["path"]].iloc[0]), scene)


def test_warnings_of_a_worker_name_the_obj_file(tmp_path):
    from meshload.ray import _LoadBatch
    import pyarrow as pa
    from meshload.ray import from_row
    path = str(tmp_path / "lost.obj")
    text = b"mtllib missing.mtl\nv 0 0 0\ncstype bezier\n"
    bad = str(tmp_path / "b.obj")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = _LoadBatch("skip", {"errors": "warn"})(pa.table({"bytes": [text], "path": [path]}))
        left = _LoadBatch("skip", {})(pa.table({"bytes": [b"f 1 2 3\n"], "path": [bad]}))
    assert table.column("path").to_pylist() == [path] and left.num_rows == 0
    material, statement, skipped = (c for c in caught)
    assert material.category is meshload.MaterialWarning and material.filename == path
    assert material.message.obj_path == path
    assert statement.category is meshload.ParseWarning and statement.filename == path
    assert str(statement.message) == f"{path}:3: Statement skipped.: 'cstype bezier'"
    assert statement.lineno == 3 and statement.message.path == path
    assert skipped.category is meshload.ParseWarning and skipped.message.count == 1
    assert skipped.filename == bad and skipped.lineno == 1
    # The row keeps the warnings as issued.
    scene = from_row(table.to_pylist()[0])
    assert [str(w) for w in scene.warnings] == [str(material.message), str(statement.message)]
    assert scene.warnings[1].keyword == "cstype" and scene.warnings[0].obj_path == path


def test_import_leaves_ray_for_later():
    done = subprocess.run([sys.executable, "-c", "import sys, meshload.ray; "
                           "print(sorted(m for m in ('ray', 'pyarrow') if m in sys.modules))"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "[]", done.stderr
