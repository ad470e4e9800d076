// meshload.Scene: a korvex::Scene owned by its Python object, with the shapes, materials
// and warnings built once as Python objects (classes of meshload._scene). One table of the
// scene's arrays drives the array properties, the pickled state and the columns other
// layers (Ray rows) take. Every array is exported as a view of the scene's memory that
// keeps the Python object alive; pickling goes through the arrays' bytes, so it needs
// neither numpy nor torch, and a restored state is checked before any view is made.
#include "scene_binding.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include "convert.h"
#include "interrupts.h"
#include "korvex/error.h"
#include "korvex/scene_materials.h"
#include "state_checks.h"
#include "torch_views.h"

namespace meshload {
namespace {

using korvex::Array;

// What Python holds: the packed scene plus the Python-side records and a colour table.
// Shapes and materials are built from the scene when first asked for (most loads of small
// files never look at them), or come from a pickled state; once built, the same lists are
// handed out every time.
struct SceneObject {
  // Exported arrays point straight into this member, so its buffers must not be reallocated or
  // replaced once a view exists. ToPython and SetState finish filling it before the object can be
  // reached from Python.
  korvex::Scene scene;
  Backend backend = Backend::Torch;
  nb::object shapes;     // list of meshload.Shape, or not yet built
  nb::object materials;  // list of meshload.Material, or not yet built
  nb::object warnings;   // list of meshload.MaterialWarning / meshload.ParseWarning
  // Made from the scene's materials in ToPython, or read back from a pickled state. It has to be
  // stored because a restored scene has no C++ materials left to compute it from.
  korvex::MaterialColors colors;
};

using korvex::Scene;

// One row of the table of the scene's arrays (scene_arrays.def); the array is reached
// through floats or ints, whichever is set.
struct SceneArray {
  const char* name;
  const char* dtype;
  // 0 marks a vector and is exported as shape (n,). Any other value is the row width: 12 floats
  // with 3 columns become shape (4, 3).
  std::uint64_t columns;
  // A function instead of a pointer to member, because a member of Scene::attributes cannot be
  // named by a plain pointer to a member of Scene. Exactly one of floats and ints is non-null, and
  // the callers test floats first.
  Array<float>& (*floats)(Scene&);
  Array<std::int64_t>& (*ints)(Scene&);
  bool Scene::*only_when;  // None unless this flag is set; null: always
  const char* doc;
};

// A typed null, so that table rows can pass it where a flag's pointer to member is expected.
constexpr bool Scene::*kAlways = nullptr;

// The two overloads let the compiler choose the element type: the lambda in SCENE_ARRAY has no
// capture and converts only to the function pointer whose return type matches its member, so dtype
// cannot disagree with the array.
constexpr SceneArray Row(const char* name, Array<float>& (*floats)(Scene&), std::uint64_t columns,
                         bool Scene::*only_when, const char* doc) {
  return {name, "float32", columns, floats, nullptr, only_when, doc};
}

constexpr SceneArray Row(const char* name, Array<std::int64_t>& (*ints)(Scene&),
                         std::uint64_t columns, bool Scene::*only_when, const char* doc) {
  return {name, "int64", columns, nullptr, ints, only_when, doc};
}

// The lambda returns auto& so that it yields the member itself; a plain auto would return a copy,
// and views and restored data would not reach the scene.
#define SCENE_ARRAY(name, member, columns, only_when, doc) \
  Row(#name, [](Scene& s) -> auto& { return s.member; }, columns, only_when, doc),
// The order of the rows is also the order of the arrays in a pickled state, and SetState reads
// them back by position. Adding, removing or reordering rows therefore calls for a new
// kStateVersion.
const SceneArray kSceneArrays[] = {
#include "scene_arrays.def"
};
#undef SCENE_ARRAY
constexpr std::size_t kArrayCount = sizeof(kSceneArrays) / sizeof(kSceneArrays[0]);

// The colour table's arrays, pickled after the scene's own.
struct ColorArray {
  // Also the key under which material_colors returns the array.
  const char* name;
  std::uint64_t columns;
  Array<float> korvex::MaterialColors::*member;
};
// Pickled in this order. SetState spells out the length as 4, so a row added or removed here has
// to be matched there.
const ColorArray kColorArrays[] = {
    {"ambient", 3, &korvex::MaterialColors::ambient},
    {"diffuse", 3, &korvex::MaterialColors::diffuse},
    {"specular", 3, &korvex::MaterialColors::specular},
    {"shininess", 0, &korvex::MaterialColors::shininess},
};

// meshload._scene, imported on first use and kept for the life of the process: an import
// per load cost about as much as the parse of a small file. Never released, as the
// interpreter may be gone when static objects are destroyed; the lock it is read under
// guards it.
nb::handle PythonSide() {
  static PyObject* side = nullptr;
  if (side == nullptr) {
    nb::object imported = nb::module_::import_("meshload._scene");
    // If another thread filled side during the import, its reference stays and the one held by
    // imported is dropped when that object goes out of scope.
    if (side == nullptr) side = imported.release().ptr();  // the import may let others in
  }
  return side;
}

const char* BackendName(Backend backend) { return backend == Backend::Numpy ? "numpy" : "torch"; }

// A view of data with the given shape, owned by owner, as the backend's array type.
template <class T>
nb::object Export(nb::handle owner, Backend backend, const T* data, std::size_t rows,
                  std::size_t cols, bool matrix) {
  // Both extents are always filled in, but a vector passes ndim 1 and so only the row count is
  // read.
  const std::size_t shape[2] = {rows, cols};
  const std::size_t ndim = matrix ? 2 : 1;
  // The array types take a mutable pointer, hence the cast. An empty array is always passed as
  // null, whatever its data pointer holds.
  T* writable = const_cast<T*>(rows == 0 ? nullptr : data);
  if (backend == Backend::Numpy) {
    return nb::ndarray<nb::numpy, T>(writable, ndim, shape, owner).cast();
  }
  return TorchView(owner, writable, ndim, shape);
}

// columns 0: a vector.
template <class T>
nb::object ExportArray(nb::handle owner, Backend backend, const Array<T>& array,
                       std::uint64_t columns) {
  // A vector counts as one column here, which keeps the division below from dividing by zero;
  // columns != 0 then tells Export whether to keep the second dimension.
  const std::uint64_t cols = columns == 0 ? 1 : columns;
  return Export(owner, backend, array.begin(), array.size / cols, cols, columns != 0);
}

nb::object ExportTableArray(nb::handle owner, SceneObject& self, const SceneArray& entry) {
  // The flag belongs to the scene, not to the table, so the same property can give an array for
  // one scene and None for another.
  if (entry.only_when != nullptr && !(self.scene.*entry.only_when)) return nb::none();
  if (entry.floats != nullptr) {
    return ExportArray(owner, self.backend, entry.floats(self.scene), entry.columns);
  }
  return ExportArray(owner, self.backend, entry.ints(self.scene), entry.columns);
}

// The offsets hold one start per face plus a final end: {0, 3, 7} describes two faces, with 3 and
// 4 corners. The test for an empty array keeps the subtraction from wrapping around.
std::uint64_t FaceCount(const korvex::Scene& scene) {
  return scene.face_offsets.size == 0 ? 0 : scene.face_offsets.size - 1;
}

// faces, texcoord_idx, normal_idx: (F, k) views of the corner arrays, or None.
nb::object FaceTable(nb::handle owner, const SceneObject& self, const Array<std::int64_t>& corners) {
  // 0 means that the faces have no common size, so there is no rectangular view to give. Otherwise
  // the flat corner array is read as rows of k: six corners with k = 3 become shape (2, 3).
  // CheckScene proves this layout for restored scenes.
  const std::uint32_t k = self.scene.face_size;
  if (k == 0) return nb::none();
  return Export(owner, self.backend, corners.begin(), FaceCount(self.scene), k, true);
}

nb::tuple Triple(const float (&values)[3]) {
  return nb::make_tuple(values[0], values[1], values[2]);
}

// Returns null for None, and for a value outside the enumerators; MakeTexture turns null into
// Python's None.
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

// The dict is passed as keyword arguments, so its keys must match the parameter names of the
// Python class or function. A null result means that a Python exception is already set, and
// python_error carries it on through the C++ frames.
nb::object Call(const nb::object& cls, const nb::dict& fields) {
  PyObject* made = PyObject_Call(cls.ptr(), nb::tuple().ptr(), fields.ptr());
  if (made == nullptr) throw nb::python_error();
  return nb::steal(made);
}

// A field's Python value: colours as (r, g, b) tuples, the rest as they are.
nb::object Value(const float (&values)[3]) { return Triple(values); }
// T is taken by value, so a float[3] would decay to a pointer here. The non-template overload
// above is preferred for such arrays and keeps all three values.
template <class T>
nb::object Value(T value) {
  return nb::cast(value);
}

nb::object MakeTexture(nb::handle side, const korvex::Scene& scene, std::uint64_t material,
                       const std::string& path, const korvex::TextureOption& option) {
  // A material without this texture has an empty path and gets None instead of a Texture object.
  if (path.empty()) return nb::none();
  nb::dict options;
  const char* type = TextureTypeName(option.type);
  options["type"] = type ? nb::object(nb::str(type)) : nb::none();
  // A negative resolution stands for one that was not given and becomes None; 0 and above are
  // passed on as numbers.
  options["resolution"] = option.resolution < 0 ? nb::none() : nb::object(nb::int_(option.resolution));
  options["channel"] = Text(std::string_view(&option.channel, 1));
// material_fields.def is included here and again in MakeMaterial with other macros defined, so the
// file has to cope with the macros that the including place leaves out.
#define TEXTURE_OPTION(name, member) options[#name] = Value(option.member);
#include "material_fields.def"
#undef TEXTURE_OPTION
  nb::dict texture;
  texture["path"] = PathText(path);
  // The path as written and the resolved one are both kept. Resolving needs the material's id as
  // well as the path, which is why the id is handed down from MaterialsOf.
  texture["resolved_path"] = PathText(korvex::ResolveTexturePath(scene, material, path));
  texture["options"] = Call(side.attr("TextureOptions"), options);
  texture["outside_root"] = option.outside_root;
  return Call(side.attr("Texture"), texture);
}

nb::object MakeMaterial(nb::handle side, const korvex::Scene& scene, std::uint64_t id) {
  const korvex::Material& m = scene.materials[id];
  nb::dict f;
  f["name"] = Text(m.name);
#define MATERIAL_VALUE(name, member) f[#name] = Value(m.member);
// The suffix is pasted on, so each texture member listed in the .def needs a neighbour in
// korvex::Material with the same name plus _options.
#define MATERIAL_TEXTURE(name, member) \
  f[#name] = MakeTexture(side, scene, id, m.member, m.member##_options);
#include "material_fields.def"
#undef MATERIAL_VALUE
#undef MATERIAL_TEXTURE
  return Call(side.attr("Material"), f);
}

nb::object MakeSlice(std::uint64_t begin, std::uint64_t end) {
  // The null step becomes None, which SliceWithin insists on when the shape is restored.
  // PySlice_New takes its own references to the bounds, so the temporaries may go at the end of
  // the statement.
  return nb::steal(PySlice_New(nb::int_(begin).ptr(), nb::int_(end).ptr(), nullptr));
}

// Each range is half open and counts rows, not array elements: face_begin 4 and face_end 10 give
// slice(4, 10), six faces. "lines" counts segments, that is pairs of vertex indices, while
// "polylines" counts entries of the line offsets.
nb::object MakeShape(nb::handle side, const korvex::SceneShape& shape) {
  nb::dict f;
  f["name"] = Text(shape.name);
  f["faces"] = MakeSlice(shape.face_begin, shape.face_end);
  f["lines"] = MakeSlice(shape.segment_begin, shape.segment_end);
  f["points"] = MakeSlice(shape.point_begin, shape.point_end);
  f["polylines"] = MakeSlice(shape.polyline_begin, shape.polyline_end);
  return Call(side.attr("Shape"), f);
}

nb::object MakeWarning(nb::handle side, const korvex::SceneWarning& warning) {
  // The constructor gets only the message; the details are set as attributes afterwards.
  nb::object made = side.attr("MaterialWarning")(Text(warning.message));
  made.attr("path") = warning.path.empty() ? nb::none() : nb::object(PathText(warning.path));
  made.attr("code") = warning.code.value();
  made.attr("reason") = warning.code.message();
  // The statement's details are set only if the warning names a material or a line. Otherwise the
  // attributes keep whatever the Python class provides.
  if (!warning.material.empty() || warning.line_num != 0) {
    made.attr("material") = Text(warning.material);
    made.attr("line_num") = warning.line_num;
    made.attr("line") = Text(warning.line);
  }
  return made;
}

// One kind of statement the parse skipped: meshload.ParseWarning with its count and its
// first occurrence.
nb::object MakeNotice(nb::handle side, const korvex::ParseNotice& notice,
                      const SceneLoad& load) {
  nb::dict f;
  // Text has no path, so only loads from a file report one.
  f["path"] = load.from_file ? nb::object(PathText(load.path)) : nb::none();
  f["code"] = notice.code.value();
  f["message"] = notice.code.message();
  f["keyword"] = Text(notice.keyword);
  f["line_num"] = notice.line_num;
  f["line"] = Text(notice.line);
  f["count"] = notice.count;
  return Call(side.attr("_parse_warning"), f);
}

// Gives Python a fixed name for the category that an error number belongs to, since the same
// number means different things in different categories. Categories are compared by identity; one
// that is not listed reports its own name.
const char* CategoryName(const std::error_code& code) {
  if (code.category() == korvex::korvex_error_category()) return "korvex";
  if (code.category() == std::system_category()) return "system";
  if (code.category() == std::generic_category()) return "generic";
  if (code.category() == std::iostream_category()) return "iostream";
  return code.category().name();
}

nb::object MakeParseError(nb::handle side, const SceneLoad& load) {
  const korvex::ParseError& error = load.scene.error;
  nb::dict f;
  f["code"] = error.code.value();
  f["message"] = error.code.message();
  f["line_num"] = error.line_num;
  f["line"] = Text(error.line);
  f["path"] = load.from_file ? nb::object(PathText(load.path)) : nb::none();
  // A statement of a material library: the error is about that file.
  if (!load.scene.error_path.empty()) f["path"] = PathText(load.scene.error_path);
  f["category"] = CategoryName(error.code);
  return Call(side.attr("make_parse_error"), f);
}

nb::object& ShapesOf(SceneObject& self) {
  // An invalid object means not built yet, which differs from an empty list: a scene without
  // shapes is built once and then stays an empty list. SetState fills the member directly, so a
  // restored scene never gets into this branch.
  if (!self.shapes.is_valid()) {
    const nb::handle side = PythonSide();
    // The list is collected in a local and stored only when complete. If making a shape throws,
    // the member stays unbuilt and the next call starts afresh instead of handing out half a list.
    nb::list shapes;
    for (const korvex::SceneShape& shape : self.scene.shapes) shapes.append(MakeShape(side, shape));
    self.shapes = std::move(shapes);
  }
  return self.shapes;
}

nb::object& MaterialsOf(SceneObject& self) {
  if (!self.materials.is_valid()) {
    const nb::handle side = PythonSide();
    nb::list materials;
    // The position in the vector is the material id, so the list must keep this order for
    // material_ids and the rows of the colour table to match it.
    for (std::uint64_t id = 0; id < self.scene.materials.size(); ++id) {
      materials.append(MakeMaterial(side, self.scene, id));
    }
    self.materials = std::move(materials);
  }
  return self.materials;
}

// Python's repr adds the quotes and escapes control characters, so a name with a line break cannot
// tear the layout of the scene's repr.
std::string Quoted(nb::handle text) { return nb::cast<std::string>(nb::repr(text)); }

std::string Repr(SceneObject& self) {
  const korvex::Scene& s = self.scene;
  const korvex::Attributes& a = s.attributes;
  const std::uint64_t faces = FaceCount(s);
  const std::uint64_t polylines = s.line_offsets.size == 0 ? 0 : s.line_offsets.size - 1;
  auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string face_kind;
  if (s.face_size == 0) {
    face_kind = "mixed";
  } else {
    face_kind = n(s.face_size) + " corners";
  }
  std::string out = "Scene(\n";
  // The sizes count single numbers, so they are divided by the row width: 24 position floats print
  // as vertices=8.
  out += "    vertices=" + n(a.positions.size / 3) + ", texcoords=" + n(a.texcoords.size / 2) +
         ", normals=" + n(a.normals.size / 3) + ", colors=" + (a.colors.empty() ? "no" : "yes") + ",\n";
  out += "    faces=" + n(faces) + " (" + face_kind + (s.triangulated ? ", triangulated" : "") +
         "), corners=" + n(s.corner_position_idx.size) + ",\n";
  out += "    polylines=" + n(polylines) + ", segments=" + n(s.segments.size / 2) +
         ", points=" + n(s.points.size) + ",\n";
  // Prints the full count but describes at most kShown items: a list of ten gives "=10: ", eight
  // descriptions and then ", ...". An empty list prints just "=0".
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
  // Reads the Python lists and not scene.shapes or scene.materials, because those vectors are
  // empty in an unpickled scene. Asking for the lists also builds them if nobody has done so yet.
  out += listed("shapes", ShapesOf(self), [&](nb::handle shape) {
    nb::object range = shape.attr("faces");
    const auto begin = nb::cast<std::uint64_t>(range.attr("start"));
    const auto end = nb::cast<std::uint64_t>(range.attr("stop"));
    return Quoted(shape.attr("name")) + " (" + n(end - begin) + " faces)";
  });
  out += listed("materials", MaterialsOf(self),
                [&](nb::handle material) { return Quoted(material.attr("name")); });
  out += std::string("    backend='") + BackendName(self.backend) + "',\n)";
  return out;
}

// Pickle state: (version, backend, face_size, triangulated, the scene's arrays in table
// order, the colour table's, shapes, materials, warnings); each array a (rows, cols, bytes)
// entry, as ParsedMesh pickles its own.
constexpr int kStateVersion = 3;
constexpr const char* kWhat = "Scene";

// A vector is stored as n rows of one column. RestoreEntry maps columns 0 to 1 in the same way, so
// both sides agree on the row width.
template <class T>
nb::tuple Entry(const Array<T>& array, std::uint64_t columns) {
  const std::uint64_t cols = columns == 0 ? 1 : columns;
  return ArrayState(array.begin(), array.size / cols, cols);
}

nb::tuple GetState(SceneObject& self) {
  const korvex::Scene& s = self.scene;
  nb::list arrays;
  // Every array is written, even one whose property currently gives None because its only_when
  // flag is off. The number of entries thus stays the same for every scene.
  for (const SceneArray& entry : kSceneArrays) {
    arrays.append(entry.floats ? Entry(entry.floats(self.scene), entry.columns)
                               : Entry(entry.ints(self.scene), entry.columns));
  }
  nb::list colors;
  for (const ColorArray& entry : kColorArrays) {
    colors.append(Entry(self.colors.*entry.member, entry.columns));
  }
  // SetState picks these nine items by position. ShapesOf and MaterialsOf build the lists now if
  // needed, since the C++ records behind them are not part of the state. single_index is not
  // stored either; SetState derives it from the source positions.
  return nb::make_tuple(kStateVersion, static_cast<int>(self.backend), s.face_size,
                        s.triangulated, nb::tuple(arrays), nb::tuple(colors), ShapesOf(self),
                        MaterialsOf(self), self.warnings);
}

template <class T>
Array<T> RestoreEntry(nb::handle entry, std::uint64_t columns) {
  // The restored shape is not used further: how the lengths fit together is checked for all arrays
  // at once in CheckScene.
  RestoredShape shape;
  return RestoreArray<T>(kWhat, entry, columns == 0 ? 1 : columns, shape);
}

// A list whose items are all instances of cls.
nb::list ListOf(nb::handle value, nb::handle cls, const char* why) {
  if (!nb::isinstance<nb::list>(value)) BadState(kWhat, why);
  nb::list list = nb::borrow<nb::list>(value);
  for (nb::handle item : list) {
    if (!nb::isinstance(item, cls)) BadState(kWhat, why);
  }
  return list;
}

// A shape's slice: integer bounds with 0 <= start <= stop <= count, no step.
bool SliceWithin(nb::handle value, std::uint64_t count) {
  if (!PySlice_Check(value.ptr())) return false;
  nb::object start = value.attr("start"), stop = value.attr("stop"), step = value.attr("step");
  // The conversion to an unsigned type fails for negative or oversized integers, which enforces 0
  // <= start. With count 5, slice(2, 5) passes and slice(2, 6) does not. The && chain makes sure
  // both values are converted before they are compared.
  std::uint64_t begin = 0, end = 0;
  return step.is_none() && nb::isinstance<nb::int_>(start) && nb::isinstance<nb::int_>(stop) &&
         nb::try_cast(start, begin) && nb::try_cast(stop, end) && begin <= end && end <= count;
}

// Every array agrees with the others and every index names an element: the views handed
// out and the repr rely on it.
const char* CheckScene(const korvex::Scene& s, std::uint64_t materials,
                       const korvex::MaterialColors& colors) {
  const korvex::Attributes& a = s.attributes;
  const std::uint64_t positions = a.positions.size / 3;
  const std::uint64_t texcoords = a.texcoords.size / 2;
  const std::uint64_t normals = a.normals.size / 3;
  if (!a.colors.empty() && a.colors.size != a.positions.size) return "colours not one per vertex";
  // Even a scene without faces or polylines must bring the one closing offset. This test has to
  // come before the polyline count below, which subtracts 1 from the size and would wrap around at
  // 0.
  if (s.face_offsets.size == 0 || s.line_offsets.size == 0) return "offsets without their end";
  const std::uint64_t faces = FaceCount(s);
  const std::uint64_t corners = s.corner_position_idx.size;
  if (!AreOffsets(s.face_offsets, corners)) return "face offsets out of order";
  if (s.corner_texcoord_idx.size != corners || s.corner_normal_idx.size != corners ||
      s.material_ids.size != faces || s.smoothing_groups.size != faces) {
    return "face arrays of different lengths";
  }
  // A face has at least 3 corners and 0 means mixed sizes, so 1 and 2 cannot occur. A triangulated
  // scene must state exactly 3.
  if (s.face_size == 1 || s.face_size == 2 || (s.triangulated && s.face_size != 3)) {
    return "a face size no face has";
  }
  if (s.face_size != 0) {
    // FaceTable lays rows of k over the corner arrays without looking at the offsets, so each
    // offset must be a multiple of k, the closing one included: two faces with k = 3 need {0, 3,
    // 6}.
    bool uniform = true;
    const auto k = static_cast<std::int64_t>(s.face_size);
    for (std::uint64_t f = 0; f < s.face_offsets.size; ++f) {
      uniform &= s.face_offsets[f] == static_cast<std::int64_t>(f) * k;
    }
    if (!uniform) return "faces that are not all of the face size";
  }
  // A triangulated scene records one source face per triangle; any other scene must leave this
  // array empty.
  if (s.triangle_face.size != (s.triangulated ? faces : 0)) return "triangle sources of the wrong length";
  if (s.single_index && s.source_position_idx.size != positions) {
    return "source positions not one per vertex";
  }
  const std::uint64_t polylines = s.line_offsets.size - 1;
  const std::uint64_t line_corners = s.line_position_idx.size;
  if (!AreOffsets(s.line_offsets, line_corners)) return "line offsets out of order";
  // A polyline with n corners has n - 1 segments of two indices each: 2 polylines with 5 corners
  // in all make 3 segments, so 6 indices. Fewer corners than polylines is refused first, as the
  // unsigned subtraction would wrap around.
  if (s.line_texcoord_idx.size != line_corners || line_corners < polylines ||
      s.segments.size != 2 * (line_corners - polylines)) {
    return "line arrays of different lengths";
  }
  if (colors.ambient.size != 3 * materials || colors.diffuse.size != 3 * materials ||
      colors.specular.size != 3 * materials || colors.shininess.size != materials) {
    return "a colour table that is not one row per material";
  }
  const std::int64_t v = Bound(positions);
  // Texcoord, normal and material indices may also be -1, while positions must name a vertex. For
  // triangle_face and source_position_idx only the sign matters: they refer to the faces and
  // positions of the input, whose counts are not in the state.
  if (!AllWithin(s.corner_position_idx, 0, v) || !AllWithin(s.line_position_idx, 0, v) ||
      !AllWithin(s.segments, 0, v) || !AllWithin(s.points, 0, v) ||
      !AllWithin(s.corner_texcoord_idx, -1, Bound(texcoords)) ||
      !AllWithin(s.line_texcoord_idx, -1, Bound(texcoords)) ||
      !AllWithin(s.corner_normal_idx, -1, Bound(normals)) ||
      !AllWithin(s.material_ids, -1, Bound(materials)) ||
      !AllWithin(s.smoothing_groups, 0, std::int64_t{1} << 32) ||
      !AllWithin(s.triangle_face, 0, INT64_MAX) || !AllWithin(s.source_position_idx, 0, INT64_MAX)) {
    return "an index that names no element";
  }
  return nullptr;
}

void SetState(SceneObject& self, const nb::tuple& state) {
  // The length is tested first, so the items indexed below are known to exist. The version comes
  // next because the meaning of all the others depends on it.
  if (nb::len(state) != 9 || !nb::isinstance<nb::int_>(state[0]) ||
      nb::cast<int>(state[0]) != kStateVersion) {
    throw nb::value_error("Scene state of an unknown version");
  }
  const nb::handle side = PythonSide();
  // Everything is restored into this local. A check that fails leaves by an exception before self
  // has been touched.
  SceneObject made;
  // Starts at a value that is not a backend. Only 0 and 1 pass, so the cast to Backend below
  // always gives a named enumerator.
  int backend = -1;
  if (!nb::isinstance<nb::int_>(state[1]) || !nb::try_cast(state[1], backend) ||
      (backend != 0 && backend != 1)) {
    BadState(kWhat, "an unknown backend");
  }
  made.backend = static_cast<Backend>(backend);
  korvex::Scene& s = made.scene;
  if (!nb::isinstance<nb::int_>(state[2]) || !nb::try_cast(state[2], s.face_size) ||
      !nb::isinstance<nb::bool_>(state[3])) {
    BadState(kWhat, "not a face size");
  }
  s.triangulated = nb::cast<bool>(state[3]);
  const nb::object array_state = state[4], color_state = state[5];
  // The counts must match exactly, because the loops below index both tuples by the row numbers of
  // the tables.
  if (!nb::isinstance<nb::tuple>(array_state) || nb::len(array_state) != kArrayCount ||
      !nb::isinstance<nb::tuple>(color_state) || nb::len(color_state) != 4) {
    BadState(kWhat, "wrong number of arrays");
  }
  const nb::tuple arrays = nb::borrow<nb::tuple>(array_state);
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    const SceneArray& entry = kSceneArrays[i];
    if (entry.floats != nullptr) {
      entry.floats(s) = RestoreEntry<float>(arrays[i], entry.columns);
    } else {
      entry.ints(s) = RestoreEntry<std::int64_t>(arrays[i], entry.columns);
    }
  }
  // Only a single-indexed scene has source positions (one per vertex).
  s.single_index = !s.source_position_idx.empty();
  const nb::tuple colors = nb::borrow<nb::tuple>(color_state);
  for (std::size_t i = 0; i < 4; ++i) {
    made.colors.*kColorArrays[i].member = RestoreEntry<float>(colors[i], kColorArrays[i].columns);
  }
  nb::list shapes = ListOf(state[6], side.attr("Shape"), "shapes that are not meshload.Shape");
  nb::list materials =
      ListOf(state[7], side.attr("Material"), "materials that are not meshload.Material");
  if (!nb::isinstance<nb::list>(state[8])) BadState(kWhat, "warnings that are not a list");
  // Has to run before the shapes are checked: their limits come from the array sizes, which mean
  // nothing until the arrays agree with each other.
  if (const char* problem = CheckScene(s, nb::len(materials), made.colors)) BadState(kWhat, problem);
  // CheckScene has refused empty line offsets, so this cannot wrap around.
  const std::uint64_t polylines = s.line_offsets.size - 1;
  // Repr subtracts start from stop and quotes the name, so a restored shape must have a string as
  // its name and ordered bounds within the arrays.
  for (nb::handle shape : shapes) {
    if (!nb::isinstance<nb::str>(shape.attr("name")) ||
        !SliceWithin(shape.attr("faces"), FaceCount(s)) ||
        !SliceWithin(shape.attr("lines"), s.segments.size / 2) ||
        !SliceWithin(shape.attr("points"), s.points.size) ||
        !SliceWithin(shape.attr("polylines"), polylines)) {
      BadState(kWhat, "a shape outside the arrays");
    }
  }
  made.shapes = nb::list(shapes);
  made.materials = nb::list(materials);
  made.warnings = nb::list(state[8]);
  // nanobind calls __setstate__ on an object whose C++ part has not been constructed, so it is
  // constructed in place here; an assignment would work on raw memory. It is the last step, after
  // every check.
  new (&self) SceneObject(std::move(made));
}

nb::object LoadFileBinding(const std::filesystem::path& path, const LoadOptions& options) {
  // Declared outside the inner scope so that the result survives it. The lock is taken back when
  // the scope ends, before ToPython creates Python objects.
  SceneLoad load;
  {
    nb::gil_scoped_release released;
    load = meshload::LoadSceneFile(path, options.scene, options.render);
  }
  return ToPython(std::move(load), options.backend);
}

nb::object LoadTextBinding(nb::handle text, const std::filesystem::path& base_dir,
                           const LoadOptions& options) {
  // str and bytes are immutable: their buffer stays put while the lock is released.
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(text.ptr())) {
    // The UTF-8 buffer belongs to the str object, so nothing has to be freed here. The call fails
    // for text that cannot be encoded, such as a lone surrogate, and leaves a Python exception
    // set.
    data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
  } else if (PyBytes_Check(text.ptr())) {
    char* bytes = nullptr;
    // With a size pointer given, bytes containing zeros are accepted; the length is carried along
    // separately and the parser gets a string_view, not a C string.
    if (PyBytes_AsStringAndSize(text.ptr(), &bytes, &size) != 0) throw nb::python_error();
    data = bytes;
  } else {
    // Also refuses bytearray and other mutable buffers, which another thread could change or
    // resize while the lock is released.
    throw nb::type_error("text must be str or bytes");
  }
  SceneLoad load;
  {
    nb::gil_scoped_release released;
    load = meshload::LoadSceneText(std::string_view(data, static_cast<std::size_t>(size)),
                                   base_dir, options.scene, options.render);
  }
  return ToPython(std::move(load), options.backend);
}

LoadOptions MakeLoadOptions(bool triangulate, int materials, bool numpy, std::uint64_t threads,
                            const std::filesystem::path& material_root, bool skip_bad_statements,
                            std::uint64_t max_output_bytes, bool single_index, int normals,
                            std::uint64_t max_library_bytes) {
  // Both integers are checked before they are cast to enums below, so a value such as 3 ends in a
  // ValueError and not in an enumerator that does not exist.
  if (materials < 0 || materials > 2) throw nb::value_error("materials: not a policy");
  if (normals < 0 || normals > 2) throw nb::value_error("normals: not a source");
  LoadOptions options;
  options.render.single_index = single_index;
  options.render.normals = static_cast<korvex::NormalsSource>(normals);
  options.scene.triangulate = triangulate;
  options.scene.materials = static_cast<korvex::MaterialPolicy>(materials);
  options.scene.max_threads = threads;
  options.scene.material_root = material_root;
  options.scene.skip_bad_statements = skip_bad_statements;
  options.scene.max_output_bytes = max_output_bytes;
  options.scene.max_library_bytes = max_library_bytes;
  options.backend = numpy ? Backend::Numpy : Backend::Torch;
  return options;
}

}  // namespace

SceneLoad LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options,
                        const korvex::RenderOptions& render) noexcept {
  SceneLoad load;
  // The function is noexcept, so an exception that got past this block would end the process. Even
  // copying the path can throw, hence it is inside as well.
  try {
    load.from_file = true;
    load.path = path;
    // from_file and path are set before the load because MakeParseError and MakeNotice read them
    // to tell which file a problem belongs to.
    load.scene = korvex::LoadSceneFile(path, options);
    korvex::MakeRenderReady(load.scene, render, options.max_threads);
  } catch (...) {
    load.failure = std::current_exception();
  }
  return load;
}

