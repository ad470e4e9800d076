"""meshload.load and meshload.loads: packed polygons, fans, shapes, materials, lines, points,
errors and warnings, on small OBJ texts written by the tests."""
import pathlib
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
import torch

import meshload

SIX = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n"

MULTI = """mtllib scene.mtl
{six}vn 0 0 1
vt 0.5 0.5
o tri_and_quad
usemtl red
f 1/1/1 2/1/1 3/1/1
s 3
f 1//1 2//1 3//1 4//1
o hexagon
usemtl blue
s off
f 2 5 6 3 4 1
""".format(six=SIX)

MTL = """newmtl red
Ka 0.1 0.2 0.3
Kd 1 0 0
Ks 0.5 0.5 0.5
Ns 12
map_Kd -clamp on -o 0.5 textures/red.png
newmtl blue
Kd 0 0 1
Pr 0.25
Pm 0.75
norm normal.png
"""


def values(array):
    return array.tolist()


@pytest.fixture
def multi_file(tmp_path):
    (tmp_path / "scene.mtl").write_text(MTL)
    path = tmp_path / "model.obj"
    path.write_text(MULTI)
    return path


# text, triangulate -> face_offsets, corner positions, face table (or None), material ids,
# smoothing groups, triangle_face (or None)
FACE_CASES = {
    "mixed polygons": (
        MULTI, False,
        [0, 3, 7, 13], [0, 1, 2, 0, 1, 2, 3, 1, 4, 5, 2, 3, 0], None,
        [0, 0, 1], [0, 3, 0], None),
    "mixed polygons triangulated": (
        MULTI, True,
        [0, 3, 6, 9, 12, 15, 18, 21],
        [0, 1, 2, 0, 1, 2, 0, 2, 3, 1, 4, 5, 1, 5, 2, 1, 2, 3, 1, 3, 0],
        [[0, 1, 2], [0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2], [1, 2, 3], [1, 3, 0]],
        [0, 0, 0, 1, 1, 1, 1], [0, 3, 3, 0, 0, 0, 0], [0, 1, 1, 2, 2, 2, 2]),
    "quads": (
        SIX + "f 1 2 3 4\nf 2 5 6 3\n", False,
        [0, 4, 8], [0, 1, 2, 3, 1, 4, 5, 2], [[0, 1, 2, 3], [1, 4, 5, 2]],
        [-1, -1], [0, 0], None),
    "no faces": (SIX, False, [0], [], [], [], [], None),
}


@pytest.mark.parametrize("case", FACE_CASES, ids=list(FACE_CASES))
@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_faces(tmp_path, case, backend):
    text, triangulate, offsets, corners, table, material_ids, groups, sources = FACE_CASES[case]
    (tmp_path / "scene.mtl").write_text(MTL)
    scene = meshload.loads(text, base_dir=tmp_path, triangulate=triangulate, backend=backend)
    kind = torch.Tensor if backend == "torch" else np.ndarray
    assert isinstance(scene.face_offsets, kind)
    assert scene.face_offsets.dtype == (torch.int64 if backend == "torch" else np.int64)
    assert values(scene.face_offsets) == offsets
    assert values(scene.corner_position_idx) == corners
    assert values(scene.material_ids) == material_ids
    assert values(scene.smoothing_groups) == groups
    if table is None:
        assert scene.faces is None and scene.texcoord_idx is None and scene.normal_idx is None
    else:
        assert values(scene.faces) == (table or [])
        assert tuple(scene.faces.shape) == (len(offsets) - 1, len(table[0]) if table else 3)
    if sources is None:
        assert scene.triangle_face is None
    else:
        assert values(scene.triangle_face) == sources


def test_texcoord_and_normal_corners_follow_the_fans():
    scene = meshload.loads(MULTI, triangulate=True)
    assert values(scene.texcoord_idx[:3]) == [[0, 0, 0], [-1, -1, -1], [-1, -1, -1]]
    assert values(scene.normal_idx[:3]) == [[0, 0, 0], [0, 0, 0], [0, 0, 0]]
    assert values(scene.corner_normal_idx[9:]) == [-1] * 12


