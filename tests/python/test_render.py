"""Render-ready scenes: triangles that tile every simple polygon, one index per vertex,
computed normals, texture images, and conversions to other backends and to trimesh."""
import math
import pickle
import warnings

import numpy as np
import pytest

import meshload
from conftest import CORPUS, corpus_file

CORPUS_FILES = sorted(p.name for p in CORPUS.glob("*.obj")) if CORPUS.is_dir() else []
needs_corpus = pytest.mark.skipif(not CORPUS_FILES, reason="the corpus folder is not present")


# --- helpers ---------------------------------------------------------------------------------

def obj_text(polygons):
    """OBJ text with the vertices of every polygon (an (n, 3) array) and one face each."""
    lines, first = [], 1
    for points in polygons:
        lines += [f"v {x!r} {y!r} {z!r}" for x, y, z in np.asarray(points, dtype=np.float32).tolist()]
        lines.append("f " + " ".join(str(first + i) for i in range(len(points))))
        first += len(points)
    return "\n".join(lines) + "\n"


def newell(points):
    """Newell vector (twice the vector area) of a polygon, in float64."""
    p = np.asarray(points, dtype=np.float64)
    p = p - p[0]
    return np.cross(p, np.roll(p, -1, axis=0)).sum(axis=0)


def rotation(ax, ay, az):
    cx, sx, cy, sy, cz, sz = (math.cos(ax), math.sin(ax), math.cos(ay), math.sin(ay),
                              math.cos(az), math.sin(az))
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def star(points, inner):
    angles = np.arange(2 * points) * math.pi / points
    radii = np.where(np.arange(2 * points) % 2 == 0, 1.0, inner)
    return np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)


SIMPLE_2D = {
    "L": [(0, 0), (2, 0), (2, 1), (1, 1), (1, 3), (0, 3)],
    "U": [(0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3)],
    "star": star(5, 0.4),
    "star12": star(12, 0.7),
    "dart": [(0, 0), (2, 1), (0, 2), (0.6, 1)],
    "dart, reflex first": [(0.6, 1), (0, 0), (2, 1), (0, 2)],
    "comb": [(0, 0), (6, 0), (6, 2), (5, 2), (5, 1), (4, 1), (4, 2), (3, 2), (3, 1), (2, 1),
             (2, 2), (1, 2), (1, 1), (0.5, 1), (0.5, 2), (0, 2)],
    "spiral": [(0, 0), (4, 0), (4, 4), (1, 4), (1, 2), (2, 2), (2, 3), (3, 3), (3, 1), (0, 1)],
}

# Tilts that move the polygons' plane out of every axis plane.
TILTS = [(0.3, 0.5, 0.7), (1.2, -0.4, 2.1), (-0.9, 2.5, 0.2)]


def embedded(points_2d, tilt, reverse=False, bend=0.0, offset=(10.0, -3.0, 5.0)):
    p = np.asarray(points_2d, dtype=np.float64)
    if reverse:
        p = p[::-1]
    z = bend * np.where(np.arange(len(p)) % 2 == 0, 1.0, -1.0)
    return np.column_stack([p, z]) @ rotation(*tilt).T + np.asarray(offset)


def check_tiling(scene, polygons, plane_tolerance=1e-4):
    """Every triangle of polygon k has k's orientation, uses k's corners, and the triangles'
    vector areas sum to k's (so, in the plane, their areas sum to its area)."""
    positions = np.asarray(scene.positions, dtype=np.float64)
    faces = np.asarray(scene.faces)
    source = np.asarray(scene.triangle_face)
    first = 0
    for k, points in enumerate(polygons):
        n = len(points)
        corners = set(range(first, first + n))
        triangles = faces[source == k]
        assert len(triangles) == n - 2, k
        assert set(triangles.ravel()) <= corners, k
        a, b, c = (positions[triangles[:, i]] for i in range(3))
        areas = np.cross(b - a, c - a)  # twice the vector areas
        whole = newell(positions[first:first + n])
        scale = np.abs(positions[first:first + n] - positions[first]).max() ** 2
        np.testing.assert_allclose(areas.sum(axis=0), whole, atol=1e-5 * scale)
        unit = whole / np.linalg.norm(whole)
        along = areas @ unit
        assert (along >= -plane_tolerance * scale).all(), (k, along)
        np.testing.assert_allclose(np.abs(along).sum(), np.linalg.norm(whole),
                                   rtol=1e-5, atol=plane_tolerance * scale * len(along))
        first += n


