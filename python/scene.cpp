// meshload.Scene: a korvex::Scene owned by its Python object, with the shapes, materials
// and warnings built once as Python objects (classes of meshload._scene). Every array is
// exported as a view of the scene's memory that keeps the Python object alive; pickling
// goes through the arrays' bytes, so it needs neither numpy nor torch.
#include "scene.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include "korvex/error.h"
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

namespace meshload {
namespace {

using korvex::Array;

// What Python holds: the packed scene plus the Python-side records and a colour table.
struct SceneObject {
  // Owns the buffers that the array getters export by pointer. A view keeps the whole Python
  // object alive, not a single array, so replacing or resizing an array here while a view of it
  // exists would leave that view on freed memory.
  korvex::Scene scene;
  // Read again at each array access, so a scene hands out one array type for its whole life. The
  // pickle state carries it by name.
  Backend backend = Backend::Torch;
  nb::object shapes;     // list of meshload.Shape
  nb::object materials;  // list of meshload.Material
  nb::object warnings;   // list of meshload.MaterialWarning
  // One row per material: ambient, diffuse, specular (3 floats each) and shininess.
  Array<float> ambient, diffuse, specular, shininess;
};

// Looked up on each call instead of being kept in a static, so no Python reference is held here
// past the interpreter's end. Once the module is loaded the import is only a lookup. Needs the
// interpreter lock.
nb::module_ PythonSide() { return nb::module_::import_("meshload._scene"); }

// The inverse of BackendNamed: GetState stores this name and SetState reads it back, so both
// functions must spell the names alike.
const char* BackendName(Backend backend) { return backend == Backend::Numpy ? "numpy" : "torch"; }

// The match is exact, so "Torch" raises ValueError. The load bindings call this before they start
// a load, so a wrong name costs no parsing.
Backend BackendNamed(const std::string& name) {
  if (name == "numpy") return Backend::Numpy;
  if (name == "torch") return Backend::Torch;
  throw nb::value_error(("backend must be 'torch' or 'numpy', not '" + name + "'").c_str());
}

// A view of data with the given shape, owned by owner, as the backend's array type.
template <class T>
nb::object Export(nb::handle owner, Backend backend, const T* data, std::size_t rows,
                  std::size_t cols, bool matrix) {
  // Both entries are filled for either case and ndim decides how many count: a vector of 5
  // elements has shape {5, 1} with ndim 1 and comes out as (5,).
  const std::size_t shape[2] = {rows, cols};
  const std::size_t ndim = matrix ? 2 : 1;
  // An array without rows is exported with a null pointer but keeps its column count, for example
  // (0, 3). The const is dropped because the array type takes a T*; the result is writable from
  // Python, and such writes land in the scene's own memory.
  T* writable = const_cast<T*>(rows == 0 ? nullptr : data);
  if (backend == Backend::Numpy) {
    // The owner makes this a view: the array holds a reference to the Python object whose memory
    // it shows. Without an owner, cast() would copy the data by default.
    return nb::ndarray<nb::numpy, T>(writable, ndim, shape, owner).cast();
  }
  return nb::ndarray<nb::pytorch, T>(writable, ndim, shape, owner).cast();
}

// The row count is derived from the length: 12 floats with cols 3 give (4, 3), and an empty array
// gives (0, 3). The length has to be a multiple of cols, since the division drops a remainder.
template <class T>
nb::object Rows(nb::handle owner, const SceneObject& self, const Array<T>& array,
                std::size_t cols) {
  return Export(owner, self.backend, array.begin(), array.size / cols, cols, true);
}

// The 1 passed for cols only fills the shape entry that a one-dimensional array does not use.
template <class T>
nb::object Vector(nb::handle owner, const SceneObject& self, const Array<T>& array) {
  return Export(owner, self.backend, array.begin(), array.size, 1, false);
}

// The offsets hold one entry more than there are faces: {0, 3, 7} describes 2 faces, one of 3
// corners and one of 4. Without the test for an empty array, size - 1 would turn into a huge
// count.
std::uint64_t FaceCount(const korvex::Scene& scene) {
  return scene.face_offsets.size == 0 ? 0 : scene.face_offsets.size - 1;
}

// faces, texcoord_idx, normal_idx: (F, k) views of the corner arrays, or None.
nb::object FaceTable(nb::handle owner, const SceneObject& self, const Array<std::int64_t>& corners) {
  const std::uint32_t k = self.scene.face_size;
  // A face_size of 0 means that the faces have no common corner count, so there is no rectangular
  // table to show.
  if (k == 0) return nb::none();
  // No index is copied or moved: two quads have 8 corners, and the same 8 elements are shown as
  // (2, 4). This needs FaceCount * k to equal the number of corners, which SetState checks for
  // restored scenes.
  return Export(owner, self.backend, corners.begin(), FaceCount(self.scene), k, true);
}

nb::tuple Triple(const float (&values)[3]) {
  return nb::make_tuple(values[0], values[1], values[2]);
}

// Gives null for None, which MakeTexture turns into Python's None. The switch has no default, so a
// compiler that warns about unhandled enumerators can point here when one is added.
const char* TextureTypeName(korvex::TextureType type) {
  switch (type) {
    case korvex::TextureType::Sphere: return "sphere";
    case korvex::TextureType::CubeTop: return "cube_top";
    case korvex::TextureType::CubeBottom: return "cube_bottom";
    case korvex::TextureType::CubeFront: return "cube_front";
    case korvex::TextureType::CubeBack: return "cube_back";
    case korvex::TextureType::CubeLeft: return "cube_left";
    case korvex::TextureType::CubeRight: return "cube_right";
    case korvex::TextureType::None: break;
  }
  return nullptr;
}

// Makes an instance of a Python class with the fields as keyword arguments. Their order does not
// matter, but each key has to be a parameter name that the class accepts. On failure the Python
// exception already set is carried on by python_error; on success the new reference is taken over,
// not counted twice.
nb::object Call(const nb::object& cls, const nb::dict& fields) {
  PyObject* made = PyObject_Call(cls.ptr(), nb::tuple().ptr(), fields.ptr());
  if (made == nullptr) throw nb::python_error();
  return nb::steal(made);
}

nb::object MakeTexture(const nb::module_& side, const std::string& path,
                       const korvex::TextureOption& option, const std::filesystem::path& directory) {
  // An empty path is how a material says that it has no such texture; its options are then ignored
  // and the field becomes None.
  if (path.empty()) return nb::none();
  nb::dict options;
  const char* type = TextureTypeName(option.type);
  options["type"] = type ? nb::object(nb::str(type)) : nb::none();
  options["boost"] = option.boost;
  options["mm_base"] = option.mm_base;
  options["mm_gain"] = option.mm_gain;
  options["offset"] = Triple(option.offset);
  options["scale"] = Triple(option.scale);
  options["turbulence"] = Triple(option.turbulence);
  // A negative resolution stands for one that was not given and becomes None.
  options["resolution"] = option.resolution < 0 ? nb::none() : nb::object(nb::int_(option.resolution));
  options["clamp"] = option.clamp;
  options["channel"] = std::string(1, option.channel);
  options["blend_u"] = option.blend_u;
  options["blend_v"] = option.blend_v;
  options["bump_multiplier"] = option.bump_multiplier;
  nb::dict texture;
  texture["path"] = path;
  const std::filesystem::path written(path);
  // The join is purely textual: directory "models/mtl" and path "../tex/a.png" give
  // "models/tex/a.png". No file needs to exist and symbolic links are not followed. An absolute
  // path replaces the directory, and without a directory the path stays exactly as written, not
  // normalized.
  texture["resolved_path"] =
      (directory.empty() ? written : (directory / written).lexically_normal()).string();
  texture["options"] = Call(side.attr("TextureOptions"), options);
  return Call(side.attr("Texture"), texture);
}

// The keys are the Python class's parameter names and several differ from the library's members:
// transmission_filter becomes transmittance, emissive becomes emission, specular_exponent becomes
// shininess and optical_density becomes ior. Renaming a key here needs the same change in the
// Python class.
nb::object MakeMaterial(const nb::module_& side, const korvex::Material& m,
                        const std::filesystem::path& directory) {
  nb::dict f;
  f["name"] = m.name;
  f["ambient"] = Triple(m.ambient);
  f["diffuse"] = Triple(m.diffuse);
  f["specular"] = Triple(m.specular);
  f["transmittance"] = Triple(m.transmission_filter);
  f["emission"] = Triple(m.emissive);
  f["shininess"] = m.specular_exponent;
  f["ior"] = m.optical_density;
  f["dissolve"] = m.dissolve;
  f["illum"] = m.illumination_model;
  f["roughness"] = m.roughness;
  f["metallic"] = m.metallic;
  f["sheen"] = m.sheen;
  f["clearcoat_thickness"] = m.clearcoat_thickness;
  f["clearcoat_roughness"] = m.clearcoat_roughness;
  f["anisotropy"] = m.anisotropy;
  f["anisotropy_rotation"] = m.anisotropy_rotation;
  // Sets the key even when the material has no such texture, with None as its value, so the
  // constructor receives every texture field.
  auto texture = [&](const char* name, const std::string& path, const korvex::TextureOption& o) {
    f[name] = MakeTexture(side, path, o, directory);
  };
  texture("ambient_texture", m.ambient_texture, m.ambient_texture_options);
  texture("diffuse_texture", m.diffuse_texture, m.diffuse_texture_options);
  texture("specular_texture", m.specular_texture, m.specular_texture_options);
  texture("shininess_texture", m.specular_exponent_texture, m.specular_exponent_texture_options);
  texture("bump_texture", m.bump_texture, m.bump_texture_options);
  texture("displacement_texture", m.displacement_texture, m.displacement_texture_options);
  texture("dissolve_texture", m.dissolve_texture, m.dissolve_texture_options);
  texture("reflection_texture", m.reflection_texture, m.reflection_texture_options);
  texture("roughness_texture", m.roughness_texture, m.roughness_texture_options);
  texture("metallic_texture", m.metallic_texture, m.metallic_texture_options);
  texture("sheen_texture", m.sheen_texture, m.sheen_texture_options);
  texture("emission_texture", m.emissive_texture, m.emissive_texture_options);
  texture("normal_texture", m.normal_texture, m.normal_texture_options);
  return Call(side.attr("Material"), f);
}

// A half-open range with no step: 4 and 10 give slice(4, 10), which selects 6 rows. PySlice_New
// takes its own references to the bounds, so the temporary integers may go at the end of the
// statement.
nb::object MakeSlice(std::uint64_t begin, std::uint64_t end) {
  return nb::steal(PySlice_New(nb::int_(begin).ptr(), nb::int_(end).ptr(), nullptr));
}

nb::object MakeShape(const nb::module_& side, const korvex::SceneShape& shape) {
  nb::dict f;
  f["name"] = shape.name;
  f["faces"] = MakeSlice(shape.face_begin, shape.face_end);
  // The segment range, because the scene's lines property exports segments. Polylines are counted
  // separately: one polyline of 4 corners advances this range by 3 and the polyline range by 1.
  f["lines"] = MakeSlice(shape.segment_begin, shape.segment_end);
  f["points"] = MakeSlice(shape.point_begin, shape.point_end);
  f["polylines"] = MakeSlice(shape.polyline_begin, shape.polyline_end);
  return Call(side.attr("Shape"), f);
}

// Text copied from an input file need not be valid UTF-8. Invalid bytes become U+FFFD, so a
// Latin-1 material name still yields a readable report where a strict decoder would raise an error
// of its own.
nb::str Decoded(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace");
  if (decoded == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(decoded);
}

// Only the message goes through the constructor; the other details are set as attributes on the
// finished object, so the class has to allow that.
nb::object MakeWarning(const nb::module_& side, const korvex::SceneWarning& warning) {
  nb::object made = side.attr("MaterialWarning")(warning.message);
  made.attr("path") = warning.path.empty() ? nb::none() : nb::object(nb::str(warning.path.string().c_str()));
  made.attr("code") = warning.code.value();
  made.attr("reason") = warning.code.message();
  // The position in a material file is attached only when there is one. Otherwise these three
  // attributes are not touched, and what a reader finds is up to the Python class.
  if (!warning.material.empty() || warning.line_num != 0) {
    made.attr("material") = Decoded(warning.material);
    made.attr("line_num") = warning.line_num;
    made.attr("line") = Decoded(warning.line);
  }
  return made;
}

// An error number means something only together with its category, so MakeParseError reports both.
// Categories compare by object identity, not by name; one that is none of these four is reported
// under its own name().
const char* CategoryName(const std::error_code& code) {
  if (code.category() == korvex::korvex_error_category()) return "korvex";
  if (code.category() == std::system_category()) return "system";
  if (code.category() == std::generic_category()) return "generic";
  if (code.category() == std::iostream_category()) return "iostream";
  return code.category().name();
}

// Builds the error as a value and does not raise it: ToPython returns it in the place of a Scene,
// which lets one failed file be a normal result among many. The path is given only for loads from
// a file.
nb::object MakeParseError(const nb::module_& side, const SceneLoad& load) {
  const korvex::ParseError& error = load.scene.error;
  nb::dict f;
  f["code"] = error.code.value();
  f["message"] = error.code.message();
  f["line_num"] = error.line_num;
  f["line"] = Decoded(error.line);
  f["path"] = load.from_file ? nb::object(nb::str(load.source.c_str())) : nb::none();
  f["category"] = CategoryName(error.code);
  return Call(side.attr("ParseError"), f);
}

// Gathers the colours, which lie scattered over the material records, into dense tables with row m
// for material m. With 3 materials ambient has 9 floats, and material 2 fills elements 6 to 8. The
// loop writes each allocated element; without materials the tables stay empty. SetState does not
// call this but restores the tables from their bytes.
void FillColorTable(SceneObject& self) {
  const std::vector<korvex::Material>& materials = self.scene.materials;
  const std::size_t count = materials.size();
  self.ambient = Array<float>::Allocate(3 * count);
  self.diffuse = Array<float>::Allocate(3 * count);
  self.specular = Array<float>::Allocate(3 * count);
  self.shininess = Array<float>::Allocate(count);
  for (std::size_t m = 0; m < count; ++m) {
    std::memcpy(&self.ambient[3 * m], materials[m].ambient, sizeof(float[3]));
    std::memcpy(&self.diffuse[3 * m], materials[m].diffuse, sizeof(float[3]));
    std::memcpy(&self.specular[3 * m], materials[m].specular, sizeof(float[3]));
    self.shininess[m] = materials[m].specular_exponent;
  }
}

// Python's repr adds the quotes and escapes control characters, so a name with a line break cannot
// split the output.
std::string Quoted(nb::handle text) { return nb::cast<std::string>(nb::repr(text)); }

std::string Repr(const SceneObject& self) {
  const korvex::Scene& s = self.scene;
  const korvex::Attributes& a = s.attributes;
  const std::uint64_t faces = FaceCount(s);
  // Like the face offsets, the line offsets have one entry more than there are polylines.
  const std::uint64_t polylines = s.line_offsets.size == 0 ? 0 : s.line_offsets.size - 1;
  auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string face_kind;
  if (s.face_size == 0) {
    face_kind = "mixed";
  } else {
    face_kind = n(s.face_size) + " corners";
  }
  std::string out = "Scene(\n";
  out += "    vertices=" + n(a.positions.size / 3) + ", texcoords=" + n(a.texcoords.size / 2) +
         ", normals=" + n(a.normals.size / 3) + ", colors=" + (a.colors.empty() ? "no" : "yes") + ",\n";
  out += "    faces=" + n(faces) + " (" + face_kind + (s.triangulated ? ", triangulated" : "") +
         "), corners=" + n(s.corner_position_idx.size) + ",\n";
  out += "    polylines=" + n(polylines) + ", segments=" + n(s.segments.size / 2) +
         ", points=" + n(s.points.size) + ",\n";
  // Writes the full count but describes at most kShown entries: for 10 materials the line starts
  // with "materials=10: ", names the first 8 and ends in ", ...".
  auto listed = [&](const char* label, nb::handle list, auto describe) {
    const std::size_t count = nb::len(list);
    std::string line = std::string("    ") + label + "=" + n(count);
    constexpr std::size_t kShown = 8;
    for (std::size_t i = 0; i < count && i < kShown; ++i) {
      line += (i == 0 ? ": " : ", ") + describe(list[i]);
    }
    if (count > kShown) line += ", ...";
    return line + ",\n";
  };
  // The face count is read back from the slice that MakeShape stored, so the text follows the
  // Python records. That also works for an unpickled scene, whose C++ shape list is not restored.
  out += listed("shapes", self.shapes, [&](nb::handle shape) {
    nb::object range = shape.attr("faces");
    const auto begin = nb::cast<std::uint64_t>(range.attr("start"));
    const auto end = nb::cast<std::uint64_t>(range.attr("stop"));
    return Quoted(shape.attr("name")) + " (" + n(end - begin) + " faces)";
  });
  out += listed("materials", self.materials,
                [&](nb::handle material) { return Quoted(material.attr("name")); });
  out += std::string("    backend='") + BackendName(self.backend) + "',\n)";
  return out;
}

// Pickle state: the arrays as bytes, in this order, then the Python-side records.
constexpr int kStateVersion = 2;

// The elements as they lie in memory: neither element type, shape nor byte order is recorded.
// FromBytes must therefore be called with the same T at the same position.
template <class T>
nb::bytes Bytes(const Array<T>& array) {
  return nb::bytes(reinterpret_cast<const char*>(array.begin()), array.size * sizeof(T));
}

template <class T>
Array<T> FromBytes(nb::handle item) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Raises TypeError for an item that is not bytes. data then points into that bytes object, which
  // the state tuple keeps alive during the copy below.
  if (PyBytes_AsStringAndSize(item.ptr(), &data, &size) != 0) throw nb::python_error();
  // The length must be a whole number of elements: 10 bytes read as float leave a remainder of 2
  // and are refused.
  if (static_cast<std::size_t>(size) % sizeof(T) != 0) throw nb::value_error("Scene state: bad array size");
  Array<T> array = Array<T>::Allocate(static_cast<std::size_t>(size) / sizeof(T));
  if (size != 0) std::memcpy(array.begin(), data, static_cast<std::size_t>(size));
  return array;
}

// The position in the tuples is the format: SetState reads the same arrays by index 0 to 20, so a
// change here needs the same change there and a new kStateVersion. The scene's C++ shapes,
// materials and warnings are not stored; a restored scene has them only as Python records, which
// is why the colour tables are part of the state.
nb::tuple GetState(const SceneObject& self) {
  const korvex::Scene& s = self.scene;
  const korvex::Attributes& a = s.attributes;
  nb::tuple arrays = nb::make_tuple(
      Bytes(a.positions), Bytes(a.texcoords), Bytes(a.normals), Bytes(a.colors),
      Bytes(s.face_offsets), Bytes(s.corner_position_idx), Bytes(s.corner_texcoord_idx),
      Bytes(s.corner_normal_idx), Bytes(s.material_ids), Bytes(s.smoothing_groups),
      Bytes(s.triangle_face), Bytes(s.line_offsets), Bytes(s.line_position_idx),
      Bytes(s.line_texcoord_idx), Bytes(s.segments), Bytes(s.points), Bytes(self.ambient),
      Bytes(self.diffuse), Bytes(self.specular), Bytes(self.shininess),
      Bytes(s.source_position_idx));
  return nb::make_tuple(kStateVersion, BackendName(self.backend), s.face_size, s.triangulated,
                        arrays, self.shapes, self.materials, self.warnings, s.single_index);
}

void SetState(SceneObject& self, const nb::tuple& state) {
  // The length is tested first, so that state[0] exists when the version is read.
  if (nb::len(state) != 9 || nb::cast<int>(state[0]) != kStateVersion) {
    throw nb::value_error("Scene state of an unknown version");
  }
  // Everything is restored into a local object first. When a check below throws, self has not been
  // touched and the partly filled arrays are released with the local.
  SceneObject made;
  made.backend = BackendNamed(nb::cast<std::string>(state[1]));
  korvex::Scene& s = made.scene;
  s.face_size = nb::cast<std::uint32_t>(state[2]);
  s.triangulated = nb::cast<bool>(state[3]);
  nb::tuple arrays = nb::cast<nb::tuple>(state[4]);
  if (nb::len(arrays) != 21) throw nb::value_error("Scene state: wrong number of arrays");
  korvex::Attributes& a = s.attributes;
  a.positions = FromBytes<float>(arrays[0]);
  a.texcoords = FromBytes<float>(arrays[1]);
  a.normals = FromBytes<float>(arrays[2]);
  a.colors = FromBytes<float>(arrays[3]);
  s.face_offsets = FromBytes<std::int64_t>(arrays[4]);
  s.corner_position_idx = FromBytes<std::int64_t>(arrays[5]);
  s.corner_texcoord_idx = FromBytes<std::int64_t>(arrays[6]);
  s.corner_normal_idx = FromBytes<std::int64_t>(arrays[7]);
  s.material_ids = FromBytes<std::int64_t>(arrays[8]);
  s.smoothing_groups = FromBytes<std::int64_t>(arrays[9]);
  s.triangle_face = FromBytes<std::int64_t>(arrays[10]);
  s.line_offsets = FromBytes<std::int64_t>(arrays[11]);
  s.line_position_idx = FromBytes<std::int64_t>(arrays[12]);
  s.line_texcoord_idx = FromBytes<std::int64_t>(arrays[13]);
  s.segments = FromBytes<std::int64_t>(arrays[14]);
  s.points = FromBytes<std::int64_t>(arrays[15]);
  made.ambient = FromBytes<float>(arrays[16]);
  made.diffuse = FromBytes<float>(arrays[17]);
  made.specular = FromBytes<float>(arrays[18]);
  made.shininess = FromBytes<float>(arrays[19]);
  s.source_position_idx = FromBytes<std::int64_t>(arrays[20]);
  s.single_index = nb::cast<bool>(state[8]);
  // The views handed out rely on these agreeing.
  const std::uint64_t faces = FaceCount(s);
  const std::uint64_t corners = s.corner_position_idx.size;
  // Compares the array lengths. Two triangles pass with 3 face offsets, 6 corners and face_size 3,
  // since 2 * 3 = 6; with only 5 corners the (2, 3) view from FaceTable would read past the
  // buffer. Both offset arrays need at least one entry, even in a scene without faces or lines.
  // triangle_face and source_position_idx count only when their flag is set, because their getters
  // return None otherwise.
  if (s.face_offsets.size == 0 || s.corner_texcoord_idx.size != corners ||
      s.corner_normal_idx.size != corners || s.material_ids.size != faces ||
      s.smoothing_groups.size != faces || (s.face_size != 0 && faces * s.face_size != corners) ||
      s.line_offsets.size == 0 || s.line_texcoord_idx.size != s.line_position_idx.size ||
      (s.triangulated && s.triangle_face.size != faces) ||
      (s.single_index && s.source_position_idx.size != a.positions.size / 3)) {
    throw nb::value_error("Scene state: inconsistent arrays");
  }
  made.shapes = nb::list(state[5]);
  made.materials = nb::list(state[6]);
  made.warnings = nb::list(state[7]);
  // During unpickling nanobind passes storage in which no SceneObject has been constructed yet. It
  // must be constructed in place; an assignment would first try to release members that do not
  // exist.
  new (&self) SceneObject(std::move(made));
}

korvex::MaterialPolicy PolicyNamed(const std::string& name) {
  if (name == "required") return korvex::MaterialPolicy::Required;
  if (name == "optional") return korvex::MaterialPolicy::Optional;
  if (name == "ignore") return korvex::MaterialPolicy::Ignore;
  throw nb::value_error(
      ("materials must be 'required', 'optional' or 'ignore', not '" + name + "'").c_str());
}

// Throws ValueError through PolicyNamed for an unknown materials name, so it has to run while the
// interpreter lock is held and before the load starts.
SceneOptions OptionsFrom(bool triangulate, const std::string& materials, std::uint64_t threads,
                         const std::filesystem::path& material_root) {
  SceneOptions options;
  options.triangulate = triangulate;
  options.materials = PolicyNamed(materials);
  options.max_threads = threads;
  options.material_root = material_root;
  return options;
}

}  // namespace

// Stands between the two unnamed namespaces, so it has external linkage and can be called from
// other source files.
korvex::RenderOptions RenderOptionsFrom(bool single_index, const std::string& normals) {
  korvex::RenderOptions render;
  render.single_index = single_index;
  if (normals == "file") {
    render.normals = korvex::NormalsSource::File;
  } else if (normals == "compute") {
    render.normals = korvex::NormalsSource::Compute;
  } else if (normals == "auto") {
    render.normals = korvex::NormalsSource::Auto;
  } else {
    throw nb::value_error(
        ("normals must be 'file', 'compute' or 'auto', not '" + normals + "'").c_str());
  }
  return render;
}

namespace {

// All option names are checked before any file is read. The load then runs without the interpreter
// lock, and its result becomes Python objects only after the lock is back.
nb::object LoadFileBinding(const std::filesystem::path& path, bool triangulate,
                           const std::string& materials, const std::string& backend,
                           std::uint64_t threads, const std::filesystem::path& material_root,
                           bool single_index, const std::string& normals) {
  const SceneOptions options = OptionsFrom(triangulate, materials, threads, material_root);
  const korvex::RenderOptions render = RenderOptionsFrom(single_index, normals);
  const Backend chosen = BackendNamed(backend);
  SceneLoad load;
  {
    nb::gil_scoped_release released;
    // The qualification matters: the type of render makes argument-dependent lookup search korvex
    // as well, which has a function of this name. The wrapper meant here catches exceptions and
    // records the source for error reports.
    load = meshload::LoadSceneFile(path, options, render);
  }
  return ToPython(std::move(load), chosen);
}

nb::object LoadTextBinding(nb::handle text, const std::filesystem::path& base_dir,
                           bool triangulate, const std::string& materials,
                           const std::string& backend, std::uint64_t threads,
                           const std::filesystem::path& material_root, bool single_index,
                           const std::string& normals) {
  const SceneOptions options = OptionsFrom(triangulate, materials, threads, material_root);
  const korvex::RenderOptions render = RenderOptionsFrom(single_index, normals);
  const Backend chosen = BackendNamed(backend);
  // str and bytes are immutable: their buffer stays put while the lock is released.
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(text.ptr())) {
    // The UTF-8 form is cached inside the str object, so data stays valid as long as text does. A
    // str with a lone surrogate has no such form and raises UnicodeEncodeError.
    data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
  } else if (PyBytes_Check(text.ptr())) {
    char* bytes = nullptr;
    // Because a size is asked for, bytes that contain zero bytes are accepted too. They are passed
    // on as they are, without a check of their encoding.
    if (PyBytes_AsStringAndSize(text.ptr(), &bytes, &size) != 0) throw nb::python_error();
    data = bytes;
  } else {
    throw nb::type_error("text must be str or bytes");
  }
  SceneLoad load;
  {
    nb::gil_scoped_release released;
    // The view copies nothing, so the caller's reference to text must last until the load returns.
    // The explicit size passes on any zero characters in the text instead of ending it there.
    load = meshload::LoadSceneText(std::string_view(data, static_cast<std::size_t>(size)), base_dir,
                                   options, render);
  }
  return ToPython(std::move(load), chosen);
}

}  // namespace

