// The checks of the OBJ text fuzzers (fuzz_obj_stream, fuzz_scene_text): the input's flag
// byte, the ParseResult invariants of a text parse with the error and notice lines it
// must name, and the Scene invariants of its packing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "result_checks.h"
#include "scene/pack.h"

namespace korvex::fuzzing::text {

using korvex::ErrorCode;
using korvex::MaterialLibrary;
using korvex::ParseResult;

// Flag bits of the first byte.
constexpr std::uint8_t kLibraryMask = 3;     // 0 default, 1 ignored, 2 and 3 supplied text
// Has an effect only when the library bits are 2 or 3.
constexpr std::uint8_t kMandatory = 4;       // supplied text: Mandatory instead of Optional
constexpr std::uint8_t kCompareIgnored = 8;  // also parse with materials ignored and compare
constexpr std::uint8_t kTriangulate = 16;    // pack into triangles
// The two bits hold the number of parts less one. A flag byte of 0x50 gives (0x50 >> 5) & 3 = 2,
// so three parts, and also has the triangulate bit set.
constexpr int kPartShift = 5;                // bits 5 and 6: the packing uses 1 to 4 parts

// The OBJ text and material library that the first byte chooses for an input: for supplied
// MTL text, the input up to its first NUL byte is the OBJ and the rest the MTL. The library
// refers to the MTL text held here, so an input is neither copied nor moved.
struct TextInput {
  // The flag byte is not part of input; the caller strips it. For choices 0 and 1 the whole input
  // stays OBJ text, NUL bytes included.
  TextInput(std::uint8_t flags, std::string input) : obj(std::move(input)) {
    switch (flags & kLibraryMask) {
      case 0:
        break;
      case 1:
        library = MaterialLibrary::Ignored();
        break;
      default: {
        const std::size_t nul = obj.find('\0');
        if (nul != std::string::npos) {
          // The tail is copied out before obj is cut, as resize discards it. Without a NUL the
          // whole input is OBJ and the MTL text is empty.
          mtl = obj.substr(nul + 1);
          obj.resize(nul);
        }
        // Made only after mtl has its final content, because the library refers to that string;
        // changing mtl afterwards could leave it pointing at stale text.
        library = MaterialLibrary::FromText(
            mtl, (flags & kMandatory) ? korvex::LoadPolicy::Mandatory : korvex::LoadPolicy::Optional);
        break;
      }
    }
  }
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  std::string obj;
  // Declared ahead of library on purpose worth keeping: members are destroyed in reverse order, so
  // the text outlives the library that refers to it.
  std::string mtl;
  MaterialLibrary library;
};

// Each call wraps the text in a new stream, so the same obj can be parsed repeatedly, with
// different libraries or options, from its beginning each time.
inline ParseResult Parse(const std::string& obj, const MaterialLibrary& library,
                  const korvex::ParseOptions& options = {}) {
  std::istringstream stream(obj);
  return korvex::ParseStream(stream, library, options);
}

inline bool ExpectedCode(const std::error_code& code) {
  if (code.value() == 0) return true;
  // Error numbers have meaning only within their category, so the category is settled before the
  // value is cast to ErrorCode.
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
    // Any code not listed makes Check fail, so an error code that text parsing newly returns has
    // to be added above.
    default:
      return false;
  }
}