// Leaves from_file false, so errors and notices about the text itself report None as their path.
SceneLoad LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                        const SceneOptions& options, const korvex::RenderOptions& render) noexcept {
  SceneLoad load;
  try {
    load.scene = korvex::LoadSceneText(text, base_dir, options);
    korvex::MakeRenderReady(load.scene, render, options.max_threads);
  } catch (...) {
    load.failure = std::current_exception();
  }
  return load;
}

nb::object ToPython(SceneLoad&& load, Backend backend) {
  // Comes first because after a throw the scene says nothing about the outcome: its error code may
  // well be 0.
  if (load.failure) std::rethrow_exception(load.failure);
  // Runs before the error is wrapped, so that an interrupted load can raise here instead of being
  // returned as a ParseError instance.
  ThrowIfInterrupted(load.scene.error.code);
  const nb::handle side = PythonSide();
  if (load.scene.error.code) return MakeParseError(side, load);

  SceneObject made;
  made.backend = backend;
  made.scene = std::move(load.scene);
  // Refers to the scene inside made, so it must not be used after the move in the return
  // statement.
  const korvex::Scene& s = made.scene;
  nb::list warnings;
  // Material warnings come first and parse notices after them, each group in the order the load
  // recorded it.
  for (const korvex::SceneWarning& warning : s.warnings) warnings.append(MakeWarning(side, warning));
  for (const korvex::ParseNotice& notice : s.notices) {
    // Failed triangulations get a warning of their own, built from the count and the code alone;
    // every other notice goes through MakeNotice with its keyword and first line.
    if (notice.code == korvex::make_error_code(korvex::ErrorCode::TriangulationFailed)) {
      warnings.append(nb::module_::import_("meshload._render")
                          .attr("triangulation_warning")(notice.count, notice.code.value(),
                                                         notice.code.message()));
    } else {
      warnings.append(MakeNotice(side, notice, load));
    }
  }
  made.warnings = std::move(warnings);
  // Computed right away, unlike the shapes and materials, which stay unbuilt until they are asked
  // for.
  made.colors = korvex::MakeMaterialColors(s.materials);
  // Moves the arrays into the Python object instead of copying them. No view has been made yet, so
  // nothing points at the old place.
  return nb::cast(std::move(made), nb::rv_policy::move);
}

