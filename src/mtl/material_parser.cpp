// ParseMaterialText: one pass over an MTL text, line by line, parsed in place.
// Only names and texture file names are copied; a finished material is moved into the
// result. A failing statement on line 1 is skipped, on any later line it ends the parse.
#include "mtl/material_parser.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/blanks.h"
#include "base/number_parser.h"
#include "mtl/texture_options.h"

namespace korvex::detail {
namespace {

// When the line [p, end) starts with keyword followed by a space or tab, returns the
// position after that separator (the argument text), else nullptr.
template <std::size_t N>
inline const char* Keyword(const char* p, const char* end, const char (&keyword)[N]) noexcept {
  constexpr std::size_t length = N - 1;
  if (static_cast<std::size_t>(end - p) <= length || std::memcmp(p, keyword, length) != 0 ||
      !IsBlank(p[length])) {
    return nullptr;
  }
  return p + length + 1;
}

// Exactly count numbers and nothing but blanks after them. Each number is stored as soon
// as it is read, so a failing statement may leave its first values behind.
bool ReadNumbers(const char* p, const char* end, float* values, int count) noexcept {
  p = SkipBlanks(p, end);
  for (int i = 0; i < count; ++i) {
    p = ParseFloat(p, end, values[i]);
    if (p == nullptr) return false;
    p = SkipBlanks(p, end);
  }
  return p == end;
}

bool ReadNumber(const char* p, const char* end, float& value) noexcept {
  return ReadNumbers(p, end, &value, 1);
}

// An optional '-', decimal digits, a value in signed 32-bit range, then only blanks.
bool ReadInteger(const char* p, const char* end, std::int32_t& value) noexcept {
  p = SkipBlanks(p, end);
  std::int32_t parsed;
  const std::from_chars_result result = std::from_chars(p, end, parsed, 10);
  if (result.ec != std::errc()) return false;
  value = parsed;
  return SkipBlanks(result.ptr, end) == end;
}

bool ReadTexture(const char* p, const char* end, std::string& file_name,
                 TextureOption& options) {
  const TextureOptionsResult result =
      ParseTextureOptions(p, static_cast<std::uint64_t>(end - p), options);
  if (!result.ok) return false;
  file_name.assign(result.file_name.data(), result.file_name.size());
  return true;
}

class MaterialTextParser {
 public:
  ParseMaterialsResult Parse(const char* text, std::uint64_t size) {
    const char* position = text;
    const char* const text_end = text + size;
    std::uint64_t line_num = 0;
    while (position != text_end) {
      const char* line = position;
      const char* line_end = static_cast<const char*>(
          std::memchr(position, '\n', static_cast<std::size_t>(text_end - position)));
      if (line_end == nullptr) {
        line_end = text_end;
        position = text_end;
      } else {
        position = line_end + 1;
      }
      if (line_end != line && line_end[-1] == '\r') --line_end;  // only one
      ++line_num;

      const char* first = SkipBlanks(line, line_end);
      const char* last = TrimTrailingBlanks(first, line_end);
      if (first == last || *first == '#') continue;

      if (!Statement(first, last) && line_num != 1) {
        ParseMaterialsResult failed;
        failed.error.code = make_error_code(ErrorCode::MaterialFileParseError);
        failed.error.line.assign(line, static_cast<std::size_t>(line_end - line));
        failed.error.line_num = line_num;
        return failed;
      }
    }
    if (!current_.name.empty()) result_.materials.push_back(std::move(current_));
    return std::move(result_);
  }

