// Plain (test-framework free) checks of ParseResults for the fuzzers and the stress
// program: the invariants every result must hold, and an element-for-element comparison.
// Each returns an empty string when all is well, else a description of the first fault.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "support/result_difference.h"

namespace korvex::fuzzing {

using testing::ResultDifference;
using testing::GeometryDifference;
using testing::NoticeDifference;
using testing::CodeText;
using testing::SameMaterial;
using testing::SameTextureOption;

// Prints why and aborts, so that libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* where, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", where, why.c_str());
  // abort is not required to flush open streams, so the message is pushed out before the process
  // ends.
  std::fflush(stderr);
  std::abort();
}


// The accepted range runs from lowest to count - 1. Callers pass 0 for an index that must be
// present and -1 for one that may be absent. With count 0, a lowest of -1 accepts only -1, and a
// lowest of 0 accepts nothing.
inline std::string CheckIndex(const char* what, std::int32_t value, std::int64_t lowest,
                              std::uint64_t count) {
  // The value >= 0 test has to come before the cast: -1 as an unsigned 64-bit number is huge, so
  // an allowed -1 would otherwise be reported as past the end.
  if (value < lowest || (value >= 0 && static_cast<std::uint64_t>(value) >= count)) {
    return std::string(what) + " " + std::to_string(value) + " outside [" +
           std::to_string(lowest) + ", " + std::to_string(count) + ")";
  }
  return {};
}

inline std::string CheckTextureOption(const TextureOption& option) {
  // strchr also matches the terminating NUL of its string, so a zero channel would count as found;
  // the second test rejects it.
  if (std::strchr("rgbmlz", option.channel) == nullptr || option.channel == '\0') {
    return "texture channel " + std::to_string(static_cast<int>(option.channel));
  }
  // Read as a plain integer so that a value matching no enumerator is caught too; 0 to 7 are
  // accepted.
  const auto type = static_cast<std::int32_t>(option.type);
  if (type < 0 || type > 7) return "texture type " + std::to_string(type);
  return {};
}

