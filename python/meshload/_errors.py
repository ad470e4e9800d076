"""The exception and warning classes of meshload.

Every class pickles with all its attributes and can be built from one string, because
PyTorch's DataLoader re-raises a worker's exception as ``type(error)(text)`` and Ray and
multiprocessing move exceptions and warnings between processes by pickling them. An error
built from the text of another one (the DataLoader's message ends with it) takes its path,
line number, line and message back from that text.
"""
from __future__ import annotations

import ast
import errno as _errno
import re
from typing import Optional

__all__ = ["ParseError", "MaterialWarning", "ParseWarning", "make_parse_error"]

# "path:12: Message.: 'line'", the text of a ParseError; the line is a Python repr.
_LINE_AT_END = re.compile(r": ('(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")\Z", re.S)
_LINE_NUMBER = re.compile(r"(.*):([0-9]+)\Z", re.S)
# The last line of a formatted traceback starts with the exception's qualified name.
_CLASS_PREFIX = re.compile(r"[A-Za-z_][\w.]*: ")


def _parse_text(text: str) -> dict:
    """The attributes a ParseError's text states; ``message`` is the whole text when the
    text is not one."""
    found = {"message": text}
    if "\n" in text:  # a traceback: the error is its last line
        lines = [line for line in text.splitlines() if line.strip()]
        if not lines:
            return found
        last = lines[-1]
        prefix = _CLASS_PREFIX.match(last)
        text = last[prefix.end():] if prefix else last
    line = ""
    match = _LINE_AT_END.search(text)
    if match:
        try:
            line = ast.literal_eval(match.group(1))
        except (ValueError, SyntaxError):
            match = None
    if match:
        text = text[:match.start()]
    where, sep, message = text.rpartition(": ")
    if not sep:
        return found
    line_num = 0
    numbered = _LINE_NUMBER.match(where)
    if numbered:
        where, line_num = numbered.group(1), int(numbered.group(2))
    found.update(message=message, line=line, line_num=line_num,
                 path=None if where == "<string>" else where)
    return found


class ParseError(RuntimeError):
    """An OBJ input that could not be loaded.

    Its text reads like a compiler diagnostic: ``model.obj:12: Object file parse error.:
    'f 1 2 x'``. A file that cannot be opened gives an error that is also the matching
    builtin (``FileNotFoundError``, ``PermissionError``, ``IsADirectoryError``) with
    ``errno`` and ``filename`` set.

    Attributes:
        code: the library's error value (with ``category`` "korvex"), or the platform's
            error number for a file that cannot be read (``category`` "system").
        message: the error's text, e.g. "Index out of bounds.".
        line_num: 1-based number of the offending line, 0 when the error has no line.
        line: the offending line's text ("" when none).
        path: the OBJ file's path for ``load``, None for ``loads``.
        category: "korvex", "system", "generic" or "iostream".

    ``ParseError(text)`` with one string takes the attributes back from an error's text
    (``code`` is then 0), and keeps the text as its own.
    """

    def __init__(self, code: int = 0, message: Optional[str] = None, line_num: int = 0,
                 line: str = "", path: Optional[str] = None, category: str = "korvex"):
        text = None
        if isinstance(code, str) and message is None:
            text = code
            found = _parse_text(text)
            code = 0
            message = found["message"]
            line_num = found.get("line_num", line_num)
            line = found.get("line", line)
            path = found.get("path", path)
        self.code = code
        self.message = "" if message is None else message
        self.line_num = line_num
        self.line = line
        self.path = path
        self.category = category
        self._text = text
        super().__init__(str(self))

    def __str__(self) -> str:
        if self._text is not None:
            return self._text
        where = "<string>" if self.path is None else (self.path or "''")
        if self.line_num:
            where += f":{self.line_num}"
        text = f"{where}: {self.message}"
        if self.line:
            text += f": {self.line!r}"
        return text

    def __reduce__(self):
        state = {k: v for k, v in self.__dict__.items()
                 if k not in ("code", "message", "line_num", "line", "path", "category")}
        return (type(self), (self.code, self.message, self.line_num, self.line, self.path,
                             self.category), state or None)