// Runs the structural invariants first, then the error code, then the reported lines. It returns
// only if all hold, so code after it, such as CheckScene, can rely on the result being well
// formed.
inline void Check(const char* where, const std::string& obj, const ParseResult& result,
                  bool full = false) {
  std::string why = korvex::fuzzing::CheckInvariants(result, full);
  if (!why.empty()) Fail(where, why);
  if (!ExpectedCode(result.error.code)) Fail(where, "unexpected " + CodeText(result.error.code));
  // A line number of 0 means that no line is named, so there is nothing to compare. The full
  // grammar matches a statement's beginning, while the other one demands the exact line text.
  if (result.error.line_num != 0 &&
      (full ? !korvex::fuzzing::IsFullGrammarLine(obj, result.error.line_num, result.error.line)
            : result.error.line != korvex::fuzzing::ExpectedObjErrorLine(obj, result.error))) {
    Fail(where, "error line text is not line " + std::to_string(result.error.line_num));
  }
  if (result.error.line.size() > 4096) Fail(where, "error line longer than 4096 bytes");
  for (const korvex::ParseNotice& notice : result.notices) {
    if (!full) Fail(where, "a notice in the specified grammar");
    if (notice.line_num != 0 &&
        !korvex::fuzzing::IsFullGrammarLine(obj, notice.line_num, notice.line)) {
      Fail(where, "notice line text is not line " + std::to_string(notice.line_num));
    }
  }
}

// What a correct packing of `source` (counted before it was consumed) must look like.
struct SourceCounts {
  std::uint64_t faces = 0, corners = 0, polylines = 0, line_corners = 0, points = 0;
  std::uint64_t positions = 0, texcoords = 0, normals = 0, shapes = 0;
};

// Has to run before the result is moved into the packer. Attribute arrays are flat, so their sizes
// are divided by 3 or 2 to count elements; a failed result that passed Check counts as all zeros.
inline SourceCounts CountsOf(const ParseResult& result) {
  SourceCounts counts;
  for (const korvex::Shape& shape : result.shapes) {
    counts.faces += shape.mesh.num_face_vertices.size;
    counts.corners += shape.mesh.indices.size;
    counts.polylines += shape.lines.num_line_vertices.size;
    counts.line_corners += shape.lines.indices.size;
    counts.points += shape.points.indices.size;
  }
  counts.positions = result.attributes.positions.size / 3;
  counts.texcoords = result.attributes.texcoords.size / 2;
  counts.normals = result.attributes.normals.size / 3;
  counts.shapes = result.shapes.size();
  return counts;
}

// With optional set, -1 passes even if count is 0; any other negative value fails before the cast
// to unsigned.
inline bool InRange(std::int64_t value, std::uint64_t count, bool optional) {
  if (value == -1 && optional) return true;
  return value >= 0 && static_cast<std::uint64_t>(value) < count;
}

