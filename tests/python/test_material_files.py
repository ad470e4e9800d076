"""Material library paths and sizes that cannot be used: the material policy's error or
warning from both APIs, never a raw file-system exception or an attempt to read the file;
textures outside a material_root."""
import errno
import os
import warnings

import pytest

import meshload

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


def _long_name(tmp_path):
    return "n" * 300 + ".mtl"


def _loop(tmp_path):
    os.symlink("loop", tmp_path / "loop")
    return "loop/a.mtl"


def _sparse(tmp_path):
    with open(tmp_path / "huge.mtl", "wb") as huge:
        try:
            huge.truncate(100 << 30)
        except OSError as error:
            pytest.skip(f"no sparse file here: {error}")
    return "huge.mtl"


# (case, how to arrange it, the errno of the failure)
CASES = [
    ("name over 255 bytes", _long_name, errno.ENAMETOOLONG),
    ("symbolic link loop", _loop, errno.ELOOP),
    ("100 GB sparse library", _sparse, errno.EFBIG),
]


@pytest.mark.parametrize("arrange, code", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_unusable_library_is_a_parse_error(tmp_path, arrange, code):
    name = arrange(tmp_path)
    obj = tmp_path / "mesh.obj"
    obj.write_text(f"mtllib {name}\n" + TRIANGLE)

    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(obj, materials="required", backend="numpy")
    assert raised.value.code == code
    assert raised.value.path == str(obj)
    assert os.strerror(code) in str(raised.value)

    with pytest.raises(RuntimeError, match=os.strerror(code)):
        meshload.load_obj_file(str(obj))

    with pytest.warns(meshload.MaterialWarning, match=os.strerror(code)):
        scene = meshload.load(obj, materials="optional", backend="numpy")
    assert scene.material_ids.tolist() == [-1]

    mesh = meshload.load(obj, materials="ignore", backend="numpy")
    assert mesh.material_ids.tolist() == [-1]


def test_max_library_bytes_bounds_the_library_read(tmp_path):
    library = tmp_path / "red.mtl"
    library.write_text("newmtl red\nKd 1 0 0\n")
    size = library.stat().st_size
    obj = tmp_path / "mesh.obj"
    obj.write_text("mtllib red.mtl\nusemtl red\n" + TRIANGLE)
    for limit in (size, None):
        scene = meshload.load(obj, max_library_bytes=limit, backend="numpy")
        assert scene.material_ids.tolist() == [0] and not scene.warnings

    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(obj, materials="required", max_library_bytes=size - 1)
    assert raised.value.code == errno.EFBIG
    too_large = os.strerror(errno.EFBIG)
    with pytest.warns(meshload.MaterialWarning, match=too_large):
        scene = meshload.load(obj, max_library_bytes=size - 1, backend="numpy")
    assert scene.material_ids.tolist() == [-1]
    with pytest.warns(meshload.MaterialWarning, match=too_large):
        scene = meshload.loads(obj.read_text(), base_dir=tmp_path, max_library_bytes=size - 1)
    assert scene.material_ids.tolist() == [-1]
    with pytest.warns(meshload.MaterialWarning, match=too_large):
        (scene,) = meshload.load_many([obj], max_library_bytes=size - 1)
    assert scene.material_ids.tolist() == [-1]


def test_nul_inside_an_mtllib_name_finds_no_library(tmp_path):
    (tmp_path / "ok.mtl").write_text("newmtl red\n")
    obj = tmp_path / "mesh.obj"
    obj.write_bytes(b"mtllib ok.mtl\0../x\nusemtl red\n" + TRIANGLE.encode())
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(obj, materials="required", backend="numpy")
    assert raised.value.code == 2  # "Material file not found."
    with pytest.warns(meshload.MaterialWarning):
        scene = meshload.load(obj, materials="optional", backend="numpy")
    assert scene.material_ids.tolist() == [-1]


def test_textures_outside_the_material_root_are_flagged(tmp_path):
    root = tmp_path / "uploads"
    root.mkdir()
    (root / "in.png").write_bytes(b"")
    (tmp_path / "secret.png").write_bytes(b"")
    os.symlink("../secret.png", root / "link.png")
    (root / "m.mtl").write_text("newmtl red\nmap_Kd in.png\nmap_Ks ../secret.png\n"
                                "map_Ka link.png\nbump /etc/passwd\n")
    obj = root / "mesh.obj"
    obj.write_text("mtllib m.mtl\nusemtl red\n" + TRIANGLE)
    with pytest.warns(meshload.MaterialWarning, match="outside the material root"):
        meshload.load(obj, material_root=root, backend="numpy")
    for given, flagged in ((root, True), (None, False)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            scene = meshload.load(obj, material_root=given, backend="numpy")
        material = scene.materials[0]
        assert material.diffuse_texture.outside_root is False
        for texture in (material.specular_texture, material.ambient_texture,
                        material.bump_texture):
            assert texture.outside_root is flagged, texture
        assert material.specular_texture.path == "../secret.png"  # kept as written
