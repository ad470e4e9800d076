"""material_root: a material library whose real path (symbolic links resolved) lies outside
the root is treated as missing, with the policy's error or warning, for load, loads and
load_many; without a root the library is followed wherever it points."""
import os
import warnings

import pytest

import meshload

OBJ = "mtllib {}\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n"
NOT_FOUND = 2  # "Material file not found."


@pytest.fixture
def uploads(tmp_path):
    """tmp/secret.mtl outside, tmp/uploads/own.mtl inside and a link out of uploads."""
    (tmp_path / "secret.mtl").write_text("newmtl red\nKd 1 0 0\n")
    root = tmp_path / "uploads"
    root.mkdir()
    (root / "own.mtl").write_text("newmtl red\nKd 0 1 0\n")
    os.symlink("../secret.mtl", root / "link.mtl")
    os.symlink(tmp_path, root / "up")  # a directory link out
    return root


def outside_names(root):
    return ["../secret.mtl", str(root.parent / "secret.mtl"), "link.mtl", "up/secret.mtl"]


def load_one(loader, root, name, **options):
    """Loads OBJ text naming `name` through the given entry point."""
    text = OBJ.format(name)
    if loader == "loads":
        return meshload.loads(text, base_dir=root, backend="numpy", **options)
    path = root / "mesh.obj"
    path.write_text(text)
    if loader == "load":
        return meshload.load(path, backend="numpy", **options)
    if not hasattr(meshload, "load_many"):
        pytest.skip("meshload.load_many is not there")
    (scene,) = list(meshload.load_many([path], backend="numpy", **options))
    return scene


LOADERS = ["load", "loads", "load_many"]


@pytest.mark.parametrize("loader", LOADERS)
def test_library_inside_the_root_is_loaded(loader, uploads):
    for root in (uploads, str(uploads), uploads / "up" / "uploads"):  # any spelling of it
        scene = load_one(loader, uploads, "own.mtl", materials="required", material_root=root)
        assert [m.name for m in scene.materials] == ["red"]
        assert scene.materials[0].diffuse == (0.0, 1.0, 0.0)


@pytest.mark.parametrize("loader", LOADERS)
def test_library_outside_the_root_is_missing_under_required(loader, uploads):
    for name in outside_names(uploads):
        with pytest.raises(meshload.ParseError) as raised:
            load_one(loader, uploads, name, materials="required", material_root=uploads)
        assert (name, raised.value.code, raised.value.category) == (name, NOT_FOUND, "korvex")
        assert raised.value.line_num == 0


@pytest.mark.parametrize("loader", LOADERS)
def test_library_outside_the_root_is_a_warning_under_optional(loader, uploads):
    for name in outside_names(uploads):
        with pytest.warns(meshload.MaterialWarning) as caught:
            scene = load_one(loader, uploads, name, material_root=uploads)
        assert (name, caught[0].message.code) == (name, NOT_FOUND)
        assert scene.materials == []
        assert scene.material_ids.tolist() == [-1]


@pytest.mark.parametrize("loader", LOADERS)
def test_without_a_root_the_library_is_followed_anywhere(loader, uploads):
    for name in outside_names(uploads):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scene = load_one(loader, uploads, name, materials="required")
        assert scene.materials[0].diffuse == (1.0, 0.0, 0.0), name


def test_a_root_that_does_not_exist_admits_nothing(uploads):
    with pytest.raises(meshload.ParseError) as raised:
        load_one("load", uploads, "own.mtl", materials="required",
                 material_root=uploads / "missing")
    assert raised.value.code == NOT_FOUND