# --- triangulation ---------------------------------------------------------------------------

@pytest.mark.parametrize("reverse", [False, True], ids=["ccw", "cw"])
@pytest.mark.parametrize("tilt", TILTS, ids=[str(t) for t in TILTS])
def test_triangles_tile_simple_polygons(tilt, reverse):
    polygons = [embedded(p, tilt, reverse) for p in SIMPLE_2D.values()]
    # Slightly bent quads, convex and concave: the split keeps every triangle turning as
    # the quad does.
    polygons += [embedded([(0, 0), (1, 0), (1, 1), (0, 1)], tilt, reverse, bend=0.02),
                 embedded(SIMPLE_2D["dart"], tilt, reverse, bend=0.01)]
    text = obj_text(polygons)
    for threads in (1, 2):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scene = meshload.loads(text, triangulate=True, backend="numpy", threads=threads)
        check_tiling(scene, polygons, plane_tolerance=1e-3)


def test_convex_polygons_keep_the_fan():
    regular = [(math.cos(t), math.sin(t)) for t in np.linspace(0, 2 * math.pi, 7)[:-1]]
    polygons = [embedded(p, TILTS[0]) for p in
                ([(0, 0), (1, 0), (1, 1), (0, 1)], regular,
                 [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (0, 1)])]  # corners in line
    scene = meshload.loads(obj_text(polygons), triangulate=True, backend="numpy")
    fans, first = [], 0
    for points in polygons:
        fans += [(first, first + i, first + i + 1) for i in range(1, len(points) - 1)]
        first += len(points)
    np.testing.assert_array_equal(scene.faces, fans)


def test_polygons_without_a_tiling_get_the_fan_and_one_warning():
    bowtie = embedded([(0, 0), (1, 1), (1, 0), (0, 1)], TILTS[1])
    pentagram = embedded([(math.cos(t), math.sin(t)) for t in np.arange(5) * 4 * math.pi / 5],
                         TILTS[1])
    flat = np.array([(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3), (1, 1, 1)], dtype=float)
    good = embedded(SIMPLE_2D["L"], TILTS[1])
    polygons = [bowtie, good, pentagram, flat]
    with pytest.warns(meshload.ParseWarning, match="3 polygons could not be triangulated") as caught:
        scene = meshload.loads(obj_text(polygons), triangulate=True, backend="numpy")
    assert [(w.message.count, w.message.keyword) for w in caught] == [(3, "f")]
    assert scene.warnings[-1].count == 3
    faces, source = np.asarray(scene.faces), np.asarray(scene.triangle_face)
    for k, first in ((0, 0), (2, 10), (3, 15)):
        n = len(polygons[k])
        np.testing.assert_array_equal(
            faces[source == k], [(first, first + i, first + i + 1) for i in range(1, n - 1)])
    check_tiling(meshload.loads(obj_text([good]), triangulate=True, backend="numpy"), [good])


