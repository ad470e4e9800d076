// ExpectSameResult: two ParseResults hold the same data, element for element.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korvex/korvex.h"

namespace korvex::testing {

template <class T>
::testing::AssertionResult SameArray(const char* what, const Array<T>& a, const Array<T>& b) {
  if (a.size != b.size) {
    return ::testing::AssertionFailure()
           << what << ": sizes " << a.size << " and " << b.size << " differ";
  }
  // Bytewise, so that NaN payloads and signed zeros count too.
  if (a.size != 0 && std::memcmp(a.data.get(), b.data.get(), a.size * sizeof(T)) != 0) {
    for (std::uint64_t i = 0; i < a.size; ++i) {
      if (std::memcmp(&a.data[i], &b.data[i], sizeof(T)) != 0) {
        return ::testing::AssertionFailure() << what << ": element " << i << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

inline void ExpectSameResult(const ParseResult& a, const ParseResult& b) {
  EXPECT_EQ(a.error.code, b.error.code);
  EXPECT_EQ(a.error.line, b.error.line);
  EXPECT_EQ(a.error.line_num, b.error.line_num);
  EXPECT_TRUE(SameArray("positions", a.attributes.positions, b.attributes.positions));
  EXPECT_TRUE(SameArray("texcoords", a.attributes.texcoords, b.attributes.texcoords));
  EXPECT_TRUE(SameArray("normals", a.attributes.normals, b.attributes.normals));
  EXPECT_TRUE(SameArray("colors", a.attributes.colors, b.attributes.colors));
  ASSERT_EQ(a.shapes.size(), b.shapes.size());
  for (std::size_t i = 0; i < a.shapes.size(); ++i) {
    SCOPED_TRACE("shape " + std::to_string(i));
    const Shape& x = a.shapes[i];
    const Shape& y = b.shapes[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_TRUE(SameArray("mesh.indices", x.mesh.indices, y.mesh.indices));
    EXPECT_TRUE(SameArray("mesh.num_face_vertices", x.mesh.num_face_vertices,
                          y.mesh.num_face_vertices));
    EXPECT_TRUE(SameArray("mesh.material_ids", x.mesh.material_ids, y.mesh.material_ids));
    EXPECT_TRUE(SameArray("mesh.smoothing_group_ids", x.mesh.smoothing_group_ids,
                          y.mesh.smoothing_group_ids));
    EXPECT_TRUE(SameArray("lines.indices", x.lines.indices, y.lines.indices));
    EXPECT_TRUE(SameArray("lines.num_line_vertices", x.lines.num_line_vertices,
                          y.lines.num_line_vertices));
    EXPECT_TRUE(SameArray("points.indices", x.points.indices, y.points.indices));
  }
  ASSERT_EQ(a.materials.size(), b.materials.size());
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    EXPECT_EQ(a.materials[i].name, b.materials[i].name);
    EXPECT_EQ(std::memcmp(a.materials[i].diffuse, b.materials[i].diffuse,
                          sizeof(a.materials[i].diffuse)),
              0);
  }
}

}  // namespace korvex::testing