// Lets no exception out: whatever is thrown is kept in load.failure and rethrown by ToPython once
// the interpreter lock is held. An error in the OBJ input is no exception and stays in
// load.scene.error.
SceneLoad LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options,
                        const korvex::RenderOptions& render) noexcept {
  SceneLoad load;
  try {
    // The origin is recorded before the load begins, so that it is already there when the load
    // fails. Converting the path may itself throw and so belongs inside the try block.
    load.from_file = true;
    load.source = path.string();
    load.scene = korvex::LoadSceneFile(path, options);
    korvex::MakeRenderReady(load.scene, render, options.max_threads);
  } catch (...) {
    load.failure = std::current_exception();
  }
  return load;
}

// Follows the same scheme as LoadSceneFile, but with a fixed label as the source and with
// from_file left at its default. base_dir is handed to the library along with the text.
SceneLoad LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                        const SceneOptions& options, const korvex::RenderOptions& render) noexcept {
  SceneLoad load;
  try {
    load.source = "<string>";
    load.scene = korvex::LoadSceneText(text, base_dir, options);
    korvex::MakeRenderReady(load.scene, render, options.max_threads);
  } catch (...) {
    load.failure = std::current_exception();
  }
  return load;
}

// Needs the interpreter lock. There are three outcomes, tested in this order: a stored exception
// is rethrown, an input error returns a ParseError object, and otherwise a Scene is built. load is
// consumed by the last one.
nb::object ToPython(SceneLoad&& load, Backend backend) {
  if (load.failure) std::rethrow_exception(load.failure);
  const nb::module_ side = PythonSide();
  if (load.scene.error.code) return MakeParseError(side, load);

  SceneObject made;
  made.backend = backend;
  made.scene = std::move(load.scene);
  // Bound only after the move, since load.scene has given up its contents by then. The records and
  // the colour table below are all built from made.scene.
  const korvex::Scene& s = made.scene;
  nb::list shapes, materials, warnings;
  for (const korvex::SceneShape& shape : s.shapes) shapes.append(MakeShape(side, shape));
  for (const korvex::Material& material : s.materials) {
    materials.append(MakeMaterial(side, material, s.material_directory));
  }
  for (const korvex::SceneWarning& warning : s.warnings) warnings.append(MakeWarning(side, warning));
  made.shapes = std::move(shapes);
  made.materials = std::move(materials);
  made.warnings = std::move(warnings);
  FillColorTable(made);
  // Moves the finished object into storage that belongs to the new Python object. Views are
  // created later by the getters, when there is a Python object for them to hold.
  return nb::cast(std::move(made), nb::rv_policy::move);
}

