"""meshload.load_many: every file's Scene as meshload.load makes it, in input or completion
order, errors raised or returned in the file's place, options passed through, progress."""
import io
import os
import pathlib
import sys
import warnings

import numpy as np
import pytest
import torch

import meshload
from meshload._progress import Progress

from conftest import CORPUS

ARRAYS = ["positions", "texcoords", "normals", "colors", "face_offsets", "corner_position_idx",
          "corner_texcoord_idx", "corner_normal_idx", "faces", "material_ids",
          "smoothing_groups", "line_offsets", "line_position_idx", "lines", "points",
          "triangle_face"]


def grid(rows, cols, quads=False):
    out = [f"v {c} {r} {(r * c) % 5}\n" for r in range(rows) for c in range(cols)]
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c + 1
            out.append(f"f {a} {a + 1} {a + cols + 1} {a + cols}\n" if quads else
                       f"f {a} {a + 1} {a + cols}\nf {a + 1} {a + cols + 1} {a + cols}\n")
    return "".join(out)


FILES = {
    "triangle.obj": "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
    "empty.obj": "",
    "mixed.obj": ("o a\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nf 1 2 3 4\nf 2 5 3\n"
                  "o b\nl 1 2 3 4 5\np 5\n"),
    "colored.obj": "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nf 1 2 3\n",
    "large.obj": grid(700, 160),  # above 1 MiB: split over the threads it is given
    "quads.obj": grid(30, 30, quads=True),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("many")
    paths = []
    for name, text in FILES.items():
        (root / name).write_text(text)
        paths.append(root / name)
    assert (root / "large.obj").stat().st_size > 1 << 20
    return paths


def value(scene, name):
    array = getattr(scene, name)
    return None if array is None else np.asarray(array)


def assert_same_scene(scene, expected):
    for name in ARRAYS:
        a, b = value(scene, name), value(expected, name)
        assert (a is None) == (b is None), name
        if a is not None:
            assert a.dtype == b.dtype and np.array_equal(a, b), name
    assert [s.name for s in scene.shapes] == [s.name for s in expected.shapes]


@pytest.mark.parametrize("threads", [1, 2, None])
@pytest.mark.parametrize("ordered", [True, False])
def test_each_file_as_load_makes_it(files, threads, ordered):
    expected = {p: meshload.load(p) for p in files}
    got = list(meshload.load_many(files * 3, threads=threads, ordered=ordered, with_paths=True))
    assert len(got) == 3 * len(files)
    if ordered:
        assert [path for path, _ in got] == files * 3
    else:
        assert sorted(path for path, _ in got) == sorted(files * 3)
    for path, scene in got:
        assert isinstance(scene, meshload.Scene)
        assert_same_scene(scene, expected[path])


def test_results_alone_in_input_order(files):
    scenes = list(meshload.load_many(str(p) for p in files))  # any iterable, str paths
    assert [s.positions.shape[0] for s in scenes] == [meshload.load(p).positions.shape[0]
                                                      for p in files]


def test_no_paths_no_results():
    assert list(meshload.load_many([])) == []


@pytest.fixture
def with_bad(files, tmp_path):
    bad = tmp_path / "bad.obj"
    bad.write_text("v 0 0 0\nf 1 2 9\n")
    return [files[0], bad, tmp_path / "missing.obj", files[2]]


@pytest.mark.parametrize("ordered", [True, False])
def test_errors_returned_in_the_files_place(with_bad, ordered):
    got = dict(meshload.load_many(with_bad, on_error="return", ordered=ordered, with_paths=True))
    assert set(got) == set(with_bad)
    assert isinstance(got[with_bad[0]], meshload.Scene)
    assert isinstance(got[with_bad[3]], meshload.Scene)
    bad, missing = got[with_bad[1]], got[with_bad[2]]
    for error in (bad, missing):
        assert isinstance(error, meshload.ParseError)
    assert bad.path == str(with_bad[1])
    assert missing.path == str(with_bad[2]) and missing.category == "system"
    with pytest.raises(meshload.ParseError) as caught:
        meshload.load(with_bad[1])
    assert str(bad) == str(caught.value)
    assert (bad.code, bad.line_num, bad.line) == (caught.value.code, caught.value.line_num,
                                                 caught.value.line)


def test_error_raised_at_its_turn(with_bad):
    results = meshload.load_many(with_bad)
    assert isinstance(next(results), meshload.Scene)
    with pytest.raises(meshload.ParseError) as caught:
        next(results)
    assert caught.value.path == str(with_bad[1])
    with pytest.raises(StopIteration):
        next(results)


def test_load_options_pass_through(files, tmp_path):
    mixed = files[list(FILES).index("mixed.obj")]
    scene = next(meshload.load_many([mixed], triangulate=True, backend="numpy"))
    assert isinstance(scene.positions, np.ndarray)
    assert scene.faces.shape == (3, 3) and list(scene.triangle_face) == [0, 0, 1]

    (tmp_path / "needs.obj").write_text("mtllib gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    needs = tmp_path / "needs.obj"
    with pytest.raises(meshload.ParseError):
        list(meshload.load_many([needs], materials="required"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = next(meshload.load_many([needs]))
    assert [type(w.message) for w in caught] == [meshload.MaterialWarning]
    assert len(scene.warnings) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        next(meshload.load_many([needs], materials="ignore"))


@pytest.mark.parametrize("arguments, error", [
    (dict(paths="one.obj"), TypeError),
    (dict(paths=b"one.obj"), TypeError),
    (dict(paths=[None]), TypeError),
    (dict(paths=[True]), TypeError),
    (dict(paths=["a\0b.obj"]), ValueError),
    (dict(paths=[], threads=-1), ValueError),
    (dict(paths=[], threads=2**64), ValueError),
    (dict(paths=[], threads=True), TypeError),
    (dict(paths=[], threads=1.5), TypeError),
    (dict(paths=[], threads="4"), TypeError),
    (dict(paths=[], on_error="ignore"), ValueError),
    (dict(paths=[], ordered="yes"), TypeError),
    (dict(paths=[], materials="maybe"), ValueError),
    (dict(paths=[], backend="jax"), ValueError),
])
def test_bad_arguments_fail_at_the_call(arguments, error):
    paths = arguments.pop("paths")
    with pytest.raises(error):
        meshload.load_many(paths, **arguments)


@pytest.mark.parametrize("threads", [0, 10**9, 2**63])
def test_any_thread_request_is_taken(files, threads):
    assert len(list(meshload.load_many(files[:2], threads=threads))) == 2


def test_thread_errors_name_the_argument():
    for bad in (-1, 2**64, True, 1.5):
        with pytest.raises((TypeError, ValueError), match="^threads must "):
            meshload.load_many([], threads=bad)
        with pytest.raises((TypeError, ValueError), match="^threads must "):
            meshload.load("x.obj", threads=bad)


def os_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("threads", [64, 10**9])
def test_more_threads_than_cores_start_no_more_workers(files, threads):
    hardware = len(os.sched_getaffinity(0))
    before = os_threads()
    most = 0
    for _ in meshload.load_many(files * 20, threads=threads):
        most = max(most, os_threads())
    # The batch's workers, which also run the parts of a large file's parse and merge, and
    # at most a thread or two of a material library load.
    assert most - before <= hardware + 2


def test_every_path_type_load_takes(files, tmp_path):
    odd = tmp_path / "W\xfcrfel.obj".encode("latin-1").decode("utf-8", "surrogateescape")
    odd.write_text(FILES["triangle.obj"])
    given = [str(files[0]), os.fsencode(files[0]), files[0], odd, os.fsencode(odd)]
    got = list(meshload.load_many(given, with_paths=True))
    assert [path for path, _ in got] == given  # as given, types included
    assert [type(path) for path, _ in got] == [type(path) for path in given]
    for (_, scene), path in zip(got, given):
        assert_same_scene(scene, meshload.load(files[0] if path not in (odd, os.fsencode(odd))
                                               else odd))


def test_stopping_early_and_dropping(files):
    results = meshload.load_many(files * 50, threads=2)
    next(results)
    results.close()
    with pytest.raises(StopIteration):
        next(results)
    for _ in meshload.load_many(files * 50, threads=2):
        break  # the generator is dropped with loads running


def test_progress_plain_line_without_tqdm(files, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    stream = io.StringIO()
    bar = Progress(3, stream=stream)
    for size in (10**6, 2 * 10**6, 0):
        bar.update(size)
    bar.close()
    last = stream.getvalue().splitlines()[-1]
    assert last.startswith("load_many: 3/3 files, 3.0 MB, ") and last.endswith(" MB/s")


def test_progress_bar(files, capsys):
    pytest.importorskip("tqdm")
    list(meshload.load_many(files, progress=True))
    err = capsys.readouterr().err
    assert f"{len(files)}/{len(files)}" in err and "MB/s" in err


def test_corpus_files_as_load_makes_them():
    paths = sorted(CORPUS.glob("*.obj")) if CORPUS.is_dir() else []
    if not paths:
        pytest.skip("no corpus files present")
    for path, scene in meshload.load_many(paths, with_paths=True, on_error="return"):
        try:
            expected = meshload.load(path)
        except meshload.ParseError as error:
            assert isinstance(scene, meshload.ParseError) and str(scene) == str(error)
            continue
        assert_same_scene(scene, expected)