inline std::string SceneFault(const SourceCounts& in, const korvex::Scene& scene, bool triangulated) {
  if (scene.error.code) return "packing failed: " + CodeText(scene.error.code);
  // A face of n corners makes n - 2 triangles. Faces of 3, 4 and 5 corners have 12 in all, giving
  // 12 - 2 * 3 = 6 triangles and 18 corners. The subtraction cannot wrap, since CheckInvariants
  // demands at least three corners per face.
  const std::uint64_t rows = triangulated ? in.corners - 2 * in.faces : in.faces;
  const std::uint64_t corners = triangulated ? 3 * rows : in.corners;
  // Sizes are checked before any element is read, so the indexing below stays in bounds. Offsets
  // have one entry more than there are rows, and triangle_face must be empty unless triangulating.
  if (scene.face_offsets.size != rows + 1 || scene.corner_position_idx.size != corners ||
      scene.corner_texcoord_idx.size != corners || scene.corner_normal_idx.size != corners ||
      scene.material_ids.size != rows || scene.smoothing_groups.size != rows ||
      scene.triangle_face.size != (triangulated ? rows : 0)) {
    return "face array sizes";
  }
  if (scene.face_offsets[0] != 0 || scene.face_offsets[rows] != static_cast<std::int64_t>(corners)) {
    return "face offsets do not span the corners";
  }
  std::uint64_t low = ~std::uint64_t{0}, high = 0;
  for (std::uint64_t f = 0; f < rows; ++f) {
    const std::int64_t size = scene.face_offsets[f + 1] - scene.face_offsets[f];
    if (size < 3 || (triangulated && size != 3)) return "face " + std::to_string(f) + " size";
    low = std::min(low, static_cast<std::uint64_t>(size));
    high = std::max(high, static_cast<std::uint64_t>(size));
    // Under an optional library that failed, usemtl names keep ids without materials.
    if (scene.material_ids[f] < -1) return "material id below -1";
    if (triangulated) {
      if (!InRange(scene.triangle_face[f], in.faces, false)) return "triangle_face out of range";
      // Source faces may repeat but not go back: 0, 1, 1, 2 is in order, while 0, 1, 0 is not.
      if (f > 0 && scene.triangle_face[f] < scene.triangle_face[f - 1]) return "triangle_face order";
    }
  }
  // The common corner count, or 0 when faces differ: all quads give 4, triangles mixed with quads
  // give 0. A scene without faces must say 3, which also keeps the untouched starting value of low
  // out of the result.
  const std::uint32_t uniform = rows == 0 ? 3 : (low == high ? static_cast<std::uint32_t>(low) : 0);
  if (scene.face_size != uniform) return "face_size " + std::to_string(scene.face_size);
  for (std::uint64_t k = 0; k < corners; ++k) {
    if (!InRange(scene.corner_position_idx[k], in.positions, false) ||
        !InRange(scene.corner_texcoord_idx[k], in.texcoords, true) ||
        !InRange(scene.corner_normal_idx[k], in.normals, true)) {
      return "corner " + std::to_string(k) + " index out of range";
    }
  }
  // A polyline of n vertices makes n - 1 segments of two indices each. Polylines of 2 and 4
  // vertices need 2 * (6 - 2) = 8 entries. The size test comes first, so reading the last offset
  // is in bounds.
  if (scene.line_offsets.size != in.polylines + 1 ||
      scene.line_offsets[in.polylines] != static_cast<std::int64_t>(in.line_corners) ||
      scene.segments.size != 2 * (in.line_corners - in.polylines) ||
      scene.points.size != in.points) {
    return "line or point array sizes";
  }
  for (const std::int64_t index : scene.segments) {
    if (!InRange(index, in.positions, false)) return "segment index out of range";
  }
  // Shapes tile every array in order.
  std::uint64_t face = 0, polyline = 0, segment = 0, point = 0;
  // Each begin must equal the previous shape's end, starting from 0, which rules out gaps and
  // overlaps. The totals after the loop then show that the last shape reaches the end of every
  // array.
  for (const korvex::SceneShape& shape : scene.shapes) {
    if (shape.face_begin != face || shape.polyline_begin != polyline ||
        shape.segment_begin != segment || shape.point_begin != point) {
      return "shape " + shape.name + " does not start where the last ended";
    }
    face = shape.face_end;
    polyline = shape.polyline_end;
    segment = shape.segment_end;
    point = shape.point_end;
  }
  if (scene.shapes.size() != in.shapes || face != rows || polyline != in.polylines ||
      segment != scene.segments.size / 2 || point != in.points) {
    return "shapes do not cover the arrays";
  }
  return {};
}

inline void CheckScene(const char* where, ParseResult&& result, std::uint8_t flags) {
  const bool triangulate = (flags & kTriangulate) != 0;
  const std::uint64_t parts = 1 + ((flags >> kPartShift) & 3);
  const bool failed = result.error.code.value() != 0;
  // The error state and the counts are taken now because the next statement gives the result away.
  const SourceCounts counts = CountsOf(result);
  const korvex::Scene scene =
      korvex::detail::PackScene(std::move(result), triangulate, parts, /*min_part=*/1);
  // An error must survive packing; a failed parse has no geometry to compare, so the check ends
  // here.
  if (failed) {
    if (!scene.error.code) Fail(where, "a failed parse packs into a scene");
    return;
  }
  const std::string why = SceneFault(counts, scene, triangulate);
  if (!why.empty()) Fail(where, "scene: " + why);
}

}  // namespace korvex::fuzzing::text
