// Fuzzes ParseStream. The first byte chooses the material library (default, ignored, or
// MTL text supplied after the first NUL byte); every result must hold the ParseResult
// invariants, and a failure tied to a line must name that line's text. Every result is
// then packed into a Scene (with or without triangulation, in one to four parts), which
// must hold the Scene invariants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "result_checks.h"
#include "text_checks.h"

namespace {

using korvex::MaterialLibrary;
using korvex::ParseResult;
using korvex::fuzzing::CodeText;
using korvex::fuzzing::Fail;
using namespace korvex::fuzzing::text;

constexpr const char* kWhere = "fuzz_obj_stream";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const TextInput chosen(flags,
                         std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::string& obj = chosen.obj;
  const MaterialLibrary& library = chosen.library;

  ParseResult result = Parse(obj, library);
  Check(kWhere, obj, result);

  // Material statements only ever add failures: when they pass, ignoring them must give
  // the same geometry.
  if ((flags & kCompareIgnored) && result.error.code.value() == 0) {
    const ParseResult ignored = Parse(obj, MaterialLibrary::Ignored());
    Check(kWhere, obj, ignored);
    if (ignored.error.code.value() != 0) {
      Fail(kWhere, "fails with materials ignored: " + CodeText(ignored.error.code));
    }
    const std::string why = korvex::fuzzing::GeometryDifference(result, ignored);
    if (!why.empty()) Fail(kWhere, "ignoring materials changes the geometry: " + why);
    for (const korvex::Shape& shape : ignored.shapes) {
      if (!shape.mesh.material_ids.empty()) Fail(kWhere, "material ids with materials ignored");
    }
    if (!ignored.materials.empty()) Fail(kWhere, "materials with materials ignored");
  }
  CheckScene(kWhere, std::move(result), flags);
  return 0;
}