@needs_corpus
def test_corpus_suzanne_triangles_keep_orientation_and_area():
    path = corpus_file("suzanne.obj")
    polygons = meshload.load(path, backend="numpy")
    triangles = meshload.load(path, triangulate=True, backend="numpy")
    positions = np.asarray(triangles.positions, dtype=np.float64)
    faces, source = np.asarray(triangles.faces), np.asarray(triangles.triangle_face)
    a, b, c = (positions[faces[:, i]] for i in range(3))
    areas = np.cross(b - a, c - a)
    summed = np.zeros((len(polygons.face_offsets) - 1, 3))
    np.add.at(summed, source, areas)
    offsets, corners = np.asarray(polygons.face_offsets), np.asarray(polygons.corner_position_idx)
    whole = np.array([newell(positions[corners[offsets[f]:offsets[f + 1]]])
                      for f in range(len(offsets) - 1)])
    np.testing.assert_allclose(summed, whole, atol=1e-6)
    along = np.einsum("ij,ij->i", areas, whole[source])
    assert (along >= -1e-9).all()


# --- one index per vertex --------------------------------------------------------------------

def mixed_text(seed=0, vertices=40, faces=60):
    """Faces of 3 to 6 corners mixing v, v/vt, v//vn and v/vt/vn corners, one shared
    vertex set, plus a polyline with texture coordinates and points."""
    rng = np.random.default_rng(seed)
    lines = [f"v {x:.4f} {y:.4f} {z:.4f} 0.5 0.25 {w:.3f}" for x, y, z, w in rng.random((vertices, 4))]
    lines += [f"vt {u:.3f} {v:.3f}" for u, v in rng.random((8, 2))]
    lines += [f"vn {x:.3f} {y:.3f} {z:.3f}" for x, y, z in rng.random((5, 3))]
    for _ in range(faces):
        n = int(rng.integers(3, 7))
        corner_kind = int(rng.integers(0, 4))
        corners = []
        for p in rng.choice(vertices, size=n, replace=False):
            t, q = int(rng.integers(1, 9)), int(rng.integers(1, 6))
            corners.append([f"{p + 1}", f"{p + 1}/{t}", f"{p + 1}//{q}", f"{p + 1}/{t}/{q}"][corner_kind])
        lines.append("f " + " ".join(corners))
    lines.append("l 1/1 2/2 3/1 1/1")
    lines.append("p 4 5 40")
    return "\n".join(lines) + "\n"


def check_single_index(old, new):
    """The new arrays rebuild the old corners bit for bit, vertices are distinct triples in
    order of first use, and lines and points name the same positions."""
    ids = np.asarray(new.corner_position_idx)
    assert new.single_index and not old.single_index
    vertices = len(new.positions)
    for name in ("texcoords", "normals", "colors"):
        assert len(getattr(new, name)) in (0, vertices), name
    source = np.asarray(new.source_position_idx)
    assert len(source) == vertices
    old_p = np.asarray(old.corner_position_idx)
    np.testing.assert_array_equal(source[ids], old_p)
    assert np.asarray(new.positions).view(np.uint32)[ids].tobytes() == \
        np.asarray(old.positions).view(np.uint32)[old_p].tobytes()
    if len(old.colors):
        assert np.asarray(new.colors)[ids].tobytes() == np.asarray(old.colors)[old_p].tobytes()
    for rows, index in (("texcoords", "corner_texcoord_idx"), ("normals", "corner_normal_idx")):
        old_i, new_i = np.asarray(getattr(old, index)), np.asarray(getattr(new, index))
        has = old_i >= 0
        np.testing.assert_array_equal(new_i, np.where(has, ids, -1))
        assert np.asarray(getattr(new, rows))[ids[has]].tobytes() == \
            np.asarray(getattr(old, rows))[old_i[has]].tobytes()
    triples = np.stack([old_p, np.asarray(old.corner_texcoord_idx),
                        np.asarray(old.corner_normal_idx)], axis=1)
    # One triple per vertex, one vertex per triple.
    per_vertex = np.unique(np.column_stack([ids, triples]), axis=0)
    face_vertices = np.unique(ids)
    assert len(per_vertex) == len(face_vertices) == len(np.unique(triples, axis=0))
    # Numbered in order of first use.
    _, first = np.unique(ids, return_index=True)
    np.testing.assert_array_equal(ids[np.sort(first)], np.arange(len(face_vertices)))
    for name in ("face_offsets", "material_ids", "smoothing_groups"):
        np.testing.assert_array_equal(getattr(new, name), getattr(old, name))
    np.testing.assert_array_equal(source[np.asarray(new.lines)], old.lines)
    np.testing.assert_array_equal(source[np.asarray(new.points)], old.points)
    np.testing.assert_array_equal(source[np.asarray(new.line_position_idx)], old.line_position_idx)


