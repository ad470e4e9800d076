// The scene packing of a full-grammar parse: a face above 255 corners, whose count is in
// num_face_vertices_wide, gets its offsets and its triangles.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "korvex/korvex.h"
#include "korvex/scene.h"

namespace korvex {
namespace {

ParseResult FromText(const std::string& text) {
  ParseOptions options;
  options.grammar = Grammar::Full;
  std::istringstream stream(text);
  return ParseStream(stream, MaterialLibrary::Ignored(), options);
}

TEST(FullGrammar, SceneOfAFaceAboveByteSize) {
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf";
  for (int i = 0; i < 300; ++i) text += ' ' + std::to_string(i % 3 + 1);
  text += "\nf 3 2 1\n";
  for (const bool triangulate : {false, true}) {
    SCOPED_TRACE(triangulate);
    SceneOptions options;
    options.triangulate = triangulate;
    const Scene scene = MakeScene(FromText(text), options);
    ASSERT_FALSE(scene.error.code);
    const std::uint64_t rows = triangulate ? 1 + 298 + 1 : 3;
    ASSERT_EQ(scene.face_offsets.size, rows + 1);
    EXPECT_EQ(scene.face_offsets[rows], triangulate ? 3 * std::int64_t(rows) : 306);
    if (!triangulate) {
      EXPECT_EQ(scene.face_offsets[1], 3);
      EXPECT_EQ(scene.face_offsets[2], 303);
    }
    EXPECT_EQ(scene.corner_position_idx[scene.face_offsets[rows] - 1], 0);
  }
}

}  // namespace
}  // namespace korvex
