"""The grammar of meshload.load and loads: each construct the full grammar adds loads as
its plain equivalent does, from a file and from text, on one thread and on the ranges of a
file over 1 MiB; skipped statements come back as ParseWarnings; errors="warn" keeps exactly
the good statements; the first loaders still refuse what they refuse."""
import inspect
import warnings

import numpy as np
import pytest

import meshload


def _scene_loads_take_the_full_grammar():
    try:
        meshload.loads("v 0 0 0 # a comment\n", backend="numpy")
    except meshload.ParseError:
        return False
    return True


pytestmark = pytest.mark.skipif(
    not _scene_loads_take_the_full_grammar(),
    reason="this build's scene loads read the specified grammar")

ARRAYS = ("positions", "texcoords", "normals", "colors", "face_offsets",
          "corner_position_idx", "corner_texcoord_idx", "corner_normal_idx", "line_offsets",
          "line_position_idx", "line_texcoord_idx", "points", "material_ids",
          "smoothing_groups")

TRI = "v 0 0 0\nv 1 0 0\nv 0 1 0\n"

# (full grammar text, its plain equivalent, {keyword: count} of the skipped statements)
CONSTRUCTS = [
    pytest.param(TRI + "v 0 0 1 # first\nf 1 2 3 # a face\nvn 0 0 1\t#up",
                 TRI + "v 0 0 1\nf 1 2 3\nvn 0 0 1", {}, id="trailing-comment"),
    pytest.param("o body # note\n" + TRI + "f 1 2 3\ng a#b\nf 3 2 1",
                 "o body\n" + TRI + "f 1 2 3\ng a#b\nf 3 2 1", {}, id="comment-after-name"),
    pytest.param("\ufeff" + TRI + "f 1 2 3", TRI + "f 1 2 3", {}, id="byte-order-mark"),
    pytest.param(TRI + "f 1 \\\n2 \\\r\n3", TRI + "f 1 2 3", {}, id="continued-line"),
    pytest.param("v 1 2 3 0.5\nv 4 5 6 1\nv 7 8 9\nf 1 2 3",
                 "v 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3", {}, id="vertex-weight"),
    pytest.param(TRI + "vt 0.6\nvt 0.1 0.2 0.3\nf 1/1 2/2 3/1",
                 TRI + "vt 0.6 0\nvt 0.1 0.2\nf 1/1 2/2 3/1", {}, id="texcoord-components"),
    pytest.param(TRI + "vt 0 0\nf 1// 2// 3//\nf 2/1/ 3/1/ 1/1/\nl 1/ 2//",
                 TRI + "vt 0 0\nf 1 2 3\nf 2/1 3/1 1/1\nl 1 2", {}, id="empty-slots"),
    pytest.param("g\n" + TRI + "f 1 2 3\no\nf 3 2 1", "g \n" + TRI + "f 1 2 3\no \nf 3 2 1",
                 {}, id="unnamed-groups"),
    pytest.param("g\t two words \t\n" + TRI + "f 1 2 3", "g two words\n" + TRI + "f 1 2 3",
                 {}, id="trimmed-name"),
    pytest.param("#" + "c" * 5000 + "\n" + TRI + "f" + " 1 2 3" * 100,
                 None, {}, id="long-lines"),
    pytest.param("cstype bspline\ndeg 3\n" + TRI + "vp 0.5\ncurv 0 1 1 2\nparm u 0 1\nend\n"
                 "vw 1 0.5\nt crease 2/1/0\nmg 1\ncstype rat bezier\nf 1 2 3",
                 TRI + "f 1 2 3",
                 {"cstype": 2, "deg": 1, "vp": 1, "curv": 1, "parm": 1, "end": 1, "vw": 1,
                  "t": 1, "mg": 1}, id="skipped-statements"),
]


def _load(tmp_path, text, how, **options):
    options.setdefault("backend", "numpy")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if how == "text":
            scene = meshload.loads(text, **options)
        else:
            path = tmp_path / "mesh.obj"
            path.write_bytes(text.encode("utf-8"))
            scene = meshload.load(path, **options)
    skipped = {}
    for w in caught:
        if issubclass(w.category, meshload.ParseWarning):
            skipped[w.message.keyword] = w.message.count
    return scene, skipped


