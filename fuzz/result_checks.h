// Plain (test-framework free) checks of ParseResults for the fuzzers and the stress
// program: the invariants every result must hold, and an element-for-element comparison.
// Each returns an empty string when all is well, else a description of the first fault.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvex/korvex.h"

namespace korvex::fuzzing {

// Prints why and aborts, so that libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* where, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", where, why.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string CodeText(const std::error_code& code) {
  return std::string(code.category().name()) + ":" + std::to_string(code.value()) + " (" +
         code.message() + ")";
}

inline std::string CheckIndex(const char* what, std::int32_t value, std::int64_t lowest,
                              std::uint64_t count) {
  if (value < lowest || (value >= 0 && static_cast<std::uint64_t>(value) >= count)) {
    return std::string(what) + " " + std::to_string(value) + " outside [" +
           std::to_string(lowest) + ", " + std::to_string(count) + ")";
  }
  return {};
}

inline std::string CheckTextureOption(const TextureOption& option) {
  if (std::strchr("rgbmlz", option.channel) == nullptr || option.channel == '\0') {
    return "texture channel " + std::to_string(static_cast<int>(option.channel));
  }
  const auto type = static_cast<std::int32_t>(option.type);
  if (type < 0 || type > 7) return "texture type " + std::to_string(type);
  return {};
}