class _OSParseError(ParseError):
    """A ParseError for a file that cannot be opened, which is also an OSError."""

    _errno = 0

    def __init__(self, code=0, message=None, line_num=0, line="", path=None,
                 category="system"):
        ParseError.__init__(self, code, message, line_num, line, path, category)
        if not self.code:  # built from a text, which does not state the number
            self.code = self._errno
        self.errno = self.code or self._errno
        self.strerror = self.message
        self.filename = self.path


class FileNotFoundParseError(_OSParseError, FileNotFoundError):
    """An OBJ file (or other input) that does not exist."""

    _errno = _errno.ENOENT


class PermissionParseError(_OSParseError, PermissionError):
    """An OBJ file that may not be read."""

    _errno = _errno.EACCES


class IsADirectoryParseError(_OSParseError, IsADirectoryError):
    """A directory given where an OBJ file was expected."""

    _errno = _errno.EISDIR


_OS_ERRORS = {
    _errno.ENOENT: FileNotFoundParseError,
    _errno.EACCES: PermissionParseError,
    _errno.EPERM: PermissionParseError,
    _errno.EISDIR: IsADirectoryParseError,
}


def make_parse_error(code: int, message: str, line_num: int = 0, line: str = "",
                     path: Optional[str] = None, category: str = "korvex") -> ParseError:
    """The ParseError for these attributes; for a file that is missing, may not be read or
    is a directory (platform errors in the "system" or "generic" category) an instance
    that is also FileNotFoundError, PermissionError or IsADirectoryError."""
    cls = _OS_ERRORS.get(code, ParseError) if category in ("system", "generic") else ParseError
    return cls(code, message, line_num, line, path, category)


def as_os_error(error: ParseError) -> ParseError:
    """``error`` itself, or the same error as the matching OSError subclass."""
    if isinstance(error, OSError) or error.category not in ("system", "generic"):
        return error
    cls = _OS_ERRORS.get(error.code)
    if cls is None:
        return error
    return cls(error.code, error.message, error.line_num, error.line, error.path, error.category)


def _set_attributes(warning, attributes: dict) -> None:
    """Sets the keyword attributes of a warning, refusing a name its class does not have."""
    for name, value in attributes.items():
        if not hasattr(type(warning), name):
            raise TypeError(f"{type(warning).__name__} has no attribute {name!r}")
        setattr(warning, name, value)


class MaterialWarning(UserWarning):
    """A material library that could not be used under ``materials="optional"``, or a
    ``usemtl`` naming a material it does not define (its faces get material id -1).

    Attributes ``path`` (the library file looked for, or None), ``code`` and ``reason``
    (the library's error value and text); for an undefined material also ``material`` (its
    name), ``line_num`` and ``line`` (the first such ``usemtl`` statement; later ones are
    not named but treated alike). ``obj_path`` is the OBJ file the load was of, where it
    is known (set by loaders of many files). Any of them can be given as keyword.
    """

    path: Optional[str] = None
    code: int = 0
    reason: str = ""
    material: Optional[str] = None
    line_num: int = 0
    line: str = ""
    obj_path: Optional[str] = None

    def __init__(self, *args, **attributes):
        super().__init__(*args)
        _set_attributes(self, attributes)


class ParseWarning(UserWarning):
    """A soft problem of a load: statements left out of a parse, or files left out of a
    dataset because they failed to load.

    Attributes (any of them can be given as keyword): ``path`` (the file, or None),
    ``code`` and ``message`` (the error value and text of what was left out),
    ``keyword`` (the statement's keyword, "" when none), ``line_num`` and ``line`` (the
    first such statement), ``count`` (how many were left out) and ``errors`` (the
    ParseErrors of the files left out, when files were).
    """

    path: Optional[str] = None
    code: int = 0
    message: str = ""
    keyword: str = ""
    line_num: int = 0
    line: str = ""
    count: int = 0
    errors: tuple = ()

    def __init__(self, *args, **attributes):
        super().__init__(*args)
        _set_attributes(self, attributes)


for _cls in (ParseError, MaterialWarning, ParseWarning):
    _cls.__module__ = "meshload"
del _cls
