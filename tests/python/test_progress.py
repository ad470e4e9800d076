"""load_many's progress: a tqdm bar on a terminal, whole lines every few seconds when the
output goes to a file or a pipe (a log then holds no carriage-return updates)."""
import io

import pytest

from meshload import _progress
from meshload._progress import Progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


def run(stream, updates=4):
    bar = Progress(updates, stream=stream)
    for _ in range(updates):
        bar.update(10**6)
    bar.close()
    return stream.getvalue()


def test_plain_lines_without_a_terminal(monkeypatch):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(_progress, "LINE_INTERVAL", 0.0)  # a line at every update
    text = run(io.StringIO())
    assert "\r" not in text
    lines = text.splitlines()
    assert len(lines) == 5 and lines[0].startswith("load_many: 1/4 files, 1.0 MB, ")
    assert lines[-1].startswith("load_many: 4/4 files, 4.0 MB, ")


def test_a_bar_on_a_terminal():
    pytest.importorskip("tqdm")
    text = run(Terminal())
    assert "\r" in text and "4/4" in text and "MB/s" in text
