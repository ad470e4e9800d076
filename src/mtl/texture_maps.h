// The texture maps of a Material: the statement that sets each one and its two members.
// The parser reads the maps through this table and the loader walks them with it, so a
// map added here is both parsed and confined.
#pragma once

#include <string>
#include <string_view>

#include "korvex/material.h"

namespace korvex::detail {

struct TextureMap {
  std::string_view keyword;  // "map_bump" is also written "map_Bump" and "bump"
  std::string Material::*file;
  TextureOption Material::*options;
};

inline constexpr TextureMap kTextureMaps[] = {
    {"map_Ka", &Material::ambient_texture, &Material::ambient_texture_options},
    {"map_Kd", &Material::diffuse_texture, &Material::diffuse_texture_options},
    {"map_Ks", &Material::specular_texture, &Material::specular_texture_options},
    {"map_Ns", &Material::specular_exponent_texture, &Material::specular_exponent_texture_options},
    {"map_bump", &Material::bump_texture, &Material::bump_texture_options},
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
  if (keyword == "map_Bump" || keyword == "bump") keyword = "map_bump";
  for (const TextureMap& map : kTextureMaps) {
    if (map.keyword == keyword) return &map;
  }
  return nullptr;
}

}  // namespace korvex::detail