// Throws when the handle is not a Scene. The reference points into the Python object, so the
// caller has to keep that object alive while using it, above all when it releases the interpreter
// lock as the normal computations do.
const korvex::Scene& SceneOf(nb::handle scene) { return nb::cast<SceneObject&>(scene).scene; }

Backend BackendOf(nb::handle scene) { return nb::cast<SceneObject&>(scene).backend; }

void RegisterScene(nb::module_& m) {
  using Self = nb::pointer_and_handle<SceneObject>;
  // The array getters below take Self, which carries both the C++ pointer and the Python handle:
  // the pointer finds the data, and the handle becomes the owner that each view keeps alive.
  nb::class_<SceneObject> cls(m, "Scene",
      "Geometry, shapes and materials of one OBJ input, as packed arrays.\n\n"
      "Made by meshload.load and meshload.loads. Every array property is a view of the\n"
      "scene's memory (no copy) that keeps the scene alive; its type is torch.Tensor or\n"
      "numpy.ndarray, as chosen by the backend argument of the load.");

  // Signatures are spelled out: the array type depends on the backend chosen at load time.
  auto array = [&cls](const char* name, auto get, const char* doc) {
    // The docstring decides the signature: " | None" is added exactly when it contains "else
    // None". A getter that can return None must keep those words in its text, or its signature no
    // longer says so.
    const std::string sig = std::string("def ") + name +
                            "(self) -> torch.Tensor | numpy.ndarray" +
                            (std::strstr(doc, "else None") ? " | None" : "");
    cls.def_prop_ro(name, get, nb::sig(sig.c_str()), doc);
  };
  array("positions", [](Self s) { return Rows(s.h, *s.p, s.p->scene.attributes.positions, 3); },
        "(V, 3) float32: vertex positions.");
  array("texcoords", [](Self s) { return Rows(s.h, *s.p, s.p->scene.attributes.texcoords, 2); },
        "(T, 2) float32: texture coordinates.");
  array("normals", [](Self s) { return Rows(s.h, *s.p, s.p->scene.attributes.normals, 3); },
        "(N, 3) float32: normals.");
  array("colors", [](Self s) { return Rows(s.h, *s.p, s.p->scene.attributes.colors, 3); },
        "(V, 3) float32: vertex colours; (0, 3) when no vertex has one.");
  array("face_offsets", [](Self s) { return Vector(s.h, *s.p, s.p->scene.face_offsets); },
        "(F + 1,) int64: face f uses corners face_offsets[f]:face_offsets[f + 1].");
  array("corner_position_idx",
        [](Self s) { return Vector(s.h, *s.p, s.p->scene.corner_position_idx); },
        "(C,) int64: position index of every face corner.");
  array("corner_texcoord_idx",
        [](Self s) { return Vector(s.h, *s.p, s.p->scene.corner_texcoord_idx); },
        "(C,) int64: texture coordinate index of every face corner, -1 for none.");
  array("corner_normal_idx",
        [](Self s) { return Vector(s.h, *s.p, s.p->scene.corner_normal_idx); },
        "(C,) int64: normal index of every face corner, -1 for none.");
  array("faces", [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_position_idx); },
        "(F, k) int64 view of corner_position_idx when every face has k corners, else None.");
  array("texcoord_idx",
        [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_texcoord_idx); },
        "(F, k) int64 view of corner_texcoord_idx when every face has k corners, else None.");
  array("normal_idx", [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_normal_idx); },
        "(F, k) int64 view of corner_normal_idx when every face has k corners, else None.");
  array("triangle_face",
        [](Self s) -> nb::object {
          // The array has a meaning only for triangulated scenes, so None is returned instead of
          // an array that might be empty or of another length.
          if (!s.p->scene.triangulated) return nb::none();
          return Vector(s.h, *s.p, s.p->scene.triangle_face);
        },
        "(F,) int64: source polygon of every triangle when triangulated, else None.");
  array("source_position_idx",
        [](Self s) -> nb::object {
          if (!s.p->scene.single_index) return nb::none();
          return Vector(s.h, *s.p, s.p->scene.source_position_idx);
        },
        "(V,) int64: the file's position index of every vertex when single_index, else None.");
  array("material_ids", [](Self s) { return Vector(s.h, *s.p, s.p->scene.material_ids); },
        "(F,) int64: index into materials of every face, -1 for none.");
  array("smoothing_groups", [](Self s) { return Vector(s.h, *s.p, s.p->scene.smoothing_groups); },
        "(F,) int64: smoothing group of every face, 0 = off.");
  array("line_offsets", [](Self s) { return Vector(s.h, *s.p, s.p->scene.line_offsets); },
        "(P + 1,) int64: polyline j uses line corners line_offsets[j]:line_offsets[j + 1].");
  array("line_position_idx",
        [](Self s) { return Vector(s.h, *s.p, s.p->scene.line_position_idx); },
        "(Lc,) int64: position index of every polyline corner.");
  array("line_texcoord_idx",
        [](Self s) { return Vector(s.h, *s.p, s.p->scene.line_texcoord_idx); },
        "(Lc,) int64: texture coordinate index of every polyline corner, -1 for none.");
  // Taken from segments, not from line_position_idx: a polyline of 4 corners gives 3 segments,
  // thus 6 indices and the shape (3, 2).
  array("lines", [](Self s) { return Rows(s.h, *s.p, s.p->scene.segments, 2); },
        "(S, 2) int64: position indices of every line segment (n - 1 per polyline).");
  array("points", [](Self s) { return Vector(s.h, *s.p, s.p->scene.points); },
        "(Q,) int64: position index of every point.");
  // Returns another reference to the one list built at load time, not a copy. Changes made to that
  // list in Python show up in later reads, in the repr and in the pickle.
  cls.def_prop_ro("shapes", [](const SceneObject& s) { return s.shapes; },
                  nb::sig("def shapes(self) -> list[meshload.Shape]"),
                  "list of meshload.Shape in file order (empty shapes left out).");
  cls.def_prop_ro("materials", [](const SceneObject& s) { return s.materials; },
                  nb::sig("def materials(self) -> list[meshload.Material]"),
                  "list of meshload.Material in id order.");
  cls.def_prop_ro("warnings", [](const SceneObject& s) { return s.warnings; },
                  nb::sig("def warnings(self) -> list[meshload.MaterialWarning]"),
                  "list of the meshload.MaterialWarning raised by the load.");
  cls.def_prop_ro("triangulated", [](const SceneObject& s) { return s.scene.triangulated; },
                  "True when the polygons were turned into triangles.");
  cls.def_prop_ro("single_index", [](const SceneObject& s) { return s.scene.single_index; },
                  "True when every corner array indexes one row of positions, texcoords,\n"
                  "normals and colors at once (load(..., single_index=True)).");
  cls.def_prop_ro("backend", [](const SceneObject& s) { return BackendName(s.backend); },
                  "'torch' or 'numpy': the type of the arrays.");
  // Each call makes a new dict, but its arrays are views of the same tables and keep the scene
  // alive like those of the properties.
  cls.def(
      "material_colors",
      [](Self s) {
        nb::dict colors;
        colors["ambient"] = Rows(s.h, *s.p, s.p->ambient, 3);
        colors["diffuse"] = Rows(s.h, *s.p, s.p->diffuse, 3);
        colors["specular"] = Rows(s.h, *s.p, s.p->specular, 3);
        colors["shininess"] = Vector(s.h, *s.p, s.p->shininess);
        return colors;
      },
      nb::sig("def material_colors(self) -> dict[str, torch.Tensor | numpy.ndarray]"),
      "The colours of all materials for batch use: {'ambient', 'diffuse', 'specular':\n"
      "(M, 3) float32, 'shininess': (M,) float32}, row m for material id m.");
  cls.def("__repr__", &Repr);
  // No constructor is bound, so a Scene comes about only through ToPython or by unpickling with
  // this pair.
  cls.def("__getstate__", &GetState);
  cls.def("__setstate__", &SetState);

  // Registered without a call guard that releases the interpreter lock, because the function works
  // with Python objects before and after the load and releases the lock itself in between. Only
  // single_index and normals have defaults; the caller must pass everything else.
  m.def("_load_file", &LoadFileBinding, nb::arg("path"), nb::arg("triangulate"),
        nb::arg("materials"), nb::arg("backend"), nb::arg("threads"), nb::arg("material_root"),
        nb::arg("single_index") = false, nb::arg("normals") = "file");
  m.def("_load_text", &LoadTextBinding, nb::arg("text"), nb::arg("base_dir"),
        nb::arg("triangulate"), nb::arg("materials"), nb::arg("backend"), nb::arg("threads"),
        nb::arg("material_root"), nb::arg("single_index") = false, nb::arg("normals") = "file");
}

}  // namespace meshload