const korvex::Scene& SceneOf(nb::handle scene) { return nb::cast<SceneObject&>(scene).scene; }

Backend BackendOf(nb::handle scene) { return nb::cast<SceneObject&>(scene).backend; }

void RegisterScene(nb::module_& m) {
  using Self = nb::pointer_and_handle<SceneObject>;
  // Everything is passed by keyword. Only single_index, normals and max_library_bytes may be left
  // out, and the last of these takes its default from korvex::SceneOptions, so the number is kept
  // in one place.
  nb::class_<LoadOptions>(m, "_LoadOptions",
                          "What a load is asked for; built by meshload._scene._options.")
      .def(nb::new_(&MakeLoadOptions), nb::kw_only(), nb::arg("triangulate"),
           nb::arg("materials"), nb::arg("numpy"), nb::arg("threads"), nb::arg("material_root"),
           nb::arg("skip_bad_statements"), nb::arg("max_output_bytes"),
           nb::arg("single_index") = false, nb::arg("normals") = 0,
           nb::arg("max_library_bytes") = korvex::SceneOptions{}.max_library_bytes);

  nb::class_<SceneObject> cls(m, "Scene",
      "Geometry, shapes and materials of one OBJ input, as packed arrays.\n\n"
      "Made by meshload.load and meshload.loads. Every array property is a view of the\n"
      "scene's memory (no copy) that keeps the scene alive; its type is torch.Tensor or\n"
      "numpy.ndarray, as chosen by the backend argument of the load.");

  // Signatures are spelled out: the array type depends on the backend chosen at load time.
  auto property = [&cls](const char* name, auto get, const char* doc) {
    // Whether the signature allows None is read from the doc text, so the doc of an array that can
    // be missing must contain the words "else None".
    const std::string sig = std::string("def ") + name +
                            "(self) -> torch.Tensor | numpy.ndarray" +
                            (std::strstr(doc, "else None") ? " | None" : "");
    cls.def_prop_ro(name, get, nb::sig(sig.c_str()), doc);
  };
  nb::list table;
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    const SceneArray& entry = kSceneArrays[i];
    // Captures the index and not the local reference; the table is a static constant, so the row
    // can be looked up for as long as the property exists. s.h is the Python object itself, which
    // the view needs as its owner.
    property(entry.name, [i](Self s) { return ExportTableArray(s.h, *s.p, kSceneArrays[i]); },
             entry.doc);
    // Each row becomes (name, dtype, columns or None for a vector, whether it can be missing,
    // doc); Python code that unpacks these tuples depends on that order.
    table.append(nb::make_tuple(entry.name, entry.dtype,
                                entry.columns == 0 ? nb::none() : nb::object(nb::int_(entry.columns)),
                                entry.only_when != nullptr, entry.doc));
    // The three face tables are registered right after this row. The match is by name, so renaming
    // the row in the .def without changing this string would make faces, texcoord_idx and
    // normal_idx disappear without an error.
    if (std::strcmp(entry.name, "corner_normal_idx") != 0) continue;
    // Views of the corner arrays: not arrays of their own, so neither pickled nor columns.
    property("faces", [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_position_idx); },
             "(F, k) int64 view of corner_position_idx when every face has k corners, else None.");
    property("texcoord_idx",
             [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_texcoord_idx); },
             "(F, k) int64 view of corner_texcoord_idx when every face has k corners, else None.");
    property("normal_idx", [](Self s) { return FaceTable(s.h, *s.p, s.p->scene.corner_normal_idx); },
             "(F, k) int64 view of corner_normal_idx when every face has k corners, else None.");
  }
  m.attr("_SCENE_ARRAYS") = nb::tuple(table);

  // Returns another reference to the stored list, not a copy, so changes made to it from Python
  // are seen by later calls, by the repr and by pickling.
  cls.def_prop_ro("shapes", [](SceneObject& s) { return ShapesOf(s); },
                  nb::sig("def shapes(self) -> list[meshload.Shape]"),
                  "list of meshload.Shape in file order (empty shapes left out).");
  cls.def_prop_ro("materials", [](SceneObject& s) { return MaterialsOf(s); },
                  nb::sig("def materials(self) -> list[meshload.Material]"),
                  "list of meshload.Material in id order.");
  // Needs no lazy step: both ToPython and SetState fill in the list before the object is handed
  // out.
  cls.def_prop_ro("warnings", [](const SceneObject& s) { return s.warnings; },
                  nb::sig("def warnings(self) -> list[meshload.MaterialWarning | meshload.ParseWarning]"),
                  "list of the warnings of the load (meshload.MaterialWarning, meshload.ParseWarning).");
  cls.def_prop_ro("triangulated", [](const SceneObject& s) { return s.scene.triangulated; },
                  "True when the polygons were turned into triangles.");
  cls.def_prop_ro("single_index", [](const SceneObject& s) { return s.scene.single_index; },
                  "True when every corner array indexes one row of positions, texcoords,\n"
                  "normals and colors at once (load(..., single_index=True)).");
  cls.def_prop_ro("backend", [](const SceneObject& s) { return BackendName(s.backend); },
                  "'torch' or 'numpy': the type of the arrays.");
  // The dict is new on each call, but its arrays are views of the same stored table and keep the
  // scene alive like the array properties do.
  cls.def(
      "material_colors",
      [](Self s) {
        nb::dict colors;
        for (const ColorArray& entry : kColorArrays) {
          colors[entry.name] = ExportArray(s.h, s.p->backend, s.p->colors.*entry.member, entry.columns);
        }
        return colors;
      },
      nb::sig("def material_colors(self) -> dict[str, torch.Tensor | numpy.ndarray]"),
      "The colours of all materials for batch use: {'ambient', 'diffuse', 'specular':\n"
      "(M, 3) float32, 'shininess': (M,) float32}, row m for material id m.");
  cls.def("__repr__", &Repr);
  cls.def("__getstate__", &GetState);
  cls.def("__setstate__", &SetState);

  // Both return a ParseError instance for a failed parse instead of raising it, so the Python
  // caller has to look at what it gets back.
  m.def("_load_file", &LoadFileBinding, nb::arg("path"), nb::arg("options"));
  m.def("_load_text", &LoadTextBinding, nb::arg("text"), nb::arg("base_dir"), nb::arg("options"));
}

}  // namespace meshload