// The invariants of any ParseResult, failed or not; full_grammar lifts the upper limits of
// face and polyline sizes.
inline std::string CheckInvariants(const ParseResult& result, bool full_grammar = false) {
  const Attributes& a = result.attributes;
  // A failed result must have no attributes, shapes or materials. It returns here, so the checks
  // below see successful results only. Notices are left to the caller.
  if (result.error.code.value() != 0) {
    if (!a.positions.empty() || !a.texcoords.empty() || !a.normals.empty() ||
        !a.colors.empty() || !result.shapes.empty() || !result.materials.empty()) {
      return "failed result " + CodeText(result.error.code) + " carries data";
    }
    return {};
  }
  if (!result.error.line.empty() || result.error.line_num != 0) {
    return "successful result carries an error line";
  }
  if (a.positions.size % 3 != 0 || a.texcoords.size % 2 != 0 || a.normals.size % 3 != 0) {
    return "attribute array size not a multiple of its arity";
  }
  // Colors are optional for the file as a whole: when present they hold three numbers per vertex,
  // just as positions do, so the two sizes must be equal.
  if (!a.colors.empty() && a.colors.size != a.positions.size) {
    return "colors neither empty nor as long as positions";
  }
  const std::uint64_t vertices = a.positions.size / 3;
  const std::uint64_t texcoords = a.texcoords.size / 2;
  const std::uint64_t normals = a.normals.size / 3;
  const std::uint64_t materials = result.materials.size();
  for (const Shape& shape : result.shapes) {
    const Mesh& mesh = shape.mesh;
    // A shape may consist of faces, polylines or points alone, but one with none of the three is a
    // fault.
    if (mesh.indices.empty() && shape.lines.indices.empty() && shape.points.indices.empty()) {
      return "shape '" + shape.name + "' has no element";
    }
    std::uint64_t corners = 0;
    const std::uint64_t faces = mesh.num_face_vertices.size;
    // The wide counts are an optional second array. When it is present it must cover every face,
    // including those whose count fits in a byte.
    if (!mesh.num_face_vertices_wide.empty()) {
      if (!full_grammar) return "wide face counts in the specified grammar";
      if (mesh.num_face_vertices_wide.size != faces) return "wide face counts not one per face";
    }
    for (std::uint64_t f = 0; f < faces; ++f) {
      const std::uint32_t n = mesh.FaceVertexCount(f);
      if (n < 3) return "face with " + std::to_string(n) + " corners";
      // The byte-sized count must equal the real one, except that 0 stands for a count above 255.
      // A face of 300 corners passes with 0 here, and one of 200 corners must store 200.
      const std::uint8_t narrow = mesh.num_face_vertices[f];
      if (narrow != n && !(narrow == 0 && n > 255)) return "narrow and wide counts disagree";
      corners += n;
    }
    // Faces hold counts rather than offsets, so a reader finds a face by adding up those before
    // it; a sum that differs from the index array's size would put such a walk out of step.
    if (corners != mesh.indices.size) return "face corner counts do not add up to the indices";
    if (mesh.smoothing_group_ids.size != faces) return "smoothing group ids not one per face";
    if (!mesh.material_ids.empty() && mesh.material_ids.size != faces) {
      return "material ids neither empty nor one per face";
    }
    for (std::int32_t id : mesh.material_ids) {
      // With a dropped (Optional) library the ids number the usemtl names instead.
      if (id < -1 || (materials != 0 && id >= static_cast<std::int64_t>(materials))) {
        return "material id " + std::to_string(id);
      }
    }
    // Every face corner needs a position, while texcoord and normal may be -1. Testing why.empty()
    // before each further check keeps the first fault found.
    for (const VertexIndex& v : mesh.indices) {
      std::string why = CheckIndex("face position", v.position_index, 0, vertices);
      if (why.empty()) why = CheckIndex("face texcoord", v.texcoord_index, -1, texcoords);
      if (why.empty()) why = CheckIndex("face normal", v.normal_index, -1, normals);
      if (!why.empty()) return why;
    }
    std::uint64_t line_vertices = 0;
    for (std::int32_t n : shape.lines.num_line_vertices) {
      // A count below 2 returns before the cast further down, so a negative count is never added
      // to the unsigned sum.
      if (n < 2 || (n > 1000 && !full_grammar)) {
        return "polyline with " + std::to_string(n) + " vertices";
      }
      line_vertices += static_cast<std::uint64_t>(n);
    }
    if (line_vertices != shape.lines.indices.size) {
      return "polyline vertex counts do not add up to the indices";
    }
    for (const VertexIndex& v : shape.lines.indices) {
      std::string why = CheckIndex("line position", v.position_index, 0, vertices);
      if (why.empty()) why = CheckIndex("line texcoord", v.texcoord_index, -1, texcoords);
      // Polyline corners may carry a texcoord, but their normal must be exactly -1; an index that
      // is in range is still a fault.
      if (why.empty() && v.normal_index != -1) why = "line with a normal index";
      if (!why.empty()) return why;
    }
    for (const VertexIndex& v : shape.points.indices) {
      std::string why = CheckIndex("point position", v.position_index, 0, vertices);
      if (why.empty() && (v.texcoord_index != -1 || v.normal_index != -1)) {
        why = "point with a texcoord or normal index";
      }
      if (!why.empty()) return why;
    }
  }
  for (const Material& m : result.materials) {
    // The options are listed by hand, so a texture option field added to Material is checked only
    // once it is added here.
    for (const TextureOption* option :
         {&m.ambient_texture_options, &m.diffuse_texture_options, &m.specular_texture_options,
          &m.specular_exponent_texture_options, &m.bump_texture_options,
          &m.displacement_texture_options, &m.dissolve_texture_options,
          &m.reflection_texture_options, &m.roughness_texture_options,
          &m.metallic_texture_options, &m.sheen_texture_options, &m.emissive_texture_options,
          &m.normal_texture_options}) {
      std::string why = CheckTextureOption(*option);
      if (!why.empty()) return "material '" + m.name + "': " + why;
    }
  }
  return {};
}

// The line_num-th line (1-based) of text, without its line feed; had_line_feed tells
// whether one ended it. Empty with had_line_feed false when text has fewer lines.
inline std::string NthLine(const std::string& text, std::uint64_t line_num, bool& had_line_feed) {
  std::size_t begin = 0;
  for (std::uint64_t i = 1; i < line_num; ++i) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) {
      had_line_feed = false;
      return {};
    }
    begin = lf + 1;
  }
  const std::size_t lf = text.find('\n', begin);
  had_line_feed = lf != std::string::npos;
  return text.substr(begin, (had_line_feed ? lf : text.size()) - begin);
}