 private:
  // One trimmed, non-empty, non-comment line. Returns false when it does not parse.
  bool Statement(const char* p, const char* end) {
    Material& m = current_;
    const char* arg;
    switch (*p) {
      case 'n':
        // "newmtl" needs a space; a tab does not separate it.
        if (end - p > 7 && std::memcmp(p, "newmtl ", 7) == 0) {
          NewMaterial(SkipBlanks(p + 7, end), end);
          return true;
        }
        if ((arg = Keyword(p, end, "norm"))) {
          return ReadTexture(arg, end, m.normal_texture, m.normal_texture_options);
        }
        return false;
      case 'K':
        if ((arg = Keyword(p, end, "Ka"))) return ReadNumbers(arg, end, m.ambient, 3);
        if ((arg = Keyword(p, end, "Kd"))) return ReadNumbers(arg, end, m.diffuse, 3);
        if ((arg = Keyword(p, end, "Ks"))) return ReadNumbers(arg, end, m.specular, 3);
        if ((arg = Keyword(p, end, "Kt"))) return ReadNumbers(arg, end, m.transmission_filter, 3);
        if ((arg = Keyword(p, end, "Ke"))) return ReadNumbers(arg, end, m.emissive, 3);
        return Keyword(p, end, "Km") != nullptr;  // accepted, has no field
      case 'T':
        if ((arg = Keyword(p, end, "Tf"))) return ReadNumbers(arg, end, m.transmission_filter, 3);
        if ((arg = Keyword(p, end, "Tr"))) return Transparency(arg, end);
        return false;
      case 'N':
        if ((arg = Keyword(p, end, "Ns"))) return ReadNumber(arg, end, m.specular_exponent);
        if ((arg = Keyword(p, end, "Ni"))) return ReadNumber(arg, end, m.optical_density);
        return false;
      case 'd':
        if ((arg = Keyword(p, end, "d"))) return Dissolve(arg, end);
        if ((arg = Keyword(p, end, "disp"))) {
          return ReadTexture(arg, end, m.displacement_texture, m.displacement_texture_options);
        }
        return false;
      case 'i':
        if ((arg = Keyword(p, end, "illum"))) return ReadInteger(arg, end, m.illumination_model);
        return false;
      case 'P':
        if ((arg = Keyword(p, end, "Pr"))) return ReadNumber(arg, end, m.roughness);
        if ((arg = Keyword(p, end, "Pm"))) return ReadNumber(arg, end, m.metallic);
        if ((arg = Keyword(p, end, "Ps"))) return ReadNumber(arg, end, m.sheen);
        if ((arg = Keyword(p, end, "Pc"))) return ReadNumber(arg, end, m.clearcoat_thickness);
        if ((arg = Keyword(p, end, "Pcr"))) return ReadNumber(arg, end, m.clearcoat_roughness);
        return false;
      case 'a':
        if ((arg = Keyword(p, end, "aniso"))) return ReadNumber(arg, end, m.anisotropy);
        if ((arg = Keyword(p, end, "anisor"))) return ReadNumber(arg, end, m.anisotropy_rotation);
        return false;
      case 'b':
        if ((arg = Keyword(p, end, "bump"))) {
          return ReadTexture(arg, end, m.bump_texture, m.bump_texture_options);
        }
        return false;
      case 'r':
        if ((arg = Keyword(p, end, "refl"))) {
          return ReadTexture(arg, end, m.reflection_texture, m.reflection_texture_options);
        }
        return false;
      case 'm':
        return TextureMap(p, end);
      default:
        return false;
    }
  }

  bool TextureMap(const char* p, const char* end) {
    Material& m = current_;
    const char* arg;
    if ((arg = Keyword(p, end, "map_Ka"))) {
      return ReadTexture(arg, end, m.ambient_texture, m.ambient_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Kd"))) {
      return ReadTexture(arg, end, m.diffuse_texture, m.diffuse_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Ks"))) {
      return ReadTexture(arg, end, m.specular_texture, m.specular_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Ns"))) {
      return ReadTexture(arg, end, m.specular_exponent_texture,
                         m.specular_exponent_texture_options);
    }
    if ((arg = Keyword(p, end, "map_bump")) || (arg = Keyword(p, end, "map_Bump"))) {
      return ReadTexture(arg, end, m.bump_texture, m.bump_texture_options);
    }
    if ((arg = Keyword(p, end, "map_d"))) {
      return ReadTexture(arg, end, m.dissolve_texture, m.dissolve_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Pr"))) {
      return ReadTexture(arg, end, m.roughness_texture, m.roughness_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Pm"))) {
      return ReadTexture(arg, end, m.metallic_texture, m.metallic_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Ps"))) {
      return ReadTexture(arg, end, m.sheen_texture, m.sheen_texture_options);
    }
    if ((arg = Keyword(p, end, "map_Ke"))) {
      return ReadTexture(arg, end, m.emissive_texture, m.emissive_texture_options);
    }
    return false;
  }

  // "d" wins over "Tr" within one material, whichever comes first.
  bool Dissolve(const char* p, const char* end) {
    float value;
    const char* after = ParseFloat(SkipBlanks(p, end), end, value);
    if (after == nullptr) return false;
    current_.dissolve = value;
    has_dissolve_ = true;
    return SkipBlanks(after, end) == end;
  }

  bool Transparency(const char* p, const char* end) {
    float value;
    const char* after = ParseFloat(SkipBlanks(p, end), end, value);
    if (after == nullptr) return false;
    if (!has_dissolve_) current_.dissolve = 1.0f - value;
    return SkipBlanks(after, end) == end;
  }

  // name runs to the end of the trimmed line and is never empty.
  void NewMaterial(const char* name, const char* end) {
    // Only before the first "newmtl " is the name empty; what was set until then
    // belongs to the first material.
    if (!current_.name.empty()) {
      result_.materials.push_back(std::move(current_));
      current_ = Material();
    }
    current_.name.assign(name, static_cast<std::size_t>(end - name));
    current_.bump_texture_options.channel = 'l';
    result_.material_ids_by_name.try_emplace(current_.name, material_count_);
    ++material_count_;
    has_dissolve_ = false;
  }

  ParseMaterialsResult result_;
  Material current_;
  std::int32_t material_count_ = 0;
  bool has_dissolve_ = false;
};

}  // namespace

ParseMaterialsResult ParseMaterialText(const char* text, std::uint64_t size) {
  if (size == 0) return {};
  return MaterialTextParser().Parse(text, size);
}

}  // namespace korvex::detail