// The invariants of any ParseResult, failed or not.
inline std::string CheckInvariants(const ParseResult& result) {
  const Attributes& a = result.attributes;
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
  if (!a.colors.empty() && a.colors.size != a.positions.size) {
    return "colors neither empty nor as long as positions";
  }
  const std::uint64_t vertices = a.positions.size / 3;
  const std::uint64_t texcoords = a.texcoords.size / 2;
  const std::uint64_t normals = a.normals.size / 3;
  const std::uint64_t materials = result.materials.size();
  for (const Shape& shape : result.shapes) {
    const Mesh& mesh = shape.mesh;
    if (mesh.indices.empty() && shape.lines.indices.empty() && shape.points.indices.empty()) {
      return "shape '" + shape.name + "' has no element";
    }
    std::uint64_t corners = 0;
    for (std::uint8_t n : mesh.num_face_vertices) {
      if (n < 3) return "face with " + std::to_string(n) + " corners";
      corners += n;
    }
    if (corners != mesh.indices.size) return "face corner counts do not add up to the indices";
    const std::uint64_t faces = mesh.num_face_vertices.size;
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
    for (const VertexIndex& v : mesh.indices) {
      std::string why = CheckIndex("face position", v.position_index, 0, vertices);
      if (why.empty()) why = CheckIndex("face texcoord", v.texcoord_index, -1, texcoords);
      if (why.empty()) why = CheckIndex("face normal", v.normal_index, -1, normals);
      if (!why.empty()) return why;
    }
    std::uint64_t line_vertices = 0;
    for (std::int32_t n : shape.lines.num_line_vertices) {
      if (n < 2 || n > 1000) return "polyline with " + std::to_string(n) + " vertices";
      line_vertices += static_cast<std::uint64_t>(n);
    }
    if (line_vertices != shape.lines.indices.size) {
      return "polyline vertex counts do not add up to the indices";
    }
    for (const VertexIndex& v : shape.lines.indices) {
      std::string why = CheckIndex("line position", v.position_index, 0, vertices);
      if (why.empty()) why = CheckIndex("line texcoord", v.texcoord_index, -1, texcoords);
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

template <class T>
std::string DifferenceIn(const char* what, const Array<T>& a, const Array<T>& b) {
  if (a.size != b.size) {
    return std::string(what) + ": sizes " + std::to_string(a.size) + " and " +
           std::to_string(b.size);
  }
  // Bytewise, so that NaN payloads and signed zeros count too.
  if (a.size != 0 && std::memcmp(a.data.get(), b.data.get(), a.size * sizeof(T)) != 0) {
    for (std::uint64_t i = 0; i < a.size; ++i) {
      if (std::memcmp(&a.data[i], &b.data[i], sizeof(T)) != 0) {
        return std::string(what) + ": element " + std::to_string(i) + " differs";
      }
    }
  }
  return {};
}

inline bool SameBits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

inline bool SameTextureOption(const TextureOption& a, const TextureOption& b) {
  return a.type == b.type && SameBits(&a.boost, &b.boost, 1) &&
         SameBits(&a.mm_base, &b.mm_base, 1) && SameBits(&a.mm_gain, &b.mm_gain, 1) &&
         SameBits(a.offset, b.offset, 3) && SameBits(a.scale, b.scale, 3) &&
         SameBits(a.turbulence, b.turbulence, 3) && a.resolution == b.resolution &&
         a.clamp == b.clamp && a.channel == b.channel && a.blend_u == b.blend_u &&
         a.blend_v == b.blend_v && SameBits(&a.bump_multiplier, &b.bump_multiplier, 1);
}

inline bool SameMaterial(const Material& a, const Material& b) {
  return a.name == b.name && SameBits(a.ambient, b.ambient, 3) &&
         SameBits(a.diffuse, b.diffuse, 3) && SameBits(a.specular, b.specular, 3) &&
         SameBits(a.transmission_filter, b.transmission_filter, 3) &&
         SameBits(a.emissive, b.emissive, 3) &&
         SameBits(&a.specular_exponent, &b.specular_exponent, 1) &&
         SameBits(&a.optical_density, &b.optical_density, 1) &&
         SameBits(&a.dissolve, &b.dissolve, 1) && a.illumination_model == b.illumination_model &&
         a.ambient_texture == b.ambient_texture && a.diffuse_texture == b.diffuse_texture &&
         a.specular_texture == b.specular_texture &&
         a.specular_exponent_texture == b.specular_exponent_texture &&
         a.bump_texture == b.bump_texture && a.displacement_texture == b.displacement_texture &&
         a.dissolve_texture == b.dissolve_texture &&
         a.reflection_texture == b.reflection_texture &&
         SameTextureOption(a.ambient_texture_options, b.ambient_texture_options) &&
         SameTextureOption(a.diffuse_texture_options, b.diffuse_texture_options) &&
         SameTextureOption(a.specular_texture_options, b.specular_texture_options) &&
         SameTextureOption(a.specular_exponent_texture_options,
                           b.specular_exponent_texture_options) &&
         SameTextureOption(a.bump_texture_options, b.bump_texture_options) &&
         SameTextureOption(a.displacement_texture_options, b.displacement_texture_options) &&
         SameTextureOption(a.dissolve_texture_options, b.dissolve_texture_options) &&
         SameTextureOption(a.reflection_texture_options, b.reflection_texture_options) &&
         SameBits(&a.roughness, &b.roughness, 1) && SameBits(&a.metallic, &b.metallic, 1) &&
         SameBits(&a.sheen, &b.sheen, 1) &&
         SameBits(&a.clearcoat_thickness, &b.clearcoat_thickness, 1) &&
         SameBits(&a.clearcoat_roughness, &b.clearcoat_roughness, 1) &&
         SameBits(&a.anisotropy, &b.anisotropy, 1) &&
         SameBits(&a.anisotropy_rotation, &b.anisotropy_rotation, 1) &&
         a.roughness_texture == b.roughness_texture && a.metallic_texture == b.metallic_texture &&
         a.sheen_texture == b.sheen_texture && a.emissive_texture == b.emissive_texture &&
         a.normal_texture == b.normal_texture &&
         SameTextureOption(a.roughness_texture_options, b.roughness_texture_options) &&
         SameTextureOption(a.metallic_texture_options, b.metallic_texture_options) &&
         SameTextureOption(a.sheen_texture_options, b.sheen_texture_options) &&
         SameTextureOption(a.emissive_texture_options, b.emissive_texture_options) &&
         SameTextureOption(a.normal_texture_options, b.normal_texture_options);
}

// Compares the geometry of two results: attributes and every shape's arrays except the
// material ids (which depend on the material library in effect).
inline std::string GeometryDifference(const ParseResult& a, const ParseResult& b) {
  std::string why;
  auto first = [&why](std::string candidate) {
    if (why.empty()) why = std::move(candidate);
  };
  first(DifferenceIn("positions", a.attributes.positions, b.attributes.positions));
  first(DifferenceIn("texcoords", a.attributes.texcoords, b.attributes.texcoords));
  first(DifferenceIn("normals", a.attributes.normals, b.attributes.normals));
  first(DifferenceIn("colors", a.attributes.colors, b.attributes.colors));
  if (!why.empty()) return why;
  if (a.shapes.size() != b.shapes.size()) {
    return "shape counts " + std::to_string(a.shapes.size()) + " and " +
           std::to_string(b.shapes.size());
  }
  for (std::size_t i = 0; i < a.shapes.size() && why.empty(); ++i) {
    const Shape& x = a.shapes[i];
    const Shape& y = b.shapes[i];
    if (x.name != y.name) first("names of shape " + std::to_string(i));
    first(DifferenceIn("mesh.indices", x.mesh.indices, y.mesh.indices));
    first(DifferenceIn("mesh.num_face_vertices", x.mesh.num_face_vertices,
                       y.mesh.num_face_vertices));
    first(DifferenceIn("mesh.smoothing_group_ids", x.mesh.smoothing_group_ids,
                       y.mesh.smoothing_group_ids));
    first(DifferenceIn("lines.indices", x.lines.indices, y.lines.indices));
    first(DifferenceIn("lines.num_line_vertices", x.lines.num_line_vertices,
                       y.lines.num_line_vertices));
    first(DifferenceIn("points.indices", x.points.indices, y.points.indices));
    if (!why.empty()) why = "shape " + std::to_string(i) + ": " + why;
  }
  return why;
}

// Compares everything: error record, geometry, material ids and materials.
inline std::string ResultDifference(const ParseResult& a, const ParseResult& b) {
  if (a.error.code != b.error.code) {
    return "error codes " + CodeText(a.error.code) + " and " + CodeText(b.error.code) +
           " (lines " + std::to_string(a.error.line_num) + " and " +
           std::to_string(b.error.line_num) + ")";
  }
  if (a.error.line_num != b.error.line_num) {
    return "error line numbers " + std::to_string(a.error.line_num) + " and " +
           std::to_string(b.error.line_num);
  }
  if (a.error.line != b.error.line) return "error line texts differ";
  std::string why = GeometryDifference(a, b);
  if (!why.empty()) return why;
  for (std::size_t i = 0; i < a.shapes.size(); ++i) {
    why = DifferenceIn("mesh.material_ids", a.shapes[i].mesh.material_ids,
                       b.shapes[i].mesh.material_ids);
    if (!why.empty()) return "shape " + std::to_string(i) + ": " + why;
  }
  if (a.materials.size() != b.materials.size()) return "material counts differ";
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    if (!SameMaterial(a.materials[i], b.materials[i])) {
      return "material " + std::to_string(i) + " differs";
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
// for LineTooLong its first 4096 bytes as read.
inline std::string ExpectedObjErrorLine(const std::string& text, const ParseError& error) {
  bool had_line_feed = false;
  std::string line = NthLine(text, error.line_num, had_line_feed);
  if (error.code == make_error_code(ErrorCode::LineTooLong)) {
    if (line.size() > 4096) line.resize(4096);
    return line;
  }
  if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvex::fuzzing
