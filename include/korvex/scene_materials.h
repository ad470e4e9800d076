// Materials of a loaded Scene in the forms consumers use: the file a texture map names,
// and the colours of every material as flat tables for batch use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "korvex/array.h"
#include "korvex/material.h"
#include "korvex/scene.h"

namespace korvex {

// The file the texture map `written` of material `material` (an index into
// scene.materials) names: a relative path is taken against the directory of the library
// that defined the material (else the scene's material_directory) and lexically
// normalised; an absolute one, or one with no directory to go by, is kept as written.
// Empty when written is empty. Touches no file.
std::filesystem::path ResolveTexturePath(const Scene& scene, std::uint64_t material,
                                         std::string_view written);

// One row per material, in id order: ambient, diffuse and specular (3 floats each) and
// the specular exponent (shininess, 1 float). Throws std::bad_alloc.
struct MaterialColors {
  Array<float> ambient;
  Array<float> diffuse;
  Array<float> specular;
  Array<float> shininess;
};

MaterialColors MakeMaterialColors(const std::vector<Material>& materials);

}  // namespace korvex
