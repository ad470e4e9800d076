"""meshload.load_many: many OBJ files loaded on all hardware threads, one result at a time.

The scheduling runs in C++ (korvex::LoadSceneFiles, bound as meshload._core._ManyLoads) on
the library's own threads: small files one per thread, large ones cut into parts that the
threads with no file to start join, never more busy threads than asked for (nor than
hardware threads), and a bounded window of results waiting for the consumer.
"""
from __future__ import annotations

import os
import warnings as _warnings
from typing import Iterable, Iterator, Optional, Tuple, Union

from . import _core
from ._progress import Progress
from ._errors import as_os_error
from ._render import with_textures
from ._scene import (_MAX_LIBRARY_BYTES, ParseError, PathLike, _check_threads, _options,
                     _path_argument)

__all__ = ["load_many"]

_ON_ERROR = ("raise", "return")


def _path_list(paths) -> list:
    """The paths as str (os.fsdecode: a name that is not UTF-8 keeps its bytes as
    surrogates), for the other loaders (meshload.torch)."""
    return [os.fsdecode(path) for path in _paths_given_and_encoded(paths)[0]]


def _paths_given_and_encoded(paths):
    """The paths as given, and each as the file system's bytes (any name, also one that is
    not valid UTF-8, reaches the loader unchanged)."""
    if isinstance(paths, (str, bytes, bytearray, os.PathLike)):
        raise TypeError("paths must be an iterable of paths, not a single path")
    given, encoded = [], []
    for path in paths:
        if isinstance(path, bool) or not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError(f"each path must be str, bytes or os.PathLike, "
                            f"not {type(path).__name__}")
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise ValueError("path: embedded null byte")  # as open() says
        given.append(path)
        encoded.append(raw)
    return given, encoded


def load_many(paths: Iterable[PathLike], *, threads: Optional[int] = None, ordered: bool = True,
              on_error: str = "raise", progress: bool = False, with_paths: bool = False,
              triangulate: bool = False, materials: str = "optional", backend: str = "torch",
              material_root: Optional[PathLike] = None, errors: str = "raise",
              max_bytes: Optional[int] = None,
              max_library_bytes: Optional[int] = _MAX_LIBRARY_BYTES, single_index: bool = False,
              normals: str = "file", textures: bool = False
              ) -> Iterator[Union["_core.Scene", ParseError,
                                  Tuple[str, Union["_core.Scene", ParseError]]]]:
    """Loads many OBJ files at once and yields a Scene for each.

    The files are loaded on the library's own threads while the caller consumes the
    results; the interpreter lock is free meanwhile. Small files are loaded one per
    thread; a large file is cut into parts that every thread with no file to start
    joins, so one at the head of the order does not hold up the rest. Loading stays at most
    6 files per thread, and the bytes of 3/4 x (``threads`` + 1) (at least 8) of the
    largest files, ahead of the consumer, so memory stays bounded when the consumer is slow.

    Args:
        paths: the OBJ files (an iterable of str, bytes or os.PathLike), read in full at
            the call. A FIFO or pipe among them is read to its end like a file; its load
            waits for a writer until one comes or the iterator is closed.
        threads: most threads busy at once; None or 0 for one per hardware thread (a
            larger request is capped to the hardware threads).
        ordered: yield in the order of ``paths`` (True) or as the files finish (False).
        on_error: "raise" raises a file's ParseError and stops; "return" yields the
            ParseError in that file's place and goes on.
        progress: show a bar of files done and MB/s on stderr (tqdm when installed, a
            plain periodic line otherwise).
        with_paths: yield ``(path, result)`` pairs, each path as given, instead of the
            results alone, which tells the files apart when ``ordered`` is False.
        triangulate, materials, backend, material_root, errors, max_bytes,
            max_library_bytes, single_index, normals, textures: as for ``meshload.load``;
            with textures, an image file that several meshes use is decoded once for the
            whole call, on a pool of ``threads`` threads, while the next files load.

    Returns:
        an iterator over the results: ``meshload.Scene`` (or ``ParseError`` with
        ``on_error="return"``); closing it (or dropping it) stops the loading, and ends
        waits on FIFOs at once. Ctrl-C ends the iteration within a fraction of a second
        with KeyboardInterrupt. To bound the time spent on inputs that may never deliver
        (a FIFO no one writes), call ``close()`` from a timer thread
        (``threading.Timer(60, results.close).start()``): the iteration then stops.

    Raises:
        ParseError: with ``on_error="raise"``, when a file cannot be loaded (raised by the
            iterator, at that file's turn).
        TypeError, ValueError: for arguments of the wrong type or value (at the call).
    """
    options = _options(triangulate=triangulate, materials=materials, backend=backend,
                       threads=threads, material_root=material_root, errors=errors,
                       max_bytes=max_bytes, max_library_bytes=max_library_bytes,
                       single_index=single_index, normals=normals, textures=textures)
    for name, flag in (("ordered", ordered), ("progress", progress), ("with_paths", with_paths)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be bool, not {type(flag).__name__}")
    if on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'raise' or 'return', not {on_error!r}")
    files, encoded = _paths_given_and_encoded(paths)
    loads = _core._ManyLoads(encoded, ordered, options)
    decoded = None
    if textures:
        decoded = (_check_threads(threads), _path_argument("material_root", material_root))
    return _Results(loads, files, on_error == "raise", progress, with_paths, decoded)


class _Results:
    """The iterator load_many returns: a generator's protocol (iteration, ``close``,
    ``with`` blocks), with a ``close`` that may also be called from another thread while
    the iteration waits."""

    def __init__(self, loads, files, raise_errors, progress, with_paths, decoded=None):
        self._loads = loads
        self._generator = _results(loads, files, raise_errors, progress, with_paths, decoded)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._generator)

    def close(self) -> None:
        """Stops the loading: no more files start, waits on FIFOs end, and the iteration
        stops (a waiting ``next`` in another thread then raises StopIteration)."""
        self._loads.close()
        try:
            self._generator.close()
        except ValueError:
            pass  # running in another thread: it stops by itself, now that loads is closed

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        self._loads.close()


def _results(loads, files, raise_errors, progress, with_paths, decoded=None):
    bar = Progress(len(files)) if progress else None
    sizes = loads.sizes
    results = loads
    if decoded is not None:
        # Textures of the results taken early decode while the next files load.
        count, root = decoded
        results = with_textures(loads, count, root, ahead=2 * (count or os.cpu_count() or 1))
    try:
        for index, result in results:
            if bar is not None:
                bar.update(sizes[index])
            if isinstance(result, ParseError):
                result = as_os_error(result)
                if raise_errors:
                    raise result
            else:
                for warning in result.warnings:
                    _warnings.warn(warning, stacklevel=3)
            yield (files[index], result) if with_paths else result
    finally:
        if results is not loads:
            results.close()
        loads.close()
        if bar is not None:
            bar.close()
