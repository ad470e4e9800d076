"""The module's contents, their registration order, the signatures nanobind records and
the ones inspect finds."""
import inspect
import re
import types

import pytest

import meshload

# Member, recorded signature in nanobind's template notation: % is ParsedMesh, braces
# enclose the argument list.
SIGNATURES = [
    ("ParsedMesh.__init__", "({%}) -> None"),
    ("ParsedMesh.positions", "({%}) -> torch.Tensor[dtype=float32, shape=(*, 3)]"),
    ("ParsedMesh.normals", "({%}) -> torch.Tensor[dtype=float32, shape=(*, 3)]"),
    ("ParsedMesh.texcoords", "({%}) -> torch.Tensor[dtype=float32, shape=(*, 2)]"),
    ("ParsedMesh.material_ids", "({%}) -> torch.Tensor[dtype=int64, shape=(*, 1)]"),
    ("ParsedMesh.faces", "({%}) -> torch.Tensor[dtype=int64, shape=(*, *)]"),
    ("ParsedMesh.texcoord_idx", "({%}) -> torch.Tensor[dtype=int64, shape=(*, *)]"),
    ("ParsedMesh.normal_idx", "({%}) -> torch.Tensor[dtype=int64, shape=(*, *)]"),
    ("ParsedMesh.lines", "({%}) -> torch.Tensor[dtype=int64, shape=(*, 2)]"),
    ("ParsedMesh.__repr__", "({%}) -> str"),
    ("load_obj_file", "({str}) -> %"),
    ("load_obj_string", "({str}) -> %"),
]


def bound_function(member):
    owner, _, name = member.rpartition(".")
    if not owner:  # the core's function, which the package's Python function calls
        return getattr(meshload._core, name)
    attribute = meshload.ParsedMesh.__dict__[name]
    return attribute.fget if isinstance(attribute, property) else attribute


def rendered(template, is_method):
    """The template as nanobind renders it in __nb_signature__ (after 'def <name>')."""
    text = template.replace("({%})", "(self)") if is_method else template
    text = text.replace("({str})", "(arg: str, /)")
    return text.replace("-> %", "-> meshload.ParsedMesh")


@pytest.mark.parametrize("member, template", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_recorded_signature(member, template):
    signatures = bound_function(member).__nb_signature__
    assert len(signatures) == 1  # one overload
    signature, doc, defaults = signatures[0]
    match = re.fullmatch(r"def ([A-Za-z_]*)(\(.*)", signature)
    assert match, signature
    assert match.group(2) == rendered(template, is_method="." in member)
    assert doc is None
    assert defaults is None


def test_module_contents_in_registration_order():
    # Submodules (meshload.torch, meshload.ray) appear once imported; they are not listed.
    public = [name for name, value in vars(meshload).items()
              if not name.startswith("_") and not isinstance(value, types.ModuleType)]
    assert public == ["ParsedMesh", "load_obj_file", "load_obj_string", "load", "loads", "Scene",
                      "Shape", "Material", "Texture", "TextureOptions", "ParseError",
                      "MaterialWarning", "ParseWarning", "load_many", "SceneView",
                      "MemoryRetention", "get_memory_retention", "set_memory_retention",
                      "release_memory"]


def test_class_members_in_registration_order():
    own = [name for name in vars(meshload.ParsedMesh)
           if name in {"__init__", "__repr__"} or not name.startswith("_")]
    assert own == ["__init__", "positions", "normals", "texcoords", "material_ids", "faces",
                   "texcoord_idx", "normal_idx", "lines", "__repr__"]
    for name in own[1:-1]:
        assert isinstance(vars(meshload.ParsedMesh)[name], property), name
        assert vars(meshload.ParsedMesh)[name].fset is None, name


def test_module_identity():
    assert meshload.__name__ == "meshload"
    assert meshload.ParsedMesh.__module__ == "meshload"
    assert meshload.load_obj_file.__module__ == "meshload"


# Every public callable, with the parameters inspect must find: (name, kind, default).
PUBLIC_SIGNATURES = {
    "load_obj_file": [("path", "POSITIONAL_ONLY", None)],
    "load_obj_string": [("text", "POSITIONAL_ONLY", None)],
    "load": [("path", "POSITIONAL_OR_KEYWORD", None), ("triangulate", "KEYWORD_ONLY", False),
             ("materials", "KEYWORD_ONLY", "optional"), ("backend", "KEYWORD_ONLY", "torch"),
             ("threads", "KEYWORD_ONLY", None), ("material_root", "KEYWORD_ONLY", None)],
    "loads": [("text", "POSITIONAL_OR_KEYWORD", None), ("base_dir", "KEYWORD_ONLY", None),
              ("triangulate", "KEYWORD_ONLY", False), ("materials", "KEYWORD_ONLY", "optional"),
              ("backend", "KEYWORD_ONLY", "torch"), ("threads", "KEYWORD_ONLY", None),
              ("material_root", "KEYWORD_ONLY", None)],
    "ParsedMesh": [],
    "set_memory_retention": [("max_bytes", "KEYWORD_ONLY", None), ("decay", "KEYWORD_ONLY", None)],
}


@pytest.mark.parametrize("name", PUBLIC_SIGNATURES)
def test_inspect_finds_the_parameters(name):
    parameters = inspect.signature(getattr(meshload, name)).parameters.values()
    found = [(p.name, p.kind.name, None if p.default is p.empty else p.default) for p in parameters]
    expected = PUBLIC_SIGNATURES[name]
    # New keyword options may follow the ones listed.
    assert found[:len(expected)] == expected


def test_every_public_function_has_a_signature():
    # Scene has no constructor (loads make it); exception classes take any arguments.
    for name in meshload.__all__:
        value = getattr(meshload, name)
        if value is meshload.Scene or (isinstance(value, type) and issubclass(value, BaseException)):
            continue
        if callable(value):
            inspect.signature(value)  # raises when inspect cannot find one


def test_every_public_scene_method_has_a_signature():
    # help() shows the parameters only of what inspect can read.
    scene = meshload.loads("v 0 0 0\np 1\n", backend="numpy")
    methods = [name for name in dir(meshload.Scene) if not name.startswith("_")
               and not isinstance(inspect.getattr_static(meshload.Scene, name), property)]
    assert "material_colors" in methods and "vertex_normals" in methods
    for name in methods:
        inspect.signature(getattr(meshload.Scene, name))
        inspect.signature(getattr(scene, name))