@pytest.mark.filterwarnings("ignore:.*could not be triangulated")  # random polygons cross
@pytest.mark.parametrize("triangulate", [False, True])
def test_single_index_rebuilds_the_corners(triangulate):
    text = mixed_text()
    old = meshload.loads(text, backend="numpy", triangulate=triangulate)
    new = meshload.loads(text, backend="numpy", triangulate=triangulate, single_index=True)
    check_single_index(old, new)
    assert old.source_position_idx is None
    lt = np.asarray(new.line_texcoord_idx)
    np.testing.assert_array_equal(lt, np.where(np.asarray(old.line_texcoord_idx) >= 0,
                                               new.line_position_idx, -1))


def test_single_index_is_the_same_on_every_thread_count(tmp_path):
    # Large enough for several parts and buckets.
    rng = np.random.default_rng(3)
    rows = ["v %.3f %.3f %.3f" % tuple(p) for p in rng.random((20000, 3))]
    rows += ["vt %.2f %.2f" % tuple(t) for t in rng.random((500, 2))]
    corners = rng.integers(1, 20001, size=(90000, 4))
    tex = rng.integers(1, 501, size=(90000, 4))
    rows += ["f " + " ".join(f"{p}/{t}" for p, t in zip(c, u)) for c, u in zip(corners, tex)]
    path = tmp_path / "big.obj"
    path.write_text("\n".join(rows) + "\n")
    one = meshload.load(path, backend="numpy", single_index=True, threads=1)
    for threads in (2, None):
        many = meshload.load(path, backend="numpy", single_index=True, threads=threads)
        for name in ("positions", "texcoords", "corner_position_idx", "source_position_idx"):
            np.testing.assert_array_equal(getattr(many, name), getattr(one, name))
    check_single_index(meshload.load(path, backend="numpy"), one)


@needs_corpus
@pytest.mark.parametrize("name", CORPUS_FILES)
def test_single_index_on_the_corpus(name):
    path = corpus_file(name)
    check_single_index(meshload.load(path, backend="numpy"),
                       meshload.load(path, backend="numpy", single_index=True))


@needs_corpus
def test_single_index_vertex_count_matches_trimesh():
    trimesh = pytest.importorskip("trimesh")
    path = corpus_file("spot.obj")  # v and vt: trimesh keeps one UV per vertex
    peer = trimesh.load(str(path), process=False, force="mesh")
    ours = meshload.load(path, backend="numpy", single_index=True)
    assert len(peer.vertices) == len(ours.positions)


def test_single_index_scene_pickles():
    scene = meshload.loads(mixed_text(), backend="numpy", single_index=True)
    back = pickle.loads(pickle.dumps(scene))
    assert back.single_index
    np.testing.assert_array_equal(back.source_position_idx, scene.source_position_idx)


# --- normals ---------------------------------------------------------------------------------

