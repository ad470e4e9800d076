// The texture maps of a Material: the statements that set each one and its two members.
// The parser reads the maps through this table and the loader walks them with it, so a
// map added here is both parsed and confined.
#pragma once

#include <string>
#include <string_view>

#include "korvex/material.h"

namespace korvex::detail {

struct TextureMap {
  std::string_view keyword;  // as notices name the map
  std::string Material::*file;
  TextureOption Material::*options;
  std::string_view other_keywords[2] = {};  // other spellings of the statement
};

inline constexpr TextureMap kTextureMaps[] = {
    {"map_Ka", &Material::ambient_texture, &Material::ambient_texture_options},
    {"map_Kd", &Material::diffuse_texture, &Material::diffuse_texture_options},
    {"map_Ks", &Material::specular_texture, &Material::specular_texture_options},
    {"map_Ns", &Material::specular_exponent_texture, &Material::specular_exponent_texture_options},
    {"map_bump", &Material::bump_texture, &Material::bump_texture_options, {"map_Bump", "bump"}},
    {"disp", &Material::displacement_texture, &Material::displacement_texture_options},
    {"map_d", &Material::dissolve_texture, &Material::dissolve_texture_options},
    {"refl", &Material::reflection_texture, &Material::reflection_texture_options},
    {"map_Pr", &Material::roughness_texture, &Material::roughness_texture_options},
    {"map_Pm", &Material::metallic_texture, &Material::metallic_texture_options},
    {"map_Ps", &Material::sheen_texture, &Material::sheen_texture_options},
    {"map_Ke", &Material::emissive_texture, &Material::emissive_texture_options},
    {"norm", &Material::normal_texture, &Material::normal_texture_options},
};

// The map a statement keyword sets, or nullptr when it sets none.
inline const TextureMap* FindTextureMap(std::string_view keyword) noexcept {
  for (const TextureMap& map : kTextureMaps) {
    if (map.keyword == keyword) return &map;
    for (const std::string_view other : map.other_keywords) {
      if (!other.empty() && other == keyword) return &map;
    }
  }
  return nullptr;
}

}  // namespace korvex::detail
