// Fuzzes ParseStream. The first byte chooses the material library (default, ignored, or
// MTL text supplied after the first NUL byte); every result must hold the ParseResult
// invariants, and a failure tied to a line must name that line's text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "korvex/korvex.h"
#include "result_checks.h"

namespace {

using korvex::ErrorCode;
using korvex::MaterialLibrary;
using korvex::ParseResult;
using korvex::fuzzing::CodeText;
using korvex::fuzzing::Fail;

constexpr const char* kWhere = "fuzz_obj_stream";

// Flag bits of the first byte.
constexpr std::uint8_t kLibraryMask = 3;     // 0 default, 1 ignored, 2 and 3 supplied text
constexpr std::uint8_t kMandatory = 4;       // supplied text: Mandatory instead of Optional
constexpr std::uint8_t kCompareIgnored = 8;  // also parse with materials ignored and compare

ParseResult Parse(const std::string& obj, const MaterialLibrary& library) {
  std::istringstream stream(obj);
  return korvex::ParseStream(stream, library);
}

bool ExpectedCode(const std::error_code& code) {
  if (code.value() == 0) return true;
  if (code.category() != korvex::korvex_error_category()) return false;
  switch (static_cast<ErrorCode>(code.value())) {
    case ErrorCode::ObjectFileParseError:
    case ErrorCode::MaterialFileParseError:
    case ErrorCode::MaterialNotFound:
    case ErrorCode::AmbiguousMaterialLibrary:
    case ErrorCode::LineTooLong:
    case ErrorCode::IndexOutOfBounds:
    case ErrorCode::PolygonTooFewIndices:
    case ErrorCode::PolygonTooManyIndices:
      return true;
    default:
      return false;
  }
}

void Check(const std::string& obj, const ParseResult& result) {
  std::string why = korvex::fuzzing::CheckInvariants(result);
  if (!why.empty()) Fail(kWhere, why);
  if (!ExpectedCode(result.error.code)) Fail(kWhere, "unexpected " + CodeText(result.error.code));
  if (result.error.line_num != 0 &&
      result.error.line != korvex::fuzzing::ExpectedObjErrorLine(obj, result.error)) {
    Fail(kWhere, "error line text is not line " + std::to_string(result.error.line_num));
  }
  if (result.error.line.size() > 4096) Fail(kWhere, "error line longer than 4096 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  MaterialLibrary library;
  std::string obj = input;
  std::string mtl;
  switch (flags & kLibraryMask) {
    case 0:
      break;
    case 1:
      library = MaterialLibrary::Ignored();
      break;
    default: {
      const std::size_t nul = input.find('\0');
      if (nul != std::string::npos) {
        obj = input.substr(0, nul);
        mtl = input.substr(nul + 1);
      }
      library = MaterialLibrary::FromText(
          mtl, (flags & kMandatory) ? korvex::LoadPolicy::Mandatory : korvex::LoadPolicy::Optional);
      break;
    }
  }

  const ParseResult result = Parse(obj, library);
  Check(obj, result);

  // Material statements only ever add failures: when they pass, ignoring them must give
  // the same geometry.
  if ((flags & kCompareIgnored) && result.error.code.value() == 0) {
    const ParseResult ignored = Parse(obj, MaterialLibrary::Ignored());
    Check(obj, ignored);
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
  return 0;
}