def reference_normals(scene, weighting):
    """Vertex and face normals the plain way: per face its Newell vector, summed into its
    vertices (by angle: unit face normal times the corner's angle)."""
    positions = np.asarray(scene.positions, dtype=np.float64)
    offsets, corners = np.asarray(scene.face_offsets), np.asarray(scene.corner_position_idx)
    sizes = np.diff(offsets)
    face_of = np.repeat(np.arange(len(sizes)), sizes)
    p = positions[corners]
    origin = p[offsets[:-1]][face_of]
    local = p - origin
    following = np.arange(len(corners)) + 1
    following[offsets[1:] - 1] = offsets[:-1]
    face = np.zeros((len(sizes), 3))
    np.add.at(face, face_of, np.cross(local, local[following]))
    length = np.linalg.norm(face, axis=1, keepdims=True)
    unit_face = np.divide(face, length, out=np.zeros_like(face), where=length > 0)
    if weighting == "area":
        weights = face[face_of]
    else:
        previous = np.arange(len(corners)) - 1
        previous[offsets[:-1]] = offsets[1:] - 1
        a, b = p[previous] - p, p[following] - p
        angle = np.arctan2(np.linalg.norm(np.cross(a, b), axis=1), np.einsum("ij,ij->i", a, b))
        weights = unit_face[face_of] * angle[:, None]
    vertex = np.zeros_like(positions)
    np.add.at(vertex, corners, weights)
    length = np.linalg.norm(vertex, axis=1, keepdims=True)
    return np.divide(vertex, length, out=np.zeros_like(vertex), where=length > 0), unit_face


@needs_corpus
@pytest.mark.parametrize("name", CORPUS_FILES)
def test_normals_match_a_numpy_reference_on_the_corpus(name):
    scene = meshload.load(corpus_file(name), backend="numpy")
    for weighting in ("area", "angle"):
        vertex, face = reference_normals(scene, weighting)
        np.testing.assert_allclose(scene.vertex_normals(weighting), vertex, atol=1e-6)
        np.testing.assert_allclose(scene.vertex_normals(weighting, threads=1), vertex, atol=1e-6)
    np.testing.assert_allclose(scene.face_normals(), face, atol=1e-6)


@needs_corpus
def test_normals_agree_with_trimesh():
    trimesh = pytest.importorskip("trimesh")
    scene = meshload.load(corpus_file("spot.obj"), backend="numpy")
    peer = trimesh.Trimesh(np.asarray(scene.positions), np.asarray(scene.faces), process=False)
    np.testing.assert_allclose(scene.face_normals(), peer.face_normals, atol=1e-5)
    used = np.unique(scene.faces)
    ours = scene.vertex_normals("area")[used]
    theirs = peer.vertex_normals[used]
    assert (np.einsum("ij,ij->i", ours, theirs) > 0.99).mean() > 0.99


def test_normals_of_unused_vertices_and_faces_without_area_are_zero():
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nv 2 0 0\nf 1 2 3\nf 1 2 5\n"
    scene = meshload.loads(text, backend="numpy")
    np.testing.assert_array_equal(scene.face_normals(), [[0, 0, 1], [0, 0, 0]])
    normals = scene.vertex_normals()
    np.testing.assert_array_equal(normals[[3, 4]], np.zeros((2, 3)))
    np.testing.assert_allclose(np.linalg.norm(normals[:3], axis=1), 1, rtol=1e-6)
    torch_scene = meshload.loads(text)
    assert torch_scene.vertex_normals("angle").dtype.__str__() == "torch.float32"
    with pytest.raises(ValueError, match="weighting must be 'area' or 'angle'"):
        scene.vertex_normals("mean")


@pytest.mark.parametrize("threads, error", [
    (0, None),  # one per hardware thread, as for the loaders
    (2**70, ValueError),
    (-1, ValueError),
    (1.5, TypeError),
    ("2", TypeError),
    (True, TypeError),
])
def test_normals_read_threads_as_the_loaders_do(threads, error):
    scene = meshload.loads("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", backend="numpy")
    for compute in (scene.vertex_normals, scene.face_normals):
        if error is None:
            np.testing.assert_array_equal(compute(threads=threads)[0], [0, 0, 1])
        else:
            with pytest.raises(error, match="threads"):
                compute(threads=threads)