def test_shapes_and_materials(multi_file):
    scene = meshload.load(multi_file)
    assert [s.name for s in scene.shapes] == ["tri_and_quad", "hexagon"]
    assert [(s.faces, s.lines, s.points) for s in scene.shapes] == [
        (slice(0, 2), slice(0, 0), slice(0, 0)), (slice(2, 3), slice(0, 0), slice(0, 0))]
    red, blue = scene.materials
    assert (red.name, blue.name) == ("red", "blue")
    assert red.ambient == pytest.approx((0.1, 0.2, 0.3))
    assert red.diffuse == (1.0, 0.0, 0.0) and red.shininess == 12.0
    texture = red.diffuse_texture
    assert texture.path == "textures/red.png"
    assert texture.resolved_path == str(multi_file.parent / "textures" / "red.png")
    assert texture.options.clamp is True
    assert texture.options.offset == (0.5, 0.0, 0.0)
    assert red.normal_texture is None
    assert (blue.roughness, blue.metallic) == (0.25, 0.75)
    assert blue.normal_texture.path == "normal.png"
    colors = scene.material_colors()
    assert values(colors["diffuse"]) == [[1, 0, 0], [0, 0, 1]]
    assert values(colors["shininess"]) == [12.0, 1.0]
    # Per-shape material names, by way of the first face of each shape.
    names = [scene.materials[int(scene.material_ids[s.faces][0])].name for s in scene.shapes]
    assert names == ["red", "blue"]
    assert scene.warnings == []


def test_lines_points_and_relative_indices_across_shapes():
    text = (SIX + "o a\nl 1 2\np 1 2 3\nf -3 -2 -1\n"
            "g b\nl -1 -2 -3 -4 -5\np -1\nf -6 -5 -4\n")
    scene = meshload.loads(text)
    assert values(scene.line_offsets) == [0, 2, 7]
    assert values(scene.line_position_idx) == [0, 1, 5, 4, 3, 2, 1]
    assert values(scene.line_texcoord_idx) == [-1] * 7
    assert values(scene.lines) == [[0, 1], [5, 4], [4, 3], [3, 2], [2, 1]]
    assert values(scene.points) == [0, 1, 2, 5]
    assert values(scene.faces) == [[3, 4, 5], [0, 1, 2]]
    a, b = scene.shapes
    assert (a.lines, a.polylines, a.points) == (slice(0, 1), slice(0, 1), slice(0, 3))
    assert (b.lines, b.polylines, b.points) == (slice(1, 5), slice(1, 2), slice(3, 4))


def test_vertex_colors():
    scene = meshload.loads("v 0 0 0 1 0 0\nv 1 0 0\nv 0 1 0 0 0.5 1\nf 1 2 3\n")
    assert values(scene.colors) == [[1, 0, 0], [1, 1, 1], [0, 0.5, 1]]
    assert tuple(meshload.loads(SIX).colors.shape) == (0, 3)


def test_empty_input_has_empty_arrays_of_the_right_shape():
    scene = meshload.loads("")
    assert tuple(scene.positions.shape) == (0, 3)
    assert tuple(scene.texcoords.shape) == (0, 2)
    assert tuple(scene.faces.shape) == (0, 3)
    assert values(scene.face_offsets) == [0] and values(scene.line_offsets) == [0]
    assert tuple(scene.lines.shape) == (0, 2)
    assert scene.shapes == [] and scene.materials == []


@pytest.mark.parametrize("policy", ["optional", "required", "ignore"])
def test_missing_material_library(tmp_path, policy):
    path = tmp_path / "model.obj"
    path.write_text(MULTI)
    if policy == "required":
        with pytest.raises(meshload.ParseError) as raised:
            meshload.load(path, materials=policy)
        assert raised.value.message == "Material file not found."
        assert raised.value.path == str(path)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = meshload.load(path, materials=policy)
    assert values(scene.material_ids) == [-1, -1, -1]
    if policy == "ignore":
        assert caught == [] and scene.warnings == []
        return
    assert [w.category for w in caught] == [meshload.MaterialWarning]
    assert caught[0].filename == __file__  # points at the caller
    (warning,) = scene.warnings
    assert isinstance(warning, meshload.MaterialWarning)
    assert warning.path == str(tmp_path / "scene.mtl")
    assert "scene.mtl" in str(warning)


