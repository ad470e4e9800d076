"""Progress of a long run over many files: a tqdm bar when tqdm is installed and the output
is a terminal (or a notebook), else a plain line every few seconds and one at the end, so
that logs get whole lines rather than carriage-return updates."""
from __future__ import annotations

import sys
import time
from typing import Optional, TextIO

# The plain line is written at most this often (seconds).
LINE_INTERVAL = 2.0


def _interactive(stream) -> bool:
    """Whether the stream shows carriage-return updates as one line: a terminal, or the
    output of a notebook kernel (where tqdm.auto draws a widget)."""
    try:
        if stream.isatty():
            return True
    except (AttributeError, ValueError):  # no isatty, or closed
        return False
    return "ipykernel" in sys.modules and stream in (sys.stderr, sys.stdout)


def _rate(nbytes: float, seconds: float) -> str:
    return f"{nbytes / max(seconds, 1e-9) / 1e6:.1f} MB/s"


class Progress:
    """Counts files and bytes done out of a known total.

    Args:
        total_files: files to be done.
        desc: label at the start of the bar or line.
        stream: where the plain line goes (default sys.stderr); tqdm writes to the same.
        use_tqdm: None to use tqdm when it can be imported and the stream is a terminal
            or a notebook's, True whenever it can be imported, False never to.
    """

    def __init__(self, total_files: int, desc: str = "load_many",
                 stream: Optional[TextIO] = None, use_tqdm: Optional[bool] = None):
        self.total = total_files
        self.desc = desc
        self.stream = stream if stream is not None else sys.stderr
        self.files = 0
        self.bytes = 0
        self._start = time.perf_counter()
        self._last_line = self._start
        self._last_postfix = self._start
        self._bar = None
        if use_tqdm is None:
            use_tqdm = _interactive(self.stream)
        if use_tqdm:
            try:
                from tqdm.auto import tqdm
            except ImportError:
                tqdm = None
            if tqdm is not None:
                # Asked for explicitly, so shown whatever tqdm thinks of the stream.
                self._bar = tqdm(total=total_files, desc=desc, unit="file", file=self.stream,
                                 disable=False)

    def update(self, nbytes: int) -> None:
        self.files += 1
        self.bytes += nbytes
        now = time.perf_counter()
        if self._bar is not None:
            self._bar.update(1)
            if now - self._last_postfix >= 0.5 or self.files == self.total:
                self._bar.set_postfix_str(_rate(self.bytes, now - self._start), refresh=False)
                self._last_postfix = now
        elif now - self._last_line >= LINE_INTERVAL:
            self._write_line(now)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.set_postfix_str(_rate(self.bytes, time.perf_counter() - self._start))
            self._bar.close()
            self._bar = None
        elif self.files or self.total == 0:
            self._write_line(time.perf_counter())

    def _write_line(self, now: float) -> None:
        self._last_line = now
        self.stream.write(f"{self.desc}: {self.files}/{self.total} files, "
                          f"{self.bytes / 1e6:.1f} MB, {_rate(self.bytes, now - self._start)}\n")
        self.stream.flush()