// The line text an OBJ parse reports for the failing line line_num of text: the line
// without its line feed and, when it had one, without one carriage return before it;
// for LineTooLong its first kMaxLineLength bytes as read.
inline std::string ExpectedObjErrorLine(const std::string& text, const ParseError& error) {
  bool had_line_feed = false;
  std::string line = NthLine(text, error.line_num, had_line_feed);
  // This case returns before the carriage return is dropped, because an overlong line is compared
  // with the raw bytes.
  if (error.code == make_error_code(ErrorCode::LineTooLong)) {
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
    return line;
  }
  // Only one carriage return goes, and only ahead of a line feed: "ab\r\r\n" is expected as
  // "ab\r", and a last line "ab\r" without a line feed keeps it.
  if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// For the full grammar: whether line, the error or notice line reported at line_num of
// text, is the statement that begins there. It begins with that physical line, less a
// backslash that joins it to the next (and a byte order mark on line 1), and holds at
// most kMaxLineLength bytes.
inline bool IsFullGrammarLine(const std::string& text, std::uint64_t line_num,
                              const std::string& line) {
  // Only the first physical line is compared, as a prefix, since a joined statement goes on with
  // later lines. For "f 1 2 \" followed by "3", first becomes "f 1 2 ", and a reported "f 1 2 3"
  // passes.
  bool had_line_feed = false;
  std::string first = NthLine(text, line_num, had_line_feed);
  if (line_num == 1 && first.compare(0, 3, "\xEF\xBB\xBF") == 0) first.erase(0, 3);
  // The carriage return must go before the backslash is looked for: in text with CRLF line ends a
  // joining backslash stands in front of it.
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (!first.empty() && first.back() == '\\') first.pop_back();
  // The reported line cannot exceed the limit, so the expected prefix is cut to the same length;
  // otherwise a longer physical line could never match.
  if (first.size() > kMaxLineLength) first.resize(kMaxLineLength);
  // If line is shorter than first, compare sees a shorter string and gives nonzero, so a truncated
  // report fails.
  return line.size() <= kMaxLineLength && line.compare(0, first.size(), first) == 0;
}

// Compares two scenes entirely: error, arrays (bytewise), shapes, materials, warnings and
// notices.
inline std::string SceneDifference(const Scene& a, const Scene& b) {
  using testing::DifferenceIn;
  // Differences are looked for in a fixed order and the first one found is returned, with the
  // error first, since differing errors explain most of what would differ after them.
  if (a.error.code != b.error.code) {
    return "errors " + CodeText(a.error.code) + " and " + CodeText(b.error.code);
  }
  if (a.error.line != b.error.line || a.error.line_num != b.error.line_num) {
    return "error lines " + std::to_string(a.error.line_num) + " and " +
           std::to_string(b.error.line_num);
  }
  if (a.error_path != b.error_path) return "error paths";
  std::string why = testing::AttributesDifference(a.attributes, b.attributes);
  if (!why.empty()) return why;
  using Indices = Array<std::int64_t> Scene::*;
  // Pointers to members let one loop compare all the 64-bit index arrays, with the name serving as
  // the label of the difference. A new array of this type in Scene goes unnoticed until it has a
  // row here.
  static const std::pair<const char*, Indices> kIndexArrays[] = {
      {"face_offsets", &Scene::face_offsets},
      {"corner_position_idx", &Scene::corner_position_idx},
      {"corner_texcoord_idx", &Scene::corner_texcoord_idx},
      {"corner_normal_idx", &Scene::corner_normal_idx},
      {"material_ids", &Scene::material_ids},
      {"smoothing_groups", &Scene::smoothing_groups},
      {"triangle_face", &Scene::triangle_face},
      {"line_offsets", &Scene::line_offsets},
      {"line_position_idx", &Scene::line_position_idx},
      {"line_texcoord_idx", &Scene::line_texcoord_idx},
      {"segments", &Scene::segments},
      {"points", &Scene::points}};
  for (const auto& [what, member] : kIndexArrays) {
    why = DifferenceIn(what, a.*member, b.*member);
    if (!why.empty()) return why;
  }
  // Both fields share one message, so "face_size" can also mean that only the triangulated flags
  // differ.
  if (a.face_size != b.face_size || a.triangulated != b.triangulated) return "face_size";
  // Counts are compared before elements, because the loop indexes b by a's size. Materials and
  // warnings below follow the same order.
  if (a.shapes.size() != b.shapes.size()) return "shape counts";
  for (std::size_t i = 0; i < a.shapes.size(); ++i) {
    const SceneShape& x = a.shapes[i];
    const SceneShape& y = b.shapes[i];
    if (x.name != y.name || x.face_begin != y.face_begin || x.face_end != y.face_end ||
        x.polyline_begin != y.polyline_begin || x.polyline_end != y.polyline_end ||
        x.segment_begin != y.segment_begin || x.segment_end != y.segment_end ||
        x.point_begin != y.point_begin || x.point_end != y.point_end) {
      return "shape " + std::to_string(i);
    }
  }
  if (a.materials.size() != b.materials.size()) return "material counts";
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    if (!SameMaterial(a.materials[i], b.materials[i])) return "material " + std::to_string(i);
  }
  if (a.material_directory != b.material_directory) return "material directories";
  if (a.warnings.size() != b.warnings.size()) {
    return "warning counts " + std::to_string(a.warnings.size()) + " and " +
           std::to_string(b.warnings.size());
  }
  for (std::size_t i = 0; i < a.warnings.size(); ++i) {
    const SceneWarning& x = a.warnings[i];
    const SceneWarning& y = b.warnings[i];
    if (x.code != y.code || x.path != y.path || x.message != y.message ||
        x.material != y.material || x.line != y.line || x.line_num != y.line_num) {
      return "warning " + std::to_string(i) + ": '" + x.message + "' and '" + y.message + "'";
    }
  }
  // Notices come last. A caller interested in the rest alone clears them in both scenes first, as
  // the scene text fuzzer does.
  return NoticeDifference(a, b);
}

}  // namespace korvex::fuzzing
