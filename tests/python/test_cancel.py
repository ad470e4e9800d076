"""Waits that may never end: a FIFO that no one writes, or whose writer stays silent. Ctrl-C
ends them with KeyboardInterrupt within a second, in every loader, and closing a load_many
iterator ends its loads' waits; each case runs in a process of its own with a time limit."""
import os
import signal
import subprocess
import sys
import time

import pytest

import meshload

# Prints "ready", then loads; on KeyboardInterrupt prints when it arrived (the monotonic
# clock is the system's, the same in the test's process).
SCRIPT = """
import os, sys, threading, time
import meshload
mode, fifo, other = sys.argv[1:4]
print("ready", flush=True)
try:
    if mode == "load_obj_file":
        meshload.load_obj_file(fifo)
    elif mode == "load":
        meshload.load(fifo)
    elif mode == "load_many":
        list(meshload.load_many([other, fifo]))
    elif mode == "load_many unordered":
        list(meshload.load_many([fifo, other], ordered=False))
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
"""

MODES = ["load_obj_file", "load", "load_many", "load_many unordered"]


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "never.obj"
    os.mkfifo(path)
    (tmp_path / "one.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    return path


def interrupt(fifo, mode):
    """Runs SCRIPT, sends SIGINT once it waits, and returns the seconds until the
    KeyboardInterrupt arrived."""
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, mode, str(fifo),
                                str(fifo.parent / "one.obj")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.5)  # into the wait
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    words = out.split()
    assert words[:1] == ["KeyboardInterrupt"], (out, err)
    return float(words[1]) - sent


@pytest.mark.parametrize("mode", MODES)
def test_ctrl_c_ends_the_wait_for_a_writer(fifo, mode):
    assert interrupt(fifo, mode) < 1.0


@pytest.mark.parametrize("mode", MODES)
def test_ctrl_c_ends_the_wait_on_a_silent_writer(fifo, mode):
    writer = os.open(fifo, os.O_RDWR)  # a writer that stays open and never writes
    try:
        assert interrupt(fifo, mode) < 1.0
    finally:
        os.close(writer)


def test_a_signal_handler_that_raises_time_boxes_a_load(fifo):
    script = """
import signal, sys, time, meshload
def expire(signum, frame):
    raise TimeoutError("no data in time")
signal.signal(signal.SIGALRM, expire)
signal.setitimer(signal.ITIMER_REAL, 0.3)
start = time.monotonic()
try:
    meshload.load(sys.argv[1])
except TimeoutError as error:
    print(error, round(time.monotonic() - start, 1))
"""
    done = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True,
                          text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    message, seconds = done.stdout.rsplit(" ", 1)
    assert message == "no data in time" and float(seconds) < 1.0


@pytest.mark.parametrize("ordered", [True, False])
def test_closing_load_many_ends_a_wait_on_a_fifo(fifo, ordered):
    other = fifo.parent / "one.obj"
    results = meshload.load_many([other, fifo, other], ordered=ordered, with_paths=True)
    path, scene = next(results)
    assert path == other and scene.faces.shape == (1, 3)
    start = time.monotonic()
    results.close()
    assert time.monotonic() - start < 1.0
    with pytest.raises(StopIteration):
        next(results)
    if len(os.sched_getaffinity(0)) < 2:
        return  # one worker: the FIFO's load would hold back the other file
    # Dropped unclosed while the FIFO's load waits.
    results = meshload.load_many([fifo, other], ordered=False)
    assert next(results).faces.shape == (1, 3)
    start = time.monotonic()
    del results
    assert time.monotonic() - start < 1.0


def test_close_from_another_thread_time_boxes_load_many(fifo):
    import threading
    results = meshload.load_many([fifo])
    timer = threading.Timer(0.3, results.close)
    start = time.monotonic()
    timer.start()
    assert list(results) == []
    timer.join()
    assert time.monotonic() - start < 1.5


def test_a_fifo_with_a_writer_still_loads(fifo):
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
    writer = subprocess.Popen(["sh", "-c", 'sleep 0.3; printf "$1" > "$2"', "sh", text,
                               str(fifo)])
    try:
        scenes = list(meshload.load_many([fifo, fifo.parent / "one.obj"]))
    finally:
        writer.wait(timeout=10)
    assert [s.faces.shape for s in scenes] == [(1, 3), (1, 3)]
