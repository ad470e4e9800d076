"""The interpreter exits cleanly right after a large load, while the chunk memory of the
parse may still be being freed on a background thread."""
import subprocess
import sys

import pytest

import meshload

RUNS = 20


@pytest.fixture(scope="module")
def large_obj(tmp_path_factory):
    """About 25 MB of OBJ text whose parse holds well over 25 MiB of chunk memory, the size
    above which the chunks are released in the background."""
    vertices, triangles = 400_000, 800_000
    lines = [f"v {i * 0.25} {i % 977} {-(i % 13) * 0.5}" for i in range(vertices)]
    lines += [f"f -{1 + k % 3} -{1 + (k + 1) % 3} -{4 + k % 1000}" for k in range(triangles)]
    path = tmp_path_factory.mktemp("exit") / "large.obj"
    path.write_text("\n".join(lines) + "\n")
    return path


def test_large_load_then_exit(large_obj):
    mesh = meshload.load_obj_file(str(large_obj))  # the file itself is sound
    assert "faces=tensor(shape=[800000, 3])" in repr(mesh)
    # The result stays referenced by a global, so it too is freed during shutdown. Both
    # loaders in turn: each hands its chunks to the background release.
    scripts = ["import sys, meshload; mesh = meshload.load_obj_file(sys.argv[1])",
               "import sys, meshload; scene = meshload.load(sys.argv[1], backend='numpy')"]
    for run in range(RUNS):
        done = subprocess.run([sys.executable, "-c", scripts[run % 2], str(large_obj)],
                              capture_output=True, text=True, timeout=120)
        assert (run, done.returncode, done.stderr) == (run, 0, "")
