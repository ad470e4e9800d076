// ResultDifference: the one comparison of two ParseResults, for the tests, the fuzzers
// and the stress program. Arrays and material fields compare bytewise, so NaN payloads
// and signed zeros count too. Each returns an empty string when the results agree, else
// the first difference in words.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "korvex/korvex.h"

namespace korvex::testing {

// Compares two parse results step by step and returns text about the first mismatch, so a caller
// tests for an empty string and prints anything else. ResultDifference goes through the error
// record, then GeometryDifference, then material ids and materials; arrays end up in DifferenceIn
// and float fields in SameBits. Counts are compared before elements, since the loops index both
// sides with one counter. NoticeDifference stands apart: ResultDifference does not call it, and it
// takes Scenes as well.
inline std::string CodeText(const std::error_code& code) {
  return std::string(code.category().name()) + ":" + std::to_string(code.value()) + " (" +
         code.message() + ")";
}

// T should have no padding, as memcmp would compare those bytes too and their values are
// unspecified. Sizes go first because the byte count comes from a alone: 6 against 9 positions
// returns "positions: sizes 6 and 9" with no element read. Two empty arrays skip memcmp, which
// requires valid pointers even for length 0.
template <class T>
std::string DifferenceIn(const char* what, const Array<T>& a, const Array<T>& b) {
  if (a.size != b.size) {
    return std::string(what) + ": sizes " + std::to_string(a.size) + " and " +
           std::to_string(b.size);
  }
  // Bytewise, so that NaN payloads and signed zeros count too.
  if (a.size != 0 && std::memcmp(a.data.get(), b.data.get(), a.size * sizeof(T)) != 0) {
    // The block compare gives no position, so this second pass, run only after a mismatch, finds
    // the index for the message.
    for (std::uint64_t i = 0; i < a.size; ++i) {
      if (std::memcmp(&a.data[i], &b.data[i], sizeof(T)) != 0) {
        return std::string(what) + ": element " + std::to_string(i) + " differs";
      }
    }
  }
  return {};
}

// n counts floats, not bytes; a single field is passed by address with n = 1. Unlike with ==, a
// NaN matches a NaN of the same bits, and 0.0 does not match -0.0.
inline bool SameBits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// Goes field by field, as a memcmp of the whole struct would include any padding. A field added to
// TextureOption has to be added here too, or options that differ only in it count as equal.
inline bool SameTextureOption(const TextureOption& a, const TextureOption& b) {
  return a.type == b.type && SameBits(&a.boost, &b.boost, 1) &&
         SameBits(&a.mm_base, &b.mm_base, 1) && SameBits(&a.mm_gain, &b.mm_gain, 1) &&
         SameBits(a.offset, b.offset, 3) && SameBits(a.scale, b.scale, 3) &&
         SameBits(a.turbulence, b.turbulence, 3) && a.resolution == b.resolution &&
         a.clamp == b.clamp && a.channel == b.channel && a.blend_u == b.blend_u &&
         a.blend_v == b.blend_v && SameBits(&a.bump_multiplier, &b.bump_multiplier, 1);
}

// Names compare with == and floats by their bits. A texture and its options are separate fields,
// so a new texture needs both a == term and a SameTextureOption term. The answer is a plain yes or
// no, so ResultDifference can give the material's index but not the field.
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

// The first of the four attribute arrays that differs (bytewise), or empty.
inline std::string AttributesDifference(const Attributes& a, const Attributes& b) {
  // Pointers to members let one loop serve the four arrays. The arrays must share one type, or the
  // braced list could not be deduced. The order of the list decides which array is reported when
  // several differ.
  for (const auto& [what, member] : {std::pair{"positions", &Attributes::positions},
                                     std::pair{"texcoords", &Attributes::texcoords},
                                     std::pair{"normals", &Attributes::normals},
                                     std::pair{"colors", &Attributes::colors}}) {
    std::string why = DifferenceIn(what, a.*member, b.*member);
    if (!why.empty()) return why;
  }
  return {};
}

// Compares the geometry of two results: attributes and every shape's arrays except the
// material ids (which depend on the material library in effect).
inline std::string GeometryDifference(const ParseResult& a, const ParseResult& b) {
  std::string why = AttributesDifference(a.attributes, b.attributes);
  if (!why.empty()) return why;
  // Keeps the earliest message and ignores later ones. Its argument is computed before the call,
  // so the remaining arrays of a shape are still compared after a mismatch; the loop condition
  // then stops before the next shape.
  auto first = [&why](std::string candidate) {
    if (why.empty()) why = std::move(candidate);
  };
  // Has to precede the loop, which indexes b.shapes up to the size of a.shapes.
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
    // The count of a face above 255 corners is kept here, so the narrow array alone could not
    // vouch for it.
    first(DifferenceIn("mesh.num_face_vertices_wide", x.mesh.num_face_vertices_wide,
                       y.mesh.num_face_vertices_wide));
    first(DifferenceIn("lines.indices", x.lines.indices, y.lines.indices));
    first(DifferenceIn("lines.num_line_vertices", x.lines.num_line_vertices,
                       y.lines.num_line_vertices));
    first(DifferenceIn("points.indices", x.points.indices, y.points.indices));
    // Puts the shape in front, as in "shape 2: mesh.indices: sizes 6 and 9".
    if (!why.empty()) why = "shape " + std::to_string(i) + ": " + why;
  }
  return why;
}

// Compares the notices of two results (ParseResults or Scenes), field by field.
template <class Result>
std::string NoticeDifference(const Result& a, const Result& b) {
  // Result needs just a notices vector of ParseNotice. Notices pair up by position, so the same
  // ones in another order count as different.
  if (a.notices.size() != b.notices.size()) {
    return "notice counts " + std::to_string(a.notices.size()) + " and " +
           std::to_string(b.notices.size());
  }
  for (std::size_t i = 0; i < a.notices.size(); ++i) {
    const ParseNotice& x = a.notices[i];
    const ParseNotice& y = b.notices[i];
    if (x.code != y.code || x.keyword != y.keyword || x.line != y.line ||
        x.line_num != y.line_num || x.count != y.count) {
      return "notice " + std::to_string(i) + " ('" + x.keyword + "' line " +
             std::to_string(x.line_num) + " count " + std::to_string(x.count) + ", '" +
             y.keyword + "' line " + std::to_string(y.line_num) + " count " +
             std::to_string(y.count) + ")";
    }
  }
  return {};
}

// Compares everything: error record, geometry, material ids and materials.
inline std::string ResultDifference(const ParseResult& a, const ParseResult& b) {
  // The message carries both line numbers because this return keeps their own check below from
  // running.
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
  // An empty answer also proves that the shape counts agree, which the next loop relies on when it
  // indexes b.shapes.
  std::string why = GeometryDifference(a, b);
  if (!why.empty()) return why;
  for (std::size_t i = 0; i < a.shapes.size(); ++i) {
    // GeometryDifference leaves these ids out so that parses with different libraries can be
    // compared; here they count.
    why = DifferenceIn("mesh.material_ids", a.shapes[i].mesh.material_ids,
                       b.shapes[i].mesh.material_ids);
    if (!why.empty()) return "shape " + std::to_string(i) + ": " + why;
  }
  // Guards the loop below, which indexes b.materials up to the size of a.materials.
  if (a.materials.size() != b.materials.size()) return "material counts differ";
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    if (!SameMaterial(a.materials[i], b.materials[i])) {
      return "material " + std::to_string(i) + " differs";
    }
  }
  return {};
}

}  // namespace korvex::testing
