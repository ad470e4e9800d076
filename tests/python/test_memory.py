"""The memory kept between loads: reused by the next load with the same results, bounded over
a loop of loads, given back after the decay, beyond the limit and on request."""
import gc
import os
import time

import numpy as np
import pytest

import meshload


@pytest.fixture(scope="module")
def large_obj(tmp_path_factory):
    """About 30 MB of OBJ whose face array (int64) is larger than the 16 MiB that stay kept
    while the process is idle."""
    rng = np.random.default_rng(5)
    vertices, faces = 400_000, 800_000
    positions = rng.random((vertices, 3), dtype=np.float32)
    corners = rng.integers(1, vertices + 1, size=(faces, 3))
    path = tmp_path_factory.mktemp("memory") / "large.obj"
    with open(path, "w") as out:
        out.write("".join(f"v {x:.6f} {y:.6f} {z:.6f}\n" for x, y, z in positions.tolist()))
        out.write("".join(f"f {a} {b} {c}\n" for a, b, c in corners.tolist()))
    return path


@pytest.fixture
def retention():
    """Restores the retention and gives back what a test kept."""
    before = meshload.get_memory_retention()
    yield
    meshload.set_memory_retention(**before._asdict())
    meshload.release_memory()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load_and_drop(path, **options):
    mesh = meshload.load_obj_file(str(path), **options)
    del mesh
    gc.collect()


def test_reused_memory_gives_the_same_results_and_does_not_grow(large_obj, retention):
    # No decay during the loop: what stays kept depends on reuse alone, not on the timing.
    meshload.set_memory_retention(max_bytes=1 << 30, decay=600)
    meshload.release_memory()
    first = meshload.load(large_obj, backend="numpy")
    expected = {name: np.copy(getattr(first, name)) for name in ("positions", "faces")}
    del first
    resident = []
    for _ in range(8):
        for threads in (1, 4):  # different plans reuse each other's memory
            scene = meshload.load(large_obj, backend="numpy", threads=threads)
            for name, array in expected.items():
                np.testing.assert_array_equal(getattr(scene, name), array)
            del scene
            gc.collect()
        resident.append(resident_bytes())
    # The first rounds settle which mappings stay kept; a leak grows on in the later ones.
    assert resident[-1] <= max(resident[:4]) * 1.05 + (8 << 20), resident


def test_release_memory_gives_back_what_was_kept(large_obj, retention):
    meshload.set_memory_retention(max_bytes=1 << 30, decay=60)
    load_and_drop(large_obj)
    assert meshload.release_memory() >= 19 << 20  # at least the face array
    assert meshload.release_memory() == 0


def test_kept_memory_decays_and_the_limit_holds(large_obj, retention):
    meshload.set_memory_retention(max_bytes=1 << 30, decay=0.05)
    load_and_drop(large_obj)
    time.sleep(0.5)
    assert meshload.release_memory() <= 64 << 20  # what stays while idle
    meshload.set_memory_retention(max_bytes=0)
    load_and_drop(large_obj)
    time.sleep(0.2)
    assert meshload.release_memory() == 0


def test_retention_settings_round_trip(retention):
    old = meshload.set_memory_retention(max_bytes=123 << 20, decay=0.25)
    assert isinstance(old, meshload.MemoryRetention)
    assert meshload.get_memory_retention() == (123 << 20, 0.25)
    assert meshload.set_memory_retention() == (123 << 20, 0.25)  # None leaves both
    meshload.set_memory_retention(**old._asdict())
    assert meshload.get_memory_retention() == old


@pytest.mark.parametrize("options, error", [
    ({"max_bytes": -1}, ValueError),
    ({"max_bytes": 1.5}, TypeError),
    ({"max_bytes": True}, TypeError),
    ({"decay": -0.1}, ValueError),
    ({"decay": float("nan")}, ValueError),
    ({"decay": "1"}, TypeError),
])
def test_bad_retention_settings_raise(options, error, retention):
    before = meshload.get_memory_retention()
    with pytest.raises(error):
        meshload.set_memory_retention(**options)
    assert meshload.get_memory_retention() == before
