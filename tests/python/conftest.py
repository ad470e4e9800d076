"""Shared fixtures of the meshload tests: the same OBJ text loaded from a file or a string."""
import os
import pathlib

import pytest

import meshload

PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[2]
# MESHLOAD_CORPUS names the folder elsewhere (a work tree that is not beside shared/).
CORPUS = pathlib.Path(os.environ.get("MESHLOAD_CORPUS", PROJECT_ROOT.parent / "shared" / "corpus"))


def load_from_file(tmp_path, text, name="mesh.obj"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return meshload.load_obj_file(str(path))


@pytest.fixture(params=["file", "string"])
def load(request, tmp_path):
    """Loads OBJ text through load_obj_file (written to tmp_path) or load_obj_string."""
    if request.param == "file":
        return lambda text: load_from_file(tmp_path, text)
    return meshload.load_obj_string


def corpus_file(name):
    path = CORPUS / name
    if not path.is_file():
        pytest.skip(f"corpus file {name} is not present")
    return path