def test_loads_str_and_bytes_with_and_without_base_dir(tmp_path):
    (tmp_path / "scene.mtl").write_text(MTL)
    for text in (MULTI, MULTI.encode()):
        assert values(meshload.loads(text).material_ids) == [-1, -1, -1]
        assert meshload.loads(text).warnings == []
        scene = meshload.loads(text, base_dir=tmp_path)
        assert values(scene.material_ids) == [0, 0, 1]
        assert scene.materials[0].diffuse_texture.resolved_path == str(
            tmp_path / "textures" / "red.png")
    assert values(meshload.loads(MULTI, base_dir=str(tmp_path)).material_ids) == [0, 0, 1]


def test_path_types(multi_file):
    for path in (multi_file, str(multi_file), str(multi_file).encode()):
        assert len(meshload.load(path).shapes) == 2
    for wrong in (bytearray(str(multi_file).encode()), None, 3, True):
        with pytest.raises(TypeError):
            meshload.load(wrong)
    with pytest.raises(ValueError):
        meshload.load(str(multi_file) + "\0.obj")


ERROR_CASES = [
    ("v 0 0 0\nf 1 2 x\n", 1, "Object file parse error.", 2, "f 1 2 x"),
    ("v 0 0 0\nf 1 2\n", 10, "Polygon has too few indices.", 2, "f 1 2"),
    ("v 0 0 0\nf 1 1 9\n", 8, "Index out of bounds.", 2, "f 1 1 9"),
    ("v 0 0 0\nvt 0 0\nf 1/1 1/1 1/1\nl 1 1\np 1 -2\n", 8, "Index out of bounds.", 5,
     "p 1 -2"),
    ("f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1//1 2//1 3//1\n", 8, "Index out of bounds.", 5,
     "f 1//1 2//1 3//1"),
]


@pytest.mark.parametrize("text, code, message, line_num, line", ERROR_CASES)
def test_parse_errors(tmp_path, text, code, message, line_num, line):
    with pytest.raises(meshload.ParseError) as raised:
        meshload.loads(text)
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert (error.code, error.line_num, error.line, error.path) == (code, line_num, line, None)
    assert error.message == message

    path = tmp_path / "model.obj"
    path.write_text(text)
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(path)
    expected = f"{path}:{line_num}: " if line_num else f"{path}: "
    expected += error.message + (f": {line!r}" if line else "")
    assert str(raised.value) == expected
    assert pickle.loads(pickle.dumps(raised.value)).__dict__ == raised.value.__dict__


def test_index_error_of_the_first_loaders_keeps_its_message(tmp_path):
    path = tmp_path / "model.obj"
    path.write_text("v 0 0 0\nf 1 1 9\n")
    for load in (lambda: meshload.load_obj_file(str(path)),
                 lambda: meshload.load_obj_string(path.read_text())):
        with pytest.raises(RuntimeError) as raised:
            load()
        assert not isinstance(raised.value, meshload.ParseError)
        assert str(raised.value) == "Error loading OBJ file: 'Index out of bounds.'"


UNDEFINED = MULTI.replace("usemtl blue", "usemtl gold")


