"""meshload.load_many: many OBJ files loaded on all hardware threads, one result at a time.

The scheduling runs in C++ (meshload._core._ManyLoads) on the library's own threads: small
files one per thread, large ones split over the threads that are free, never more busy
threads than asked for, and only about two results per thread waiting for the consumer.
"""
from __future__ import annotations

import os
import warnings as _warnings
from typing import Iterable, Iterator, Optional, Tuple, Union

from . import _core
from ._progress import Progress
from ._errors import as_os_error
from ._render import with_textures
from ._scene import ParseError, PathLike, _check_threads, _options, _path_argument

__all__ = ["load_many"]

_ON_ERROR = ("raise", "return")


def _path_list(paths) -> list:
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be an iterable of paths, not a single path")
    out = []
    for path in paths:
        if isinstance(path, (bytes, bytearray)) or path is None or isinstance(path, bool):
            raise TypeError(f"each path must be str or os.PathLike, not {type(path).__name__}")
        out.append(_path_argument("path", path))
    return out


def load_many(paths: Iterable[PathLike], *, threads: Optional[int] = None, ordered: bool = True,
              on_error: str = "raise", progress: bool = False, with_paths: bool = False,
              triangulate: bool = False, materials: str = "optional", backend: str = "torch",
              material_root: Optional[PathLike] = None, single_index: bool = False,
              normals: str = "file", textures: bool = False
              ) -> Iterator[Union["_core.Scene", ParseError,
                                  Tuple[str, Union["_core.Scene", ParseError]]]]:
    """Loads many OBJ files at once and yields a Scene for each.

    The files are loaded on the library's own threads while the caller consumes the
    results; the interpreter lock is free meanwhile. Small files are loaded one per
    thread, large ones split over the threads that are free. Loading stays at most
    2 x ``threads`` results (besides one loading per thread, and at most the bytes of 8 of
    the largest files) ahead of the consumer, so memory stays bounded when the consumer is
    slow.

    Args:
        paths: the OBJ files (an iterable of str or os.PathLike), read in full at the call.
        threads: most threads busy at once; None for one per hardware thread.
        ordered: yield in the order of ``paths`` (True) or as the files finish (False).
        on_error: "raise" raises a file's ParseError and stops; "return" yields the
            ParseError in that file's place and goes on.
        progress: show a bar of files done and MB/s on stderr (tqdm when installed, a
            plain periodic line otherwise).
        with_paths: yield ``(path, result)`` pairs instead of the results alone, which
            tells the files apart when ``ordered`` is False.
        triangulate, materials, backend, material_root, single_index, normals, textures:
            as for ``meshload.load``; with textures, an image file that several meshes
            use is decoded once for the whole call, on a pool of ``threads`` threads,
            while the next files load.

    Returns:
        an iterator over the results: ``meshload.Scene`` (or ``ParseError`` with
        ``on_error="return"``); closing it (or dropping it) stops the loading.

    Raises:
        ParseError: with ``on_error="raise"``, when a file cannot be loaded (raised by the
            iterator, at that file's turn).
        TypeError, ValueError: for arguments of the wrong type or value (at the call).
    """
    options = _options(triangulate=triangulate, materials=materials, backend=backend,
                       threads=threads, material_root=material_root, single_index=single_index,
                       normals=normals, textures=textures)
    for name, flag in (("ordered", ordered), ("progress", progress), ("with_paths", with_paths)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be bool, not {type(flag).__name__}")
    if on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'raise' or 'return', not {on_error!r}")
    files = _path_list(paths)
    loads = _core._ManyLoads(files, ordered, options)
    decoded = None
    if textures:
        count = _check_threads(threads)
        decoded = (count, _path_argument("material_root", material_root))
    return _results(loads, files, on_error == "raise", progress, with_paths, decoded)


def _results(loads, files, raise_errors, progress, with_paths, decoded=None):
    bar = Progress(len(files)) if progress else None
    sizes = loads.sizes
    results = loads
    if decoded is not None:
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
                    _warnings.warn(warning, stacklevel=2)
            yield (files[index], result) if with_paths else result
    finally:
        if results is not loads:
            results.close()
        loads.close()
        if bar is not None:
            bar.close()
