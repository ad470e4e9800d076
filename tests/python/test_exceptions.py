"""Every exception and warning class of meshload crosses processes intact: it pickles with
all its attributes, and ``type(error)(text)`` (how PyTorch's DataLoader re-raises a
worker's exception) gives back the path, line and message. A file that cannot be opened
fails with an error that is also the matching builtin OSError."""
import errno
import pickle
import warnings

import pytest

import meshload
from meshload._errors import make_parse_error

BAD_TEXT = "v 0 0 0\nv 1 0 0\nf 1 2 9\n"


def caught(call):
    try:
        call()
    except meshload.ParseError as error:
        return error
    raise AssertionError("no ParseError")


def errors(tmp_path):
    """Errors as the loaders raise them: parse errors of a file and of a string, and the
    system errors of a missing file and of a directory."""
    bad = tmp_path / "dir with: colon" / "bad.obj"
    bad.parent.mkdir()
    bad.write_text(BAD_TEXT)
    return {
        "file": caught(lambda: meshload.load(bad)),
        "string": caught(lambda: meshload.loads(BAD_TEXT)),
        "missing": caught(lambda: meshload.load(tmp_path / "missing.obj")),
        "directory": caught(lambda: meshload.load(tmp_path)),
        "quote in line": caught(lambda: meshload.loads("v 0 0 0\nf 1 2 '\"x\n")),
    }


ATTRIBUTES = ("code", "message", "line_num", "line", "path", "category")


def test_errors_pickle_and_rebuild_from_their_text(tmp_path):
    for name, error in errors(tmp_path).items():
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error), name
        assert str(copy) == str(error), name
        for attribute in ATTRIBUTES:
            assert getattr(copy, attribute) == getattr(error, attribute), (name, attribute)
        # From its text alone, as str() and as the DataLoader's traceback message.
        traceback = (f"Caught {type(error).__name__} in DataLoader worker process 1.\n"
                     "Original Traceback (most recent call last):\n  File \"x.py\", line 3\n"
                     f"{type(error).__module__}.{type(error).__qualname__}: {error}\n")
        for text in (str(error), traceback):
            rebuilt = type(error)(text)
            assert isinstance(rebuilt, meshload.ParseError) and str(rebuilt) == text, name
            for attribute in ("message", "line_num", "line", "path"):
                assert getattr(rebuilt, attribute) == getattr(error, attribute), (name, attribute)
            assert pickle.loads(pickle.dumps(rebuilt)).__dict__ == rebuilt.__dict__
    assert meshload.ParseError("no diagnostic here").message == "no diagnostic here"


def test_a_file_that_cannot_be_opened_is_also_the_builtin_error(tmp_path):
    found = errors(tmp_path)
    missing, directory = found["missing"], found["directory"]
    assert isinstance(missing, FileNotFoundError)
    assert (missing.errno, missing.filename) == (errno.ENOENT, str(tmp_path / "missing.obj"))
    assert isinstance(directory, IsADirectoryError) and directory.errno == errno.EISDIR
    with pytest.raises(FileNotFoundError):
        meshload.load(tmp_path / "missing.obj")
    for error in (missing, directory):
        copy = pickle.loads(pickle.dumps(error))
        assert (copy.errno, copy.filename, copy.strerror) == (error.errno, error.filename,
                                                              error.strerror)
        rebuilt = type(error)(f"{error}")
        assert (rebuilt.errno, rebuilt.filename) == (error.errno, error.filename)
    assert not isinstance(found["file"], OSError)
    # load_many's errors, returned in the files' places, are the same.
    results = list(meshload.load_many([tmp_path / "missing.obj"], on_error="return"))
    assert isinstance(results[0], FileNotFoundError) and results[0].errno == errno.ENOENT


@pytest.mark.parametrize("code, category, builtin", [
    (errno.ENOENT, "system", FileNotFoundError),
    (errno.EACCES, "system", PermissionError),
    (errno.EPERM, "system", PermissionError),
    (errno.EISDIR, "generic", IsADirectoryError),
    (errno.EIO, "system", None),
    (errno.ENOENT, "korvex", None),  # the library's own code 2 is no system error
])
def test_make_parse_error(code, category, builtin):
    error = make_parse_error(code, "Some text", 0, "", "m.obj", category)
    assert isinstance(error, meshload.ParseError)
    assert (error.code, error.message, error.path, error.category) == (code, "Some text",
                                                                       "m.obj", category)
    if builtin is None:
        assert not isinstance(error, OSError)
    else:
        assert isinstance(error, builtin)
        assert (error.errno, error.filename) == (code, "m.obj")
    assert str(error) == "m.obj: Some text"


def test_warnings_pickle_with_their_attributes(tmp_path):
    (tmp_path / "m.obj").write_text("mtllib missing.mtl\nv 0 0 0\n")
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always")
        meshload.load(tmp_path / "m.obj")
    material = caught_warnings[0].message
    assert isinstance(material, meshload.MaterialWarning) and material.path
    parse = meshload.ParseWarning("2 statements left out", path="a.obj", code=16,
                                  keyword="cstype", line_num=3, line="cstype bezier", count=2)
    for warning in (material, parse):
        copy = pickle.loads(pickle.dumps(warning))
        assert type(copy) is type(warning) and str(copy) == str(warning)
        assert copy.__dict__ == warning.__dict__
        assert str(type(warning)(str(warning))) == str(warning)
    assert parse.count == 2 and meshload.ParseWarning("x").count == 0
    with pytest.raises(TypeError, match="no attribute 'colour'"):
        meshload.ParseWarning("x", colour=1)