@pytest.mark.parametrize("policy", ["optional", "required", "ignore"])
@pytest.mark.parametrize("entry", ["load", "loads"])
def test_undefined_material(tmp_path, policy, entry):
    (tmp_path / "scene.mtl").write_text(MTL)
    path = tmp_path / "model.obj"
    path.write_text(UNDEFINED)

    def run():
        if entry == "load":
            return meshload.load(path, materials=policy)
        return meshload.loads(UNDEFINED, base_dir=tmp_path, materials=policy)

    if policy == "required":
        with pytest.raises(meshload.ParseError) as raised:
            run()
        assert raised.value.message == "Material not found."
        assert (raised.value.line_num, raised.value.line) == (16, "usemtl gold")
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = run()
    if policy == "ignore":
        assert values(scene.material_ids) == [-1, -1, -1]
        assert caught == [] and scene.warnings == []
        return
    assert values(scene.material_ids) == [0, 0, -1]
    assert [m.name for m in scene.materials] == ["red", "blue"]
    assert [w.category for w in caught] == [meshload.MaterialWarning]
    (warning,) = scene.warnings
    assert (warning.material, warning.line_num, warning.line) == ("gold", 16, "usemtl gold")
    assert warning.path == str(tmp_path / "scene.mtl")
    assert "'gold'" in str(warning) and "line 16" in str(warning)
    # A library that is missing altogether keeps its own warning, without a material.
    with pytest.warns(meshload.MaterialWarning):
        missing = meshload.loads(UNDEFINED, base_dir=tmp_path / "elsewhere")
    (warning,) = missing.warnings
    assert warning.material is None and warning.line_num == 0


def test_undefined_material_fails_the_first_loaders_as_before(tmp_path):
    (tmp_path / "scene.mtl").write_text(MTL)
    path = tmp_path / "model.obj"
    path.write_text("mtllib scene.mtl\n" + SIX + "usemtl gold\nf 1 2 3\n")
    with pytest.raises(RuntimeError, match="Material not found"):
        meshload.load_obj_file(str(path))


def test_missing_file_is_a_parse_error(tmp_path):
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(tmp_path / "absent.obj")
    assert raised.value.category == "system"
    assert raised.value.line_num == 0


@pytest.mark.parametrize("arguments, error", [
    ({"materials": "maybe"}, ValueError),
    ({"materials": None}, TypeError),
    ({"backend": "jax"}, ValueError),
    ({"triangulate": 1}, TypeError),
    ({"threads": -1}, ValueError),
    ({"threads": 2**64}, ValueError),
    ({"threads": 1.5}, TypeError),
    ({"threads": True}, TypeError),
    ({"threads": "4"}, TypeError),
])
def test_argument_checks(tmp_path, arguments, error):
    path = tmp_path / "six.obj"
    path.write_text(SIX)
    loaders = [lambda **a: meshload.loads(SIX, **a), lambda **a: meshload.load(path, **a),
               lambda **a: meshload.load_many([path], **a)]
    for loader in loaders:
        with pytest.raises(error) as raised:
            loader(**arguments)
        # Our own message, which names the argument, not nanobind's argument matching.
        assert next(iter(arguments)) in str(raised.value)


# Checked options are kept for reuse; a value equal to a kept one but of another type
# (True == 1 == 1.0) must still be checked, not take the kept set.
@pytest.mark.parametrize("name, valid, refused", [
    ("triangulate", True, 1),
    ("threads", 1, True),
    ("threads", 1, 1.0),
    ("max_bytes", 1 << 30, float(1 << 30)),
    ("max_library_bytes", 1, True),
])
def test_reused_options_keep_their_checks(name, valid, refused):
    meshload.loads(SIX, **{name: valid})
    meshload.loads(SIX, **{name: valid})
    with pytest.raises(TypeError, match=name):
        meshload.loads(SIX, **{name: refused})


# Makes every import of torch fail in the process that runs it.
BLOCK_TORCH = """
import sys
class NoTorch:
    def find_spec(self, name, path=None, target=None):
        if name == "torch" or name.startswith("torch."):
            raise ImportError("torch is blocked")
sys.meta_path.insert(0, NoTorch())
"""


