"""Loading releases the interpreter lock: other Python threads run during a load, and many
threads loading and reading tensors at once get the same meshes as one thread alone."""
import pathlib
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import torch

import meshload

NAMES = ["positions", "normals", "texcoords", "material_ids", "faces", "texcoord_idx",
         "normal_idx", "lines"]


def grid_text(rows, cols=200, offset=0.0):
    """A height field of rows x cols vertices and two triangles per cell."""
    out = []
    for r in range(rows):
        for c in range(cols):
            out.append(f"v {c * 0.5 + offset} {r * 0.25} {(r * c) % 17 * 0.125}\n")
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c + 1
            out.append(f"f {a} {a + 1} {a + cols}\nf {a + 1} {a + cols + 1} {a + cols}\n")
    return "".join(out)


@pytest.fixture(scope="module")
def long_text():
    return grid_text(rows=1500)  # about 16 MB: a load of tens of milliseconds


class Ticker:
    """A thread that notes the time whenever it gets to run."""

    def __init__(self):
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.times.append(time.perf_counter())
            time.sleep(0.0002)

    def __enter__(self):
        self._thread.start()
        while not self.times:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


@pytest.mark.parametrize("entry", ["load_obj_file", "load_obj_string", "load", "loads",
                                   "load_many"])
def test_other_thread_runs_during_a_load(entry, long_text, tmp_path):
    path = tmp_path / "long.obj"
    path.write_text(long_text)
    load = {"load_obj_file": lambda: meshload.load_obj_file(str(path)),
            "load_obj_string": lambda: meshload.load_obj_string(long_text),
            "load": lambda: meshload.load(path),
            "loads": lambda: meshload.loads(long_text),
            "load_many": lambda: next(meshload.load_many([path]))}[entry]
    load()  # warm the page cache and the allocator
    with Ticker() as ticker:
        start = time.perf_counter()
        mesh = load()
        end = time.perf_counter()
    assert mesh.faces.shape[0] == 2 * 1499 * 199
    # A thread that holds the lock throughout lets the ticker run at most right after it
    # returns; so look for ticks in the first four fifths of the load only.
    inside = [t for t in ticker.times if start < t < start + 0.8 * (end - start)]
    assert len(inside) >= 5, (len(inside), end - start)


def snapshot(mesh):
    return {name: getattr(mesh, name).clone() for name in NAMES}


def assert_same(mesh, expected):
    for name in NAMES:
        assert torch.equal(getattr(mesh, name), expected[name]), name


def test_threads_loading_and_reading_at_once(tmp_path):
    texts = [grid_text(rows=r, cols=60 + 7 * i, offset=i) for i, r in
             enumerate([3, 40, 200, 1100])]  # the last is above 1 MiB: split into ranges
    paths = []
    for i, text in enumerate(texts):
        paths.append(tmp_path / f"m{i}.obj")
        paths[-1].write_text(text)
    expected = [snapshot(meshload.load_obj_string(text)) for text in texts]
    shared = [meshload.load_obj_file(str(path)) for path in paths]
    failures = []

    def loader(worker):
        for round_ in range(6):
            k = (worker + round_) % len(texts)
            if (worker + round_) % 2:
                mesh = meshload.load_obj_file(str(paths[k]))
            else:
                mesh = meshload.load_obj_string(texts[k])
            assert_same(mesh, expected[k])

    def reader(worker):
        for round_ in range(40):
            k = (worker + round_) % len(texts)
            assert_same(shared[k], expected[k])

    with ThreadPoolExecutor(max_workers=8) as pool:
        jobs = [pool.submit(loader, w) for w in range(5)] + [pool.submit(reader, w) for w in range(3)]
        for job in jobs:
            try:
                job.result()
            except AssertionError as failure:
                failures.append(failure)
    assert not failures


SCENE_ARRAYS = ["positions", "face_offsets", "corner_position_idx", "faces", "material_ids"]


def test_load_load_many_and_readers_at_once(tmp_path):
    """Threads calling load, load_obj_file and load_many at once, while others read the
    tensors of shared scenes, get what one thread alone gets."""
    texts = [grid_text(rows=r, cols=50 + 9 * i, offset=i) for i, r in
             enumerate([2, 30, 150, 1200])]
    paths = []
    for i, text in enumerate(texts):
        paths.append(tmp_path / f"s{i}.obj")
        paths[-1].write_text(text)
    expected_mesh = [snapshot(meshload.load_obj_file(str(p))) for p in paths]
    expected_scene = [{n: getattr(meshload.load(p), n).clone() for n in SCENE_ARRAYS}
                      for p in paths]
    shared = [meshload.load(p) for p in paths]

    def same_scene(scene, k):
        for name in SCENE_ARRAYS:
            assert torch.equal(getattr(scene, name), expected_scene[k][name]), name

    def by_load(worker):
        for round_ in range(5):
            k = (worker + round_) % len(paths)
            same_scene(meshload.load(paths[k], threads=1 + round_ % 3), k)

    def by_load_obj_file(worker):
        for round_ in range(5):
            k = (worker + round_) % len(paths)
            assert_same(meshload.load_obj_file(str(paths[k])), expected_mesh[k])

    def by_load_many(worker):
        order = [(worker + j) % len(paths) for j in range(8)]
        for round_, ordered in enumerate([True, False]):
            got = meshload.load_many([paths[k] for k in order], threads=2 + round_,
                                     ordered=ordered, with_paths=True)
            for path, scene in got:
                same_scene(scene, paths.index(pathlib.Path(path)))

    def reader(worker):
        for round_ in range(60):
            k = (worker + round_) % len(paths)
            same_scene(shared[k], k)

    work = [by_load] * 3 + [by_load_obj_file] * 2 + [by_load_many] * 3 + [reader] * 3
    with ThreadPoolExecutor(max_workers=len(work)) as pool:
        for job in [pool.submit(fn, w) for w, fn in enumerate(work)]:
            job.result()


def test_errors_keep_their_messages_across_threads(tmp_path):
    bad = tmp_path / "bad.obj"
    bad.write_text("v 0 0 0\nf 1 2 3\n")
    missing = str(tmp_path / "missing.obj")

    def run(k):
        with pytest.raises(RuntimeError) as caught:
            if k % 3 == 0:
                meshload.load_obj_file(str(bad))
            elif k % 3 == 1:
                meshload.load_obj_file(missing)
            else:
                meshload.load_obj_string("v 0 0 0\nf 1 2 3\n")
        return str(caught.value)

    with ThreadPoolExecutor(max_workers=6) as pool:
        messages = list(pool.map(run, range(12)))
    for k, message in enumerate(messages):
        assert message == messages[k % 3], k
    assert messages[0].startswith("Error loading OBJ file: '")