@pytest.mark.parametrize("normals, computed", [("compute", True), ("auto", False), ("file", False)])
def test_load_normals_option_with_file_normals(normals, computed):
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 1 0 0\nf 1//1 2//1 3//1\n"
    scene = meshload.loads(text, backend="numpy", normals=normals)
    if computed:
        np.testing.assert_array_equal(scene.normals, np.tile([0, 0, 1], (3, 1)))
        np.testing.assert_array_equal(scene.corner_normal_idx, scene.corner_position_idx)
    else:
        np.testing.assert_array_equal(scene.normals, [[1, 0, 0]])


def test_load_auto_normals_without_file_normals_then_single_index():
    rng = np.random.default_rng(5)
    text = "".join("v %.3f %.3f %.3f\n" % tuple(p) for p in rng.random((30, 3)))
    text += "vt 0 0\nvt 1 0\n" + "".join(
        "f %d/1 %d/2 %d/1\n" % tuple(rng.choice(30, 3, replace=False) + 1) for _ in range(40))
    plain = meshload.loads(text, backend="numpy")
    scene = meshload.loads(text, backend="numpy", normals="auto", single_index=True)
    vertex, _ = reference_normals(plain, "area")
    np.testing.assert_allclose(scene.normals, vertex[scene.source_position_idx], atol=1e-6)
    np.testing.assert_array_equal(scene.corner_normal_idx, scene.corner_position_idx)
    assert len(scene.positions) > len(np.unique(scene.source_position_idx))  # split by UVs
    with pytest.raises(ValueError, match="normals must be 'file', 'compute' or 'auto'"):
        meshload.loads(text, normals="smooth")


# --- textures --------------------------------------------------------------------------------

@pytest.fixture
def textured(tmp_path):
    """Three OBJ files sharing one library: "painted" (PNG colour, JPEG specular, grey
    PNG bump) is used by all, "lost" names a missing file, "unused" is used by none."""
    Image = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(7)
    colour = rng.integers(0, 256, size=(5, 7, 4), dtype=np.uint8)
    grey = rng.integers(0, 256, size=(4, 3), dtype=np.uint8)
    Image.fromarray(colour, "RGBA").save(tmp_path / "colour.png")
    Image.fromarray(grey, "L").save(tmp_path / "bump.png")
    Image.fromarray(colour[:, :, :3].copy(), "RGB").save(tmp_path / "shine.jpg", quality=90)
    Image.fromarray(grey, "L").save(tmp_path / "unused.png")
    (tmp_path / "lib.mtl").write_text(
        "newmtl painted\nmap_Kd colour.png\nmap_Ks shine.jpg\nbump bump.png\n"
        "newmtl lost\nmap_Kd missing.png\n"
        "newmtl unused\nmap_Kd unused.png\n")
    paths = []
    for k in range(3):
        path = tmp_path / f"mesh{k}.obj"
        body = "mtllib lib.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl painted\nf 1/1 2/1 3/1\n"
        if k == 1:
            body += "usemtl lost\nf 1 3 2\n"
        path.write_text(body)
        paths.append(path)
    with Image.open(tmp_path / "shine.jpg") as jpeg:
        expected_jpeg = np.asarray(jpeg.convert("RGB"))
    return {"paths": paths, "colour": colour, "grey": grey[:, :, None], "jpeg": expected_jpeg}


def test_textures_are_decoded_once_and_shared_by_load_many(textured):
    with pytest.warns(meshload.MaterialWarning, match="missing.png") as caught:
        scenes = list(meshload.load_many(textured["paths"], textures=True, backend="numpy",
                                         threads=2))
    missing = [w.message for w in caught if "missing.png" in str(w.message)]
    assert len(missing) == 1 and missing[0].reason == "file not found"
    assert missing[0].path.endswith("missing.png")
    for scene in scenes:
        painted = scene.materials[0]
        np.testing.assert_array_equal(painted.diffuse_texture.image, textured["colour"])
        np.testing.assert_array_equal(painted.bump_texture.image, textured["grey"])
        # JPEG decoders may round the inverse DCT differently; the shape and near values hold.
        np.testing.assert_allclose(painted.specular_texture.image, textured["jpeg"], atol=3)
        assert painted.diffuse_texture.image is scenes[0].materials[0].diffuse_texture.image
        assert scene.materials[2].diffuse_texture.image is None  # no face uses it
    assert scenes[1].materials[1].diffuse_texture.image is None
    assert "missing.png" in str(scenes[1].warnings[-1])


