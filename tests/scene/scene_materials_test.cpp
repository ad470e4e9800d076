// ResolveTexturePath and MakeMaterialColors: texture paths against the library of their
// material, and the colour table of every material.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/scene_materials.h"

namespace {

// Runs two helpers for scene materials on hand-built values and compares the results with
// literals. The first test sends a table of paths through one scene, then clears that scene's
// directory; the second sets single colour components and looks for them in the flat arrays. Named
// leaves the fields it does not set at Material's defaults.
korvex::Material Named(const std::string& name, const std::string& library) {
  korvex::Material material;
  material.name = name;
  material.library_path = library;
  return material;
}

TEST(SceneMaterialsTest, TexturePathsResolveAgainstTheirMaterialsLibrary) {
  korvex::Scene scene;
  scene.material_directory = "/models/car";
  scene.materials.push_back(Named("paint", "/models/car/car.mtl"));
  scene.materials.push_back(Named("glass", "/models/shared/glass.mtl"));
  scene.materials.push_back(Named("text", ""));  // from a caller's MTL text
  struct Case {
    std::uint64_t material;
    const char* written;
    const char* expected;
  };
  // From /models/car, "../maps/./paint.png" steps up to /models and the dot vanishes, which gives
  // /models/maps/paint.png. An absolute path ignores the library, and an empty name stays empty
  // instead of turning into the directory.
  const Case cases[] = {
      {0, "paint.png", "/models/car/paint.png"},
      {0, "../maps/./paint.png", "/models/maps/paint.png"},
      {1, "glass.png", "/models/shared/glass.png"},
      {1, "/abs/glass.png", "/abs/glass.png"},
      {2, "text.png", "/models/car/text.png"},
      {7, "unknown.png", "/models/car/unknown.png"},  // an id past the list: the scene's
      {0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(korvex::ResolveTexturePath(scene, c.material, c.written).string(), c.expected);
  }
  // Material 2 has no library path either, so nothing is left to prepend.
  scene.material_directory.clear();
  EXPECT_EQ(korvex::ResolveTexturePath(scene, 2, "a/b.png").string(), "a/b.png");
}

TEST(SceneMaterialsTest, ColourTableHasOneRowPerMaterial) {
  std::vector<korvex::Material> materials(2);
  materials[0].ambient[0] = 0.1f;
  materials[0].diffuse[1] = 0.5f;
  materials[1].specular[2] = 0.25f;
  materials[1].specular_exponent = 40.0f;
  const korvex::MaterialColors colors = korvex::MakeMaterialColors(materials);
  // Three floats per material, so 2 materials give 6, and component 2 of material 1 sits at 1 * 3
  // + 2 = 5.
  ASSERT_EQ(colors.ambient.size, 6u);
  ASSERT_EQ(colors.diffuse.size, 6u);
  ASSERT_EQ(colors.specular.size, 6u);
  ASSERT_EQ(colors.shininess.size, 2u);
  EXPECT_EQ(colors.ambient[0], 0.1f);
  EXPECT_EQ(colors.diffuse[1], 0.5f);
  EXPECT_EQ(colors.specular[5], 0.25f);
  EXPECT_EQ(colors.shininess[1], 40.0f);
  EXPECT_EQ(colors.shininess[0], materials[0].specular_exponent);
  EXPECT_TRUE(korvex::MakeMaterialColors({}).shininess.empty());
}

}  // namespace
