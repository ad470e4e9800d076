// The meshload extension module (meshload._core): parse with korvex, pack with the library's
// scene packing (MakeParsedMesh), move the mesh into its Python object and export its arrays
// as tensors. Every tensor is a view of a mesh's storage and holds a reference to that mesh,
// so the storage outlives the tensor.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "convert.h"
#include "korvex/korvex.h"
#include "interrupts.h"
#include "load_many.h"
#include "parsed_mesh.h"
#include "render_binding.h"
#include "scene_binding.h"
#include "torch_views.h"

namespace nb = nanobind;

namespace meshload {

// A file name given as str, encoded as os.fsencode encodes it (surrogateescape), so a
// name that is not UTF-8 reaches the file system as its own bytes.
struct FileName {
  std::string bytes;
};

}  // namespace meshload

namespace nanobind::detail {

// Shown as str in signatures. A str that has no such encoding (a surrogate that no byte
// escapes) does not match, like any other argument of the wrong type.
template <>
struct type_caster<meshload::FileName> {
  NB_TYPE_CASTER(meshload::FileName, const_name("str"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (!PyUnicode_Check(src.ptr())) return false;
    PyObject* encoded = PyUnicode_EncodeFSDefault(src.ptr());
    if (encoded == nullptr) {
      PyErr_Clear();
      return false;
    }
    bool taken = true;
    try {
      value.bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    } catch (...) {
      taken = false;
    }
    Py_DECREF(encoded);
    return taken;
  }
};

}  // namespace nanobind::detail

namespace meshload {
namespace {

// A property's getter: member as a view of the mesh, a torch.Tensor that holds the mesh.
template <auto kMember>
nb::object View(nb::pointer_and_handle<ParsedMesh> mesh) {
  auto& matrix = mesh.p->*kMember;
  const std::size_t shape[2] = {matrix.rows(), matrix.cols()};
  return TorchView(mesh.h, matrix.empty() ? nullptr : matrix.data(), 2, shape);
}


std::string Repr(const ParsedMesh& mesh) {
  auto field = [](const char* name, const auto& matrix) {
    return std::string("    ") + name + "=tensor(shape=[" + std::to_string(matrix.rows()) +
           ", " + std::to_string(matrix.cols()) + "]),\n";
  };
  return "ParsedMesh(\n" + field("positions", mesh.positions) + field("normals", mesh.normals) +
         field("texcoords", mesh.texcoords) + field("lines", mesh.lines) +
         field("faces", mesh.faces) + field("material_ids", mesh.material_ids) + ")";
}

// A read-only stream over bytes owned elsewhere; spares copying a whole OBJ text.
class ByteStreamBuf : public std::streambuf {
 public:
  ByteStreamBuf(const char* data, std::size_t size) {
    char* begin = const_cast<char*>(data);  // the get area is only ever read
    setg(begin, begin, begin + size);
  }
};

// ParseFile rejects a path with a zero byte as an invalid argument. Bound with the
// interpreter lock released. The packing is prepared before the parse releases its
// chunks, as meshload.load has it.
ParsedMesh LoadObjFile(const FileName& path) {
  korvex::detail::PreparedPacking prepared;
  korvex::ParseResult result = korvex::detail::ParseFilePreparingPacking(
      std::filesystem::path(path.bytes), {}, {}, &PacksIntoParsedMesh, /*triangulate=*/false,
      korvex::detail::kMeshArrays, prepared);
  ThrowIfInterrupted(result.error.code);
  return MakeParsedMesh(std::move(result), std::move(prepared));
}

// The text ends at its first zero character. A str that has no UTF-8 form (a lone
// surrogate) raises the interpreter's UnicodeEncodeError.
ParsedMesh LoadObjString(const nb::str& text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  const auto length = static_cast<std::size_t>(size);
  const void* zero = std::memchr(utf8, '\0', length);
  ByteStreamBuf bytes(utf8, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - utf8)
                                 : length);
  std::istream stream(&bytes);
  // The str stays alive and unchanged (it is immutable) while other threads run.
  nb::gil_scoped_release unlocked;
  korvex::ParseResult result = korvex::ParseStream(stream, {});
  return MakeParsedMesh(std::move(result));
}

// Pickled state: for each array in a fixed order its (rows, cols, bytes) entry.
template <class T, std::uint64_t kDefaultCols>
nb::tuple Entry(const Matrix<T, kDefaultCols>& matrix) {
  return ArrayState(matrix.data(), matrix.rows(), matrix.cols());
}

nb::tuple MeshState(const ParsedMesh& mesh) {
  return nb::make_tuple(Entry(mesh.faces), Entry(mesh.texcoord_idx), Entry(mesh.normal_idx),
                        Entry(mesh.lines), Entry(mesh.material_ids), Entry(mesh.positions),
                        Entry(mesh.normals), Entry(mesh.texcoords));
}

void RestoreMesh(ParsedMesh& target, const nb::tuple& state) {
  constexpr const char* kWhat = "ParsedMesh";
  if (state.size() != 8) BadState(kWhat, "wrong number of arrays");
  ParsedMesh mesh;
  std::size_t next = 0;
  // cols 0: the corner tables, of 3 to 255 columns.
  auto restore = [&](auto& matrix, std::uint64_t cols) {
    using Matrix = std::decay_t<decltype(matrix)>;
    using T = std::decay_t<decltype(*matrix.data())>;
    RestoredShape shape;
    korvex::Array<T> elements = RestoreArray<T>(kWhat, state[next++], cols, shape, 3, 255);
    matrix = Matrix(std::move(elements), shape.cols);
  };
  restore(mesh.faces, 0);
  restore(mesh.texcoord_idx, 0);
  restore(mesh.normal_idx, 0);
  restore(mesh.lines, 2);
  restore(mesh.material_ids, 1);
  restore(mesh.positions, 3);
  restore(mesh.normals, 3);
  restore(mesh.texcoords, 2);
  if (const char* problem = CheckParsedMesh(mesh)) BadState(kWhat, problem);
  new (&target) ParsedMesh(std::move(mesh));
}

}  // namespace
}  // namespace meshload