def run_without_torch(script: str) -> str:
    """What script prints, run in a fresh interpreter that cannot import torch."""
    done = subprocess.run([sys.executable, "-c", BLOCK_TORCH + script], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_torch_backend_without_torch_says_what_to_install():
    printed = run_without_torch("""
import meshload
try:
    meshload.loads("v 0 0 0\\n", backend="torch")
except ImportError as error:
    print(error)
""")
    assert "pip install torch" in printed


def test_threads_do_not_change_the_scene(tmp_path):
    lines = [SIX]
    for f in range(3000):
        lines.append("f 1 2 3\n" if f % 3 else "f 1 2 3 4 5\n")
    path = tmp_path / "many.obj"
    path.write_text("".join(lines))
    one = meshload.load(path, threads=1, triangulate=True)
    many = meshload.load(path, threads=8, triangulate=True)
    for name in ("face_offsets", "corner_position_idx", "triangle_face", "material_ids"):
        assert torch.equal(getattr(one, name), getattr(many, name)), name


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_views_share_memory_and_keep_the_scene_alive(backend):
    scene = meshload.loads(SIX + "f 1 2 3 4\n", backend=backend)
    faces = scene.faces
    offsets = scene.face_offsets
    corners = scene.corner_position_idx
    corners[0] = 5  # a view: the face table sees the change
    assert values(scene.faces)[0][0] == 5
    del scene
    import gc
    gc.collect()
    assert values(faces) == [[5, 1, 2, 3]] and values(offsets) == [0, 4]


def test_pickle_round_trip(multi_file):
    for backend in ("torch", "numpy"):
        scene = meshload.load(multi_file, triangulate=True, backend=backend)
        copy = pickle.loads(pickle.dumps(scene))
        assert copy.backend == backend and copy.triangulated
        for name in ("positions", "normals", "texcoords", "colors", "face_offsets",
                     "corner_position_idx", "corner_texcoord_idx", "corner_normal_idx", "faces",
                     "triangle_face", "material_ids", "smoothing_groups", "line_offsets",
                     "lines", "points"):
            assert values(getattr(copy, name)) == values(getattr(scene, name)), name
        assert copy.shapes == scene.shapes and copy.materials == scene.materials
        # Built on first use, then the same lists every time: changes to them stay.
        assert scene.shapes is scene.shapes and scene.materials is scene.materials
        assert values(copy.material_colors()["diffuse"]) == values(
            scene.material_colors()["diffuse"])
        assert repr(copy) == repr(scene)


def test_repr_shows_counts_shapes_and_materials(multi_file):
    text = repr(meshload.load(multi_file))
    assert "faces=3 (mixed)" in text and "vertices=6" in text
    assert "'tri_and_quad' (2 faces)" in text and "'hexagon' (1 faces)" in text
    assert "materials=2: 'red', 'blue'" in text


def test_numpy_backend_works_without_torch(multi_file):
    printed = run_without_torch(f"""
import pickle, meshload
scene = meshload.load({str(multi_file)!r}, backend="numpy", triangulate=True)
assert scene.faces.shape == (7, 3), scene.faces.shape
assert pickle.loads(pickle.dumps(scene)).positions.tolist() == scene.positions.tolist()
scene.material_colors(); repr(scene)
assert "torch" not in sys.modules
print("ok")
""")
    assert printed.strip() == "ok"


def test_readme_example_runs_and_prints_what_it_says(monkeypatch, capsys):
    from conftest import PROJECT_ROOT
    readme = (PROJECT_ROOT / "README.md").read_text()
    block = readme.split("```python\n", 1)[1].split("```", 1)[0]
    assert "meshload.load(" in block
    monkeypatch.chdir(PROJECT_ROOT)
    exec(compile(block, "README.md", "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    promised = [line[2:] for line in block.splitlines() if line.startswith("# ")]
    assert printed[-len(promised):] == promised


def test_material_root_confines_the_library(tmp_path):
    models, elsewhere = tmp_path / "models", tmp_path / "elsewhere"
    models.mkdir()
    elsewhere.mkdir()
    (models / "scene.mtl").write_text(MTL)
    path = models / "model.obj"
    path.write_text(MULTI)
    assert values(meshload.load(path, material_root=models).material_ids) == [0, 0, 1]
    with pytest.warns(meshload.MaterialWarning):
        outside = meshload.load(path, material_root=elsewhere)
    assert values(outside.material_ids) == [-1, -1, -1]
    with pytest.raises(meshload.ParseError):
        meshload.load(path, material_root=str(elsewhere), materials="required")
    with pytest.warns(meshload.MaterialWarning):
        meshload.loads(MULTI, base_dir=models, material_root=elsewhere)


def test_the_interpreter_lock_is_released_during_the_load(tmp_path):
    # The file is a FIFO that a Python thread fills only once the load has begun: if the
    # load kept the lock, the writer could never run and the child would hang.
    script = f"""
import os, threading, meshload
fifo = {str(tmp_path / "model.obj")!r}
os.mkfifo(fifo)
def write():
    with open(fifo, "w") as out:
        for _ in range(2000):
            out.write("v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nv 1 1 0\\nf -4 -3 -2 -1\\n")
writer = threading.Thread(target=write)
writer.start()
scene = meshload.load(fifo, backend="numpy")
writer.join()
print(scene.face_offsets.shape[0] - 1)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2000"


def test_concurrent_loads_from_threads(multi_file):
    from concurrent.futures import ThreadPoolExecutor
    expected = values(meshload.load(multi_file, triangulate=True).corner_position_idx)
    with ThreadPoolExecutor(max_workers=8) as pool:
        scenes = list(pool.map(lambda _: meshload.load(multi_file, triangulate=True), range(32)))
    assert all(values(s.corner_position_idx) == expected for s in scenes)


# errors="warn": every statement that would raise is skipped and the rest loads, with one
# ParseWarning per kind of problem; statements a polygon loader does not use are skipped
# with one ParseWarning per keyword under both settings.
GOOD = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1 3/1\nf 2 4 3\nl 1 4\np 2\n"
BAD_STATEMENTS = {
    # name: (bad lines inserted after the second vertex, message, keyword)
    "bad number": (["v 1 x 2", "v 3 y 4"], "Object file parse error.", "v"),
    "too few indices": (["f 1 2"], "Polygon has too few indices.", "f"),
    "position naming no vertex": (["f 1 2 99", "f 1 2 -99"], "Index out of bounds.", "f"),
}


def with_lines(lines):
    head, tail = GOOD.split("v 0 1 0\n")
    return head + "".join(line + "\n" for line in lines) + "v 0 1 0\n" + tail


@pytest.mark.parametrize("case", BAD_STATEMENTS, ids=list(BAD_STATEMENTS))
@pytest.mark.parametrize("threads", [1, None])
def test_warn_skips_bad_statements_and_keeps_the_rest(tmp_path, case, threads):
    lines, message, keyword = BAD_STATEMENTS[case]
    path = tmp_path / "bad.obj"
    path.write_text(with_lines(lines))
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(path, threads=threads)
    assert raised.value.line_num == 3 and raised.value.line == lines[0]

    expected = meshload.loads(GOOD, backend="numpy")
    with pytest.warns(meshload.ParseWarning) as caught:
        scene = meshload.load(path, errors="warn", backend="numpy", threads=threads)
    for array in meshload._scene.SCENE_ARRAYS:
        got, want = getattr(scene, array.name), getattr(expected, array.name)
        assert (got is None and want is None) or np.array_equal(got, want), array.name
    parse_warnings = [w for w in scene.warnings if isinstance(w, meshload.ParseWarning)]
    assert len(parse_warnings) == 1 and caught[0].message is parse_warnings[0]
    warning = parse_warnings[0]
    assert (warning.message, warning.keyword, warning.count) == (message, keyword, len(lines))
    assert (warning.line_num, warning.line, warning.path) == (3, lines[0], str(path))
    assert str(warning).startswith(f"{path}:3: {message}: {lines[0]!r}")
    assert pickle.loads(pickle.dumps(scene)).warnings[-1].count == len(lines)


def test_warn_drops_an_attribute_that_names_nothing_and_keeps_the_face():
    text = GOOD + "f 1/7 2/7 4/7\n"
    with pytest.warns(meshload.ParseWarning) as caught:
        scene = meshload.loads(text, errors="warn")
    assert values(scene.faces)[-1] == [0, 1, 3]
    assert values(scene.texcoord_idx)[-1] == [-1, -1, -1]
    assert caught[0].message.line == "f 1/7 2/7 4/7" and caught[0].message.line_num == 10


def test_unused_statements_warn_once_per_keyword_under_both_settings():
    text = "cstype bspline\n" + GOOD + "vp 0.5\nvp 0.25\nvw 1 0.5\n"
    for errors in ("raise", "warn"):
        with pytest.warns(meshload.ParseWarning) as caught:
            scene = meshload.loads(text, errors=errors)
        found = {w.message.keyword: (w.message.count, w.message.line_num) for w in caught}
        assert found == {"cstype": (1, 1), "vp": (2, 11), "vw": (1, 13)}
        assert values(scene.faces) == [[0, 1, 2], [1, 3, 2]]
        assert len(scene.warnings) == 3


def test_max_bytes_refuses_a_large_output_before_loading_it(tmp_path):
    path = tmp_path / "many.obj"
    path.write_text(SIX + "f 1 2 3\n" * 10000)
    with pytest.raises(meshload.ParseError, match="Output too large."):
        meshload.load(path, max_bytes=10000)
    assert meshload.load(path, max_bytes=10**9).face_offsets.shape[0] == 10001
    results = list(meshload.load_many([path, path], max_bytes=10000, on_error="return"))
    assert all(isinstance(r, meshload.ParseError) and r.message == "Output too large."
               for r in results)


@pytest.mark.parametrize("arguments, error", [
    ({"errors": "ignore"}, ValueError),
    ({"errors": None}, TypeError),
    ({"max_bytes": 0}, ValueError),
    ({"max_bytes": 1.5}, TypeError),
    ({"max_bytes": True}, TypeError),
    ({"max_library_bytes": 0}, ValueError),
    ({"max_library_bytes": 1.5}, TypeError),
    ({"max_library_bytes": True}, TypeError),
])
def test_errors_and_max_bytes_checks(arguments, error):
    with pytest.raises(error, match=next(iter(arguments))):
        meshload.loads(SIX, **arguments)


def test_load_many_passes_errors_through(tmp_path):
    path = tmp_path / "bad.obj"
    path.write_text(with_lines(["f 1 2"]))
    with pytest.warns(meshload.ParseWarning):
        (scene,) = meshload.load_many([path], errors="warn")
    assert values(scene.faces) == [[0, 1, 2], [1, 3, 2]]


MIXED_BAD = with_lines(["f 1 2 99", "v 1 x 2", "f 1 2"])


def test_raise_names_the_first_bad_line_whatever_its_kind():
    with pytest.raises(meshload.ParseError) as raised:
        meshload.loads(MIXED_BAD)
    assert (raised.value.line_num, raised.value.message) == (3, "Index out of bounds.")


def test_warn_gives_one_warning_for_each_kind_of_bad_statement():
    text = MIXED_BAD
    with pytest.warns(meshload.ParseWarning) as caught:
        scene = meshload.loads(text, errors="warn", triangulate=True)
    assert sorted((w.message.line_num, w.message.message) for w in caught) == [
        (3, "Index out of bounds."), (4, "Object file parse error."),
        (5, "Polygon has too few indices.")]
    assert values(scene.faces) == [[0, 1, 2], [1, 3, 2]]


def test_warn_drops_a_normal_that_names_nothing():
    text = GOOD + "vn 0 0 1\nf 1//1 2//1 3//1\nf 1//4 2//4 3//4\n"
    with pytest.warns(meshload.ParseWarning):
        scene = meshload.loads(text, errors="warn")
    assert values(scene.normal_idx)[-2:] == [[0, 0, 0], [-1, -1, -1]]
    assert values(scene.faces)[-1] == [0, 1, 2]


def test_options_checked_once_are_not_taken_for_equal_values_of_another_type(tmp_path):
    path = tmp_path / "one.obj"
    path.write_text(SIX + "f 1 2 3 4\n")
    for _ in range(2):  # the second load takes the options the first one checked
        scene = meshload.load(path, triangulate=True, threads=1, backend="numpy")
        assert scene.faces.shape == (2, 3)
    # Equal to what was just checked (1 == True), but refused all the same.
    for arguments, named in (({"triangulate": 1, "threads": 1}, "triangulate"),
                             ({"triangulate": True, "threads": True}, "threads")):
        with pytest.raises(TypeError, match=named):
            meshload.load(path, backend="numpy", **arguments)
