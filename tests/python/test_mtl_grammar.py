"""The MTL grammar of meshload.load: statements and options of other tools are skipped with
a MaterialWarning and the rest of the library loads; several libraries load in order;
a library that is refused names its file, line and text."""
import warnings

import pytest

import meshload

TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\n"


def load_with_warnings(path, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = meshload.load(path, backend="numpy", **options)
    return scene, [w.message for w in caught if issubclass(w.category, meshload.MaterialWarning)]


# (MTL body after "newmtl red", the diffuse colour it gives, the keywords warned about)
CASES = [
    ("sharpness 60\nKd 1 0 0\n", (1, 0, 0), ["sharpness"]),
    ("map_refl r.png\ndecal d.png\nKd 0 1 0\n", (0, 1, 0), ["map_refl", "decal"]),
    ("Kd 1.0 1.0 1.0  # white\n", (1, 1, 1), []),
    ("Kd 0.5\n", (0.5, 0.5, 0.5), []),
    ("Kd 0.25 0.25 0.25\nKd spectral file.rfl 1\n", (0.25, 0.25, 0.25), ["Kd"]),
    ("Kd xyz 1 1 1\n", (0, 0, 0), ["Kd"]),
    ("map_Kd -colorspace linear -clamp on t.png\nKd 1 1 0\n", (1, 1, 0), ["-colorspace"]),
]


@pytest.mark.parametrize("body, diffuse, keywords", CASES)
def test_foreign_statements_are_skipped_with_a_warning(tmp_path, body, diffuse, keywords):
    (tmp_path / "m.mtl").write_text("newmtl red\n" + body)
    obj = tmp_path / "mesh.obj"
    obj.write_text("mtllib m.mtl\n" + TRIANGLE + "usemtl red\nf 1 2 3\n")
    with warnings.catch_warnings(record=True) as from_text:
        warnings.simplefilter("always")
        text_scene = meshload.loads(obj.read_text(), base_dir=tmp_path, materials="required",
                                    backend="numpy")
    scene, caught = load_with_warnings(obj, materials="required")
    for loaded, messages in ((scene, caught), (text_scene, [w.message for w in from_text])):
        assert loaded.material_ids.tolist() == [0]
        assert loaded.materials[0].diffuse == pytest.approx(diffuse)
        assert len(messages) == len(keywords)
        for message, keyword in zip(messages, keywords):
            assert f"'{keyword}" in str(message)
            assert "line" in str(message)
    # The specified grammar of load_obj_file still refuses such a library.
    if keywords and body.splitlines()[0].split()[0] != "map_Kd":
        with pytest.raises(RuntimeError):
            meshload.load_obj_file(str(obj))


def test_texture_with_unknown_option_keeps_its_map(tmp_path):
    (tmp_path / "m.mtl").write_text("newmtl red\nmap_Kd -colorspace linear -clamp on t.png\n")
    obj = tmp_path / "mesh.obj"
    obj.write_text("mtllib m.mtl\n" + TRIANGLE + "usemtl red\nf 1 2 3\n")
    scene, _ = load_with_warnings(obj)
    texture = scene.materials[0].diffuse_texture
    assert texture.path == "t.png"
    assert texture.options.clamp is True


def test_several_libraries_load_in_order(tmp_path):
    (tmp_path / "a.mtl").write_text("newmtl red\nKd 1 0 0\n")
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "b.mtl").write_text("newmtl blue\nKd 0 0 1\nmap_Kd b.png\nnewmtl red\nKd 0 1 0\n")
    obj = tmp_path / "mesh.obj"
    obj.write_text("mtllib a.mtl sub/b.mtl\n" + TRIANGLE +
                   "usemtl blue\nf 1 2 3\nusemtl red\nf 1 2 3\n")
    scene, caught = load_with_warnings(obj, materials="required")
    names = [m.name for m in scene.materials]
    assert names == ["red", "blue", "red"]
    assert scene.material_ids.tolist() == [1, 0]  # "red" keeps its first definition
    assert scene.materials[0].diffuse == pytest.approx((1, 0, 0))
    # A texture resolves against its own library's directory.
    assert scene.materials[1].diffuse_texture.resolved_path == str(sub / "b.png")
    assert len(caught) == 1 and "'red'" in str(caught[0])


def test_refused_library_names_its_file_and_line(tmp_path):
    (tmp_path / "m.mtl").write_text("newmtl red\n\nKd 1 x\n")
    obj = tmp_path / "mesh.obj"
    obj.write_text("mtllib m.mtl\n" + TRIANGLE + "f 1 2 3\n")
    with pytest.raises(meshload.ParseError) as raised:
        meshload.load(obj, materials="required", backend="numpy")
    error = raised.value
    assert error.code == 3  # "Material file parse error."
    assert (error.path, error.line_num, error.line) == (str(tmp_path / "m.mtl"), 3, "Kd 1 x")
    scene, caught = load_with_warnings(obj, materials="optional")
    assert scene.material_ids.tolist() == [-1]
    assert len(caught) == 1 and "m.mtl" in str(caught[0])
