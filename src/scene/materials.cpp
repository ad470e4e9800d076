// The materials of a Scene as consumers use them: texture paths resolved against the
// library's directory, and the colour table of every material.
#include <cstring>

#include "korvex/scene_materials.h"

namespace korvex {

std::filesystem::path ResolveTexturePath(const Scene& scene, std::uint64_t material,
                                         std::string_view written) {
  if (written.empty()) return {};
  const std::filesystem::path path(written);
  // A material knows the library that defined it (several libraries may lie in several
  // directories); one without (such as an unpickled scene's) takes the scene's directory.
  std::filesystem::path directory = scene.material_directory;
  if (material < scene.materials.size() && !scene.materials[material].library_path.empty()) {
    directory = scene.materials[material].library_path.parent_path();
  }
  return directory.empty() ? path : (directory / path).lexically_normal();
}

MaterialColors MakeMaterialColors(const std::vector<Material>& materials) {
  const std::size_t count = materials.size();
  MaterialColors colors;
  colors.ambient = Array<float>::Allocate(3 * count);
  colors.diffuse = Array<float>::Allocate(3 * count);
  colors.specular = Array<float>::Allocate(3 * count);
  colors.shininess = Array<float>::Allocate(count);
  for (std::size_t m = 0; m < count; ++m) {
    std::memcpy(&colors.ambient[3 * m], materials[m].ambient, sizeof(float[3]));
    std::memcpy(&colors.diffuse[3 * m], materials[m].diffuse, sizeof(float[3]));
    std::memcpy(&colors.specular[3 * m], materials[m].specular, sizeof(float[3]));
    colors.shininess[m] = materials[m].specular_exponent;
  }
  return colors;
}

}  // namespace korvex