NB_MODULE(_core, m) {
  using meshload::ParsedMesh;
  // Classes and functions report the package as their module, which is where users find
  // them; the core's own name is restored at the end.
  m.attr("__name__") = "meshload";
  // nanobind checks for live instances after the interpreter has finalized. A torch view
  // of a mesh tensor (m.positions[1:], torch.from_dlpack(m.normals)) still named by a
  // module global at exit is not freed by then: the view owns its base tensor, whose
  // DLPack deleter holds the mesh. That is a lifetime torch decides, not a reference
  // count fault of ours (the views tests check that meshes are freed), so the report
  // would only alarm users at every such exit.
  nb::set_leak_warnings(false);

  // Each getter's recorded signature names the tensor's element type and shape.
  auto view = [&](nb::class_<ParsedMesh>& cls, const char* name, auto get, const char* type) {
    const std::string sig = std::string("def ") + name + "(self) -> torch.Tensor[" + type + "]";
    cls.def_prop_ro(name, get, nb::sig(sig.c_str()));
  };
  nb::class_<ParsedMesh> mesh(m, "ParsedMesh");
  mesh.def(nb::init<>());
  view(mesh, "positions", &meshload::View<&ParsedMesh::positions>, "dtype=float32, shape=(*, 3)");
  view(mesh, "normals", &meshload::View<&ParsedMesh::normals>, "dtype=float32, shape=(*, 3)");
  view(mesh, "texcoords", &meshload::View<&ParsedMesh::texcoords>, "dtype=float32, shape=(*, 2)");
  view(mesh, "material_ids", &meshload::View<&ParsedMesh::material_ids>, "dtype=int64, shape=(*, 1)");
  view(mesh, "faces", &meshload::View<&ParsedMesh::faces>, "dtype=int64, shape=(*, *)");
  view(mesh, "texcoord_idx", &meshload::View<&ParsedMesh::texcoord_idx>, "dtype=int64, shape=(*, *)");
  view(mesh, "normal_idx", &meshload::View<&ParsedMesh::normal_idx>, "dtype=int64, shape=(*, *)");
  view(mesh, "lines", &meshload::View<&ParsedMesh::lines>, "dtype=int64, shape=(*, 2)");
  mesh
      .def("__repr__", &meshload::Repr)
      .def("__getstate__", &meshload::MeshState)
      .def("__setstate__", &meshload::RestoreMesh);

  m.def("load_obj_file", &meshload::LoadObjFile, nb::call_guard<nb::gil_scoped_release>());
  m.def("load_obj_string", &meshload::LoadObjString);
  meshload::RegisterScene(m);
  meshload::RegisterLoadMany(m);
  meshload::RegisterInterrupts(m);
  meshload::RegisterRender(m);
  // The memory kept between loads (korvex/memory.h); meshload/_memory.py checks the
  // arguments. Giving memory back unmaps it, which can take milliseconds.
  m.def("release_memory", &korvex::ReleaseRetainedMemory,
        nb::call_guard<nb::gil_scoped_release>());
  m.def("_memory_retention", [](std::int64_t max_bytes, double decay_seconds) {
    korvex::MemoryRetention retention = korvex::GetMemoryRetention();
    if (max_bytes >= 0) retention.max_bytes = static_cast<std::uint64_t>(max_bytes);
    if (decay_seconds >= 0) {
      retention.decay =
          std::chrono::milliseconds(static_cast<std::int64_t>(decay_seconds * 1000.0 + 0.5));
    }
    const korvex::MemoryRetention before = korvex::SetMemoryRetention(retention);
    return nb::make_tuple(before.max_bytes, static_cast<double>(before.decay.count()) / 1000.0);
  });

  m.attr("__name__") = "meshload._core";
}