def test_textures_on_load_in_the_torch_backend(textured):
    torch = pytest.importorskip("torch")
    scene = meshload.load(textured["paths"][0], textures=True)
    image = scene.materials[0].diffuse_texture.image
    assert isinstance(image, torch.Tensor) and image.dtype == torch.uint8
    np.testing.assert_array_equal(image.numpy(), textured["colour"])
    assert meshload.load(textured["paths"][0]).materials[0].diffuse_texture.image is None
    assert "image" not in repr(scene.materials[0].diffuse_texture)


def test_textures_outside_material_root_are_not_opened(textured, tmp_path):
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.mkdir()
    (outside / "a.mtl").write_text(f"newmtl m\nmap_Kd {tmp_path / 'colour.png'}\n")
    (outside / "a.obj").write_text("mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n")
    with pytest.warns(meshload.MaterialWarning, match="outside material_root"):
        scene = meshload.load(outside / "a.obj", textures=True, material_root=outside)
    assert scene.materials[0].diffuse_texture.image is None


@pytest.mark.parametrize("link", [None, "absolute", "relative"])
def test_texture_links_leaving_material_root_are_refused(tmp_path, link):
    """A texture in the root that is a link to a file outside it gives no image, whether
    the link is there when the scene loads or swapped in before its images are decoded."""
    from meshload import _render

    Image = pytest.importorskip("PIL.Image")
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    pixels = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    Image.fromarray(pixels, "RGB").save(outside / "t.png")
    (root / "a.mtl").write_text("newmtl m\nmap_Kd t.png\n")
    (root / "a.obj").write_text("mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n")

    def place():
        (root / "t.png").unlink(missing_ok=True)
        if link is None:
            Image.fromarray(pixels, "RGB").save(root / "t.png")
        else:
            (root / "t.png").symlink_to(outside / "t.png" if link == "absolute"
                                        else "../outside/t.png")

    place()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = meshload.load(root / "a.obj", textures=True, material_root=root,
                               backend="numpy")
    (root / "t.png").unlink()
    Image.fromarray(pixels, "RGB").save(root / "t.png")
    swapped = meshload.load(root / "a.obj", material_root=root, backend="numpy")
    place()
    _render.decode_textures(swapped, 1, str(root))
    for scene, notes in ((loaded, [w.message for w in caught]), (swapped, swapped.warnings)):
        image = scene.materials[0].diffuse_texture.image
        refused = [w for w in notes if isinstance(w, meshload.MaterialWarning)
                   and "outside material_root" in str(w.reason)]
        if link is None:
            np.testing.assert_array_equal(image, pixels)
            assert not refused
        else:
            assert image is None and len(refused) == 1


