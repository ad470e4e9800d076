"""Paths that are not regular files with a size: a FIFO fed by a writer, /dev/stdin behind
a pipe, a shell's process substitution, /dev/zero and /proc files. Each is read to its end
and loads like a regular file with the same bytes, or fails with that file's error."""
import os
import shutil
import subprocess
import sys

import pytest

import meshload

NAMES = ["positions", "normals", "texcoords", "faces", "texcoord_idx", "normal_idx",
         "material_ids", "lines"]


def fan(triangles):
    """A triangle fan; a few thousand triangles already span several 256 KiB blocks."""
    lines = ["v 0 0 0", "v 1 0 0"]
    for i in range(triangles):
        lines += [f"v {i * 0.5} 1.5 -2", "vn 0 0 1", f"f 1//{i + 1} -2//-1 -1//-1"]
    return "\n".join(lines) + "\n"


TEXTS = {
    "triangle": "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
    "several blocks": fan(40000),
    "error near the end": fan(40000) + "f 1 2\n",
    "empty": "",
}


def same_mesh(a, b):
    return repr(a) == repr(b) and all(getattr(a, n).equal(getattr(b, n)) for n in NAMES)


def outcome(load):
    """The mesh a load returns, or the message of the RuntimeError it raises."""
    try:
        return load()
    except RuntimeError as error:
        return str(error)


def same_outcome(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return same_mesh(a, b)


@pytest.mark.parametrize("name", TEXTS)
def test_fifo_with_a_writer_loads_like_a_file(tmp_path, name):
    source = tmp_path / "source.obj"
    source.write_text(TEXTS[name])
    fifo = tmp_path / "fifo.obj"
    os.mkfifo(fifo)
    # The open waits for a writer, as cat's does; the writer is a process of its own, so
    # it runs whatever this one holds.
    writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", str(source), str(fifo)],
                              stderr=subprocess.DEVNULL)
    try:
        through_fifo = outcome(lambda: meshload.load_obj_file(str(fifo)))
    finally:
        writer.wait(timeout=60)
    assert same_outcome(through_fifo, outcome(lambda: meshload.load_obj_file(str(source))))


# Loads the path given by the shell in a fresh interpreter and prints the mesh's repr or
# the error message.
SCRIPT = """
import sys, meshload
try:
    print(repr(meshload.load_obj_file(sys.argv[1])))
except RuntimeError as error:
    print(error)
"""


def expected_output(tmp_path, text):
    path = tmp_path / "expected.obj"
    path.write_text(text)
    result = outcome(lambda: meshload.load_obj_file(str(path)))
    return (result if isinstance(result, str) else repr(result)) + "\n"


@pytest.mark.parametrize("name", ["triangle", "several blocks", "error near the end"])
def test_dev_stdin_behind_a_pipe(tmp_path, name):
    done = subprocess.run([sys.executable, "-c", SCRIPT, "/dev/stdin"], input=TEXTS[name],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == expected_output(tmp_path, TEXTS[name])


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_process_substitution(tmp_path):
    source = tmp_path / "source.obj"
    source.write_text(TEXTS["several blocks"])
    done = subprocess.run(["bash", "-c", f'"$1" -c "$2" <(cat "$3")', "bash", sys.executable,
                           SCRIPT, str(source)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == expected_output(tmp_path, TEXTS["several blocks"])


def test_dev_zero_is_a_line_too_long():
    with pytest.raises(RuntimeError, match=r"^Error loading OBJ file: 'Line too long\.'$"):
        meshload.load_obj_file("/dev/zero")


@pytest.mark.parametrize("path", ["/proc/cpuinfo", "/proc/self/status"])
def test_proc_files_are_read_not_taken_as_empty(path):
    if not os.path.exists(path):
        pytest.skip(f"{path} is not there")
    assert os.stat(path).st_size == 0
    with pytest.raises(RuntimeError, match=r"^Error loading OBJ file: 'Object file parse error\.'$"):
        meshload.load_obj_file(path)


# meshload.load parses a library-less input twice under materials="optional" and looks up
# the library's name; an input that can be read once must still give the whole scene.
LOAD_SCRIPT = """
import sys, warnings, meshload
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    scene = meshload.load(sys.argv[1], backend="numpy", materials=sys.argv[2])
print(scene.positions.shape, scene.face_offsets.tolist()[-1], scene.material_ids.tolist()[:3],
      [m.name for m in scene.materials], [str(w.message) for w in caught])
"""


@pytest.mark.parametrize("materials", ["optional", "required", "ignore"])
@pytest.mark.parametrize("library", ["missing.mtl", "here.mtl"])
def test_load_through_a_fifo_reads_it_once(tmp_path, library, materials):
    (tmp_path / "here.mtl").write_text("newmtl red\nKd 1 0 0\n")
    text = f"mtllib {library}\nusemtl red\n" + fan(5000)
    source = tmp_path / "source.obj"
    source.write_text(text)
    fifo = tmp_path / "fifo.obj"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", str(source), str(fifo)],
                              stderr=subprocess.DEVNULL)
    try:
        # In a process of its own: a load that waited for a second writer would hang.
        through_fifo = subprocess.run([sys.executable, "-c", LOAD_SCRIPT, str(fifo), materials],
                                      capture_output=True, text=True, timeout=60)
    finally:
        writer.kill()
        writer.wait()
    os.unlink(fifo)
    source.rename(fifo)  # the same name, so that messages naming the library agree
    as_file = subprocess.run([sys.executable, "-c", LOAD_SCRIPT, str(fifo), materials],
                             capture_output=True, text=True, timeout=60)
    assert (through_fifo.returncode, through_fifo.stdout, through_fifo.stderr) == \
        (as_file.returncode, as_file.stdout, as_file.stderr)