def _assert_same_scene(actual, expected):
    for name in ARRAYS:
        a, b = getattr(actual, name), getattr(expected, name)
        if a is None or b is None:
            assert a is None and b is None, name
            continue
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b), err_msg=name)
    assert [s.name for s in actual.shapes] == [s.name for s in expected.shapes]


def _repeated(text, size=None, copies=None):
    """text after comment lines of changing length, until it passes size bytes or makes
    copies copies, so the copies meet block and range boundaries at many offsets; also the
    copy count."""
    parts, total, made = [], 0, 0
    while (total < size) if copies is None else (made < copies):
        part = "#" + "." * (made * 7919 % 3001) + "\n" + text + "\n"
        parts.append(part)
        total += len(part)
        made += 1
    return "".join(parts), made


@pytest.mark.parametrize("full, plain, skipped", CONSTRUCTS)
@pytest.mark.parametrize("how", ["file", "text"])
def test_construct_loads_as_its_plain_equivalent(tmp_path, full, plain, skipped, how):
    for threads in (1, None):
        scene, warned = _load(tmp_path, full, how, threads=threads)
        assert warned == skipped
        if plain is not None:
            _assert_same_scene(scene, meshload.loads(plain, backend="numpy"))
    if plain is None:  # a face of 300 corners after a comment of 5000 bytes
        np.testing.assert_array_equal(scene.face_offsets, [0, 300])


@pytest.mark.parametrize("full, plain, skipped", CONSTRUCTS)
def test_construct_in_a_file_of_several_ranges(tmp_path, full, plain, skipped):
    if plain is None:
        plain = full  # itself on one thread
    big, copies = _repeated(full.replace("\ufeff", ""), size=1_400_000)
    expected = meshload.loads(_repeated(plain.replace("\ufeff", ""), copies=copies)[0],
                              backend="numpy", threads=1)
    for threads in (1, 2, 5):
        scene, warned = _load(tmp_path, big, "file", threads=threads)
        _assert_same_scene(scene, expected)
        assert warned == {keyword: copies * count for keyword, count in skipped.items()}


def test_skipped_statement_warning_names_its_first_line(tmp_path):
    with pytest.warns(meshload.ParseWarning) as record:
        meshload.loads(TRI + "  vp 0.5 # x\nvp 1\nf 1 2 3\nvp 2", backend="numpy")
    [warning] = [w.message for w in record if w.message.keyword == "vp"]
    assert (warning.line_num, warning.line, warning.count) == (4, "  vp 0.5 # x", 3)


BAD_STATEMENTS = ["v 1 2 x", "vt", "vn 0 1", "f 1 2", "f 1 2 0", "f 1/1 2/x 3", "l 1",
                  "p 1/1", "s x"]


@pytest.mark.skipif("errors" not in inspect.signature(meshload.load).parameters,
                    reason="this build's loaders have no errors keyword")
@pytest.mark.parametrize("bad", BAD_STATEMENTS)
def test_errors_warn_keeps_exactly_the_good_statements(tmp_path, bad):
    head = TRI + "vt 0 0\nvn 0 0 1\n"
    tail = "v 1 1 1\nf -1 -2 -3\nf 1/1/1 2/1/1 3/1/1\nl 1 2 3\np 1 2\ns 4\nf 3 2 1\n"
    text = head + bad + "\n" + tail + bad + " # again\n"
    with pytest.raises(meshload.ParseError) as raised:
        meshload.loads(text, backend="numpy")
    assert (raised.value.line_num, raised.value.line) == (6, bad)
    expected = meshload.loads(head + tail, backend="numpy")
    for how in ("file", "text"):
        scene, warned = _load(tmp_path, text, how, errors="warn")
        _assert_same_scene(scene, expected)
        assert warned == {bad.split()[0]: 2}


@pytest.mark.parametrize("text", [
    "v 0 0 0 # first", "v 1 2 3 0.5", "vt 0.6", "v 0 0 0\nf 1// 1// 1//",
    "v 0 0 0\nf 1 1 \\\n1", "\ufeffv 0 0 0\nf 1 1 1", "g\nv 0 0 0\nf 1 1 1", "vp 0.5",
    "#" + "c" * 5000, "v 0 0 0\nf" + " 1" * 256])
def test_first_loaders_keep_the_specified_grammar(text):
    with pytest.raises(RuntimeError):
        meshload.load_obj_string(text)