def test_texture_decoding_starts_no_more_threads_than_the_hardware(tmp_path, monkeypatch):
    import threading
    from meshload import _render
    from meshload._threads import hardware_threads

    count = 3 * hardware_threads() + 1
    (tmp_path / "many.mtl").write_text(
        "".join(f"newmtl m{i}\nmap_Kd t{i}.png\n" for i in range(count)))
    obj = tmp_path / "many.obj"
    obj.write_text("mtllib many.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                   + "".join(f"usemtl m{i}\nf 1 2 3\n" for i in range(count)))
    decoders, lock, all_started = set(), threading.Lock(), threading.Event()

    def decode(path, root):
        # Each call waits for all the others to start: a pool without a cap runs them all
        # at once, a capped one lets them wait out the timeout in turns.
        with lock:
            decoders.add(threading.current_thread().name)
            if len(decoders) == count:
                all_started.set()
        all_started.wait(timeout=0.1)
        return None, "not decoded here"

    monkeypatch.setattr(_render, "_decode", decode)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", meshload.MaterialWarning)
        scene = meshload.load(obj, backend="numpy", textures=True, threads=10**6)
    assert len(scene.warnings) == count
    assert 1 <= len(decoders) <= hardware_threads(), decoders


def test_undecodable_texture_is_a_warning(tmp_path):
    (tmp_path / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")
    (tmp_path / "a.mtl").write_text("newmtl m\nmap_Kd bad.png\n")
    (tmp_path / "a.obj").write_text("mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n")
    pytest.importorskip("PIL")
    with pytest.warns(meshload.MaterialWarning, match="bad.png") as caught:
        scene = meshload.load(tmp_path / "a.obj", textures=True)
    assert caught[0].message.reason
    assert scene.materials[0].diffuse_texture.image is None


def test_other_formats_are_decoded_with_pillow(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    pixels = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    Image.fromarray(pixels, "RGB").save(tmp_path / "t.tga")
    (tmp_path / "a.mtl").write_text("newmtl m\nmap_Kd t.tga\n")
    (tmp_path / "a.obj").write_text("mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n")
    scene = meshload.load(tmp_path / "a.obj", textures=True, backend="numpy")
    np.testing.assert_array_equal(scene.materials[0].diffuse_texture.image, pixels)


# --- conversions -----------------------------------------------------------------------------

def test_to_numpy_and_to_torch_share_memory():
    torch = pytest.importorskip("torch")
    scene = meshload.loads(mixed_text())
    assert scene.to_torch() is scene
    view = scene.to_numpy()
    assert isinstance(view, meshload.SceneView) and view.backend == "numpy"
    positions = view.positions
    assert isinstance(positions, np.ndarray)
    assert positions.ctypes.data == scene.positions.data_ptr()
    assert view.materials is scene.materials and view.faces is None
    assert isinstance(view.vertex_normals(), np.ndarray)
    assert view.to_torch() is scene
    back = meshload.loads(mixed_text(), backend="numpy").to_torch()
    assert isinstance(back.corner_position_idx, torch.Tensor)
    assert pickle.loads(pickle.dumps(view)).positions.shape == positions.shape


def test_to_trimesh_keeps_vertices_triangles_uvs_and_image(textured):
    trimesh = pytest.importorskip("trimesh")
    scene = meshload.load(textured["paths"][0], single_index=True, triangulate=True,
                          textures=True)
    mesh = scene.to_trimesh()
    assert isinstance(mesh, trimesh.Trimesh)
    np.testing.assert_array_equal(mesh.vertices, scene.positions.numpy())
    np.testing.assert_array_equal(mesh.faces, scene.faces.numpy())
    np.testing.assert_array_equal(mesh.visual.uv, scene.texcoords.numpy())
    np.testing.assert_array_equal(np.asarray(mesh.visual.material.image), textured["colour"])
    with pytest.raises(ValueError, match="triangulate=True"):
        meshload.loads("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n").to_trimesh()


def test_render_options_through_load_many_and_the_dataset(tmp_path):
    torch_data = pytest.importorskip("meshload.torch")
    paths = []
    for k in range(3):
        path = tmp_path / f"m{k}.obj"
        path.write_text(mixed_text(seed=k))
        paths.append(path)
    options = dict(single_index=True, normals="compute", triangulate=True, backend="numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # random polygons cross themselves
        expected = [meshload.load(p, **options) for p in paths]
        many = list(meshload.load_many(paths, threads=2, **options))
        dataset = torch_data.MeshDataset(paths, **options)
        from_dataset = [dataset[k] for k in range(len(paths))]
    for want, *got in zip(expected, many, from_dataset):
        for scene in got:
            assert scene.single_index
            for name in ("positions", "normals", "corner_position_idx", "source_position_idx"):
                np.testing.assert_array_equal(getattr(scene, name), getattr(want, name))
