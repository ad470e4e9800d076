// Triangulate on polygons whose tiling is known, and the render operations (single index,
// normals) on parsed text: the same results on every thread count, every corner rebuilt.
#include "scene/triangulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "korvex/parse.h"
#include "korvex/render.h"
#include "korvex/scene.h"
#include "scene/pack.h"

namespace korvex::detail {
namespace {

// Positions of one polygon in the xy plane and its corners 0 .. n-1.
struct Polygon {
  // Three floats per corner with z fixed at 0, so corner i starts at positions[3 * i].
  std::vector<float> positions;
  std::vector<VertexIndex> corners;
  explicit Polygon(const std::vector<std::pair<float, float>>& points) {
    for (const auto& [x, y] : points) {
      positions.insert(positions.end(), {x, y, 0.0f});
      // The size is read before the push, so corner i refers to position i. The two -1 values
      // leave it without a texture coordinate and a normal.
      corners.push_back({static_cast<std::int32_t>(corners.size()), -1, -1});
    }
  }
};

// Twice the signed area of triangle a b c in the xy plane, positive when the corners turn
// counter-clockwise. For (0,0), (1,0), (0,1) it gives 1 * 1 - 0 * 0 = 1, and swapping two corners
// flips the sign.
double Orient(const Polygon& p, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const float* q = p.positions.data();
  return (q[3 * b] - q[3 * a]) * (q[3 * c + 1] - q[3 * a + 1]) -
         (q[3 * b + 1] - q[3 * a + 1]) * (q[3 * c] - q[3 * a]);
}

TEST(Triangulate, TilingsOfKnownPolygons) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> points;
    Tiling expected;
  };
  // The two darts are the same outline started at different corners. From (0,0) the fan triangle 0
  // 2 3 has Orient -1.2, so it folds over and clipping is needed; from the reflex corner (0.6,1)
  // both fan triangles give 1.4.
  const Case cases[] = {
      {"triangle", {{0, 0}, {1, 0}, {0, 1}}, Tiling::Fan},
      {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, Tiling::Fan},
      {"dart, reflex opposite the first", {{0, 0}, {2, 1}, {0, 2}, {0.6f, 1}}, Tiling::Clipped},
      {"dart, reflex first: the fan tiles it", {{0.6f, 1}, {0, 0}, {2, 1}, {0, 2}}, Tiling::Fan},
      {"bowtie", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, Tiling::Fallback},
      {"quad without area", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, Tiling::Fallback},
      {"convex hexagon, corners in line", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}, Tiling::Fan},
      {"L", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}, Tiling::Clipped},
      {"pentagram", {{1, 0}, {-0.809f, 0.588f}, {0.309f, -0.951f}, {0.309f, 0.951f},
                     {-0.809f, -0.588f}}, Tiling::Fallback},
  };
  // One scratch serves polygons of different sizes in turn, so what an earlier case left behind
  // must not affect a later one.
  TriangulationScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Polygon polygon(c.points);
    const auto n = static_cast<std::uint32_t>(c.points.size());
    // The scratch is sized for this polygon before Triangulate uses it.
    scratch.Reserve(n);
    const Tiling tiling = Triangulate(polygon.positions.data(), n, polygon.corners.data(), n, scratch);
    EXPECT_EQ(tiling, c.expected);
    // The triangles are read back from the scratch for clipped polygons; for the other tilings the
    // returned value is the whole check.
    if (tiling != Tiling::Clipped) continue;
    double area = 0, whole = 0;
    // The signed fan sum from corner 0 gives twice the polygon's area even when it is not convex,
    // because parts outside cancel. For the L the terms are 0, 2, 1, 2, 3, 0, which make 8 for an
    // area of 4.
    for (std::uint32_t i = 0; i < n; ++i) whole += Orient(polygon, 0, i, (i + 1) % n);
    // n corners give n - 2 triangles, three corner numbers each. No part may be negative, so a
    // flipped triangle cannot hide in a sum that happens to match; zero is allowed for corners in
    // line.
    for (std::uint32_t t = 0; t + 2 < n; ++t) {
      const std::uint32_t* k = &scratch.triangles[3 * t];
      const double part = Orient(polygon, k[0], k[1], k[2]);
      EXPECT_GE(part, 0) << "triangle " << t;
      area += part;
    }
    EXPECT_NEAR(area, whole, 1e-5);
  }
}

// Both outlines have more than kMaxClippedCorners corners. The circle still gets a fan, while the
// comb, which is not convex, comes back as Fallback and not Clipped.
TEST(Triangulate, LargePolygonsAreFannedWhenConvexElseLeftUntiled) {
  std::vector<std::pair<float, float>> round, comb;
  const std::uint32_t n = kMaxClippedCorners + 500;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double angle = 6.283185307179586 * i / n;
    round.emplace_back(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  }
  // The lower edge steps between y 0 and y 1 in pairs: (0,0), (1,0), (2,1), (3,1), (4,0), (5,0)
  // and so on. The two corners at y 3 added after the loop close the outline from right to left,
  // so it runs counter-clockwise.
  for (std::uint32_t i = 0; i + 2 < n; i += 2) {
    comb.emplace_back(static_cast<float>(i), i % 4 == 0 ? 0.0f : 1.0f);
    comb.emplace_back(static_cast<float>(i + 1), i % 4 == 0 ? 0.0f : 1.0f);
  }
  comb.emplace_back(static_cast<float>(n), 3.0f);
  comb.emplace_back(0.0f, 3.0f);
  TriangulationScratch scratch;
  for (const auto& [points, expected] : {std::pair{&round, Tiling::Fan}, std::pair{&comb, Tiling::Fallback}}) {
    Polygon polygon(*points);
    // The size comes from the points, not from n: the comb is built in pairs and has one corner
    // more than n when n is odd.
    const auto size = static_cast<std::uint32_t>(points->size());
    scratch.Reserve(size);
    EXPECT_EQ(Triangulate(polygon.positions.data(), size, polygon.corners.data(), size, scratch),
              expected);
  }
}

// Parses with materials ignored, so the text needs no library on disk, then hands the parse result
// over to PackScene.
Scene Pack(const std::string& text, bool triangulate, std::uint64_t threads) {
  std::istringstream stream(text);
  ParseResult result = ParseStream(stream, MaterialLibrary::Ignored());
  EXPECT_FALSE(result.error.code) << result.error.line_num;
  return PackScene(std::move(result), triangulate, threads, 4);
}

// Copies into a vector, so that EXPECT_EQ compares elements.
std::vector<std::int64_t> Values(const Array<std::int64_t>& a) { return {a.begin(), a.end()}; }
std::vector<float> Values(const Array<float>& a) { return {a.begin(), a.end()}; }

// A grid of quads whose corners mix texture coordinates, so that some positions are used
// with several and the hash buckets are used besides the positions' first corners.
std::string Grid(int side) {
  std::string text;
  // Writes (side + 1) * (side + 1) positions row by row, the order the face indices below rely on.
  for (int y = 0; y <= side; ++y) {
    for (int x = 0; x <= side; ++x) {
      text += "v " + std::to_string(x) + " " + std::to_string(y) + " " +
              std::to_string((x * y) % 3) + "\n";
    }
  }
  text += "vt 0 0\nvt 1 0\nvt 0 1\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // a is the 1-based index of the quad's corner at (x, y), and the row above starts side + 1
      // later. With side 2, x 1 and y 1, a is 5 and t is 3, giving "f 5/3 6/1 9/2 8/3". Position 5
      // is also used with 1 and 2 by the neighbouring quads.
      const int a = y * (side + 1) + x + 1;
      const int t = (x + y) % 3 + 1;
      text += "f " + std::to_string(a) + "/" + std::to_string(t) + " " + std::to_string(a + 1) +
              "/1 " + std::to_string(a + side + 2) + "/2 " + std::to_string(a + side + 1) + "/" +
              std::to_string(t) + "\n";
    }
  }
  // A polyline and two points, so that segments and points also have indices to rewrite.
  text += "l 1/1 2/2 3/1\np 1 5\n";
  return text;
}

TEST(MakeSingleIndex, SameOnEveryThreadCountAndRebuildsTheCorners) {
  const std::string text = Grid(260);  // several parts and buckets
  Scene one = Pack(text, false, 1);
  // MakeSingleIndex changes its scene in place, so a second pack of the same text keeps the
  // original indices to compare with.
  Scene old = Pack(text, false, 1);
  MakeSingleIndex(one, 1);
  ASSERT_TRUE(one.single_index);
  const std::uint64_t vertices = one.attributes.positions.size / 3;
  ASSERT_EQ(one.source_position_idx.size, vertices);
  // Follows a corner through both scenes: its new vertex must carry the position and texture
  // coordinate it had before, and source_position_idx must lead back to the old position. Grid
  // gives every face corner a texture coordinate, so no -1 is cast to an unsigned index here.
  for (std::uint64_t c = 0; c < old.corner_position_idx.size; ++c) {
    const auto id = static_cast<std::uint64_t>(one.corner_position_idx[c]);
    const auto p = static_cast<std::uint64_t>(old.corner_position_idx[c]);
    const auto t = static_cast<std::uint64_t>(old.corner_texcoord_idx[c]);
    ASSERT_EQ(one.source_position_idx[id], old.corner_position_idx[c]);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(one.attributes.positions[3 * id + k], old.attributes.positions[3 * p + k]);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(one.attributes.texcoords[2 * id + k], old.attributes.texcoords[2 * t + k]);
    // After the call one index serves both attributes. Grid has no normals, so those stay -1.
    ASSERT_EQ(one.corner_texcoord_idx[c], one.corner_position_idx[c]);
    ASSERT_EQ(one.corner_normal_idx[c], -1);
  }
  // Vertex numbering has to match exactly, not just up to a reordering, so results do not depend
  // on how the work was split.
  for (std::uint64_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    Scene many = Pack(text, false, threads);
    MakeSingleIndex(many, threads);
    EXPECT_EQ(Values(many.corner_position_idx), Values(one.corner_position_idx));
    EXPECT_EQ(Values(many.source_position_idx), Values(one.source_position_idx));
    EXPECT_EQ(Values(many.segments), Values(one.segments));
    EXPECT_EQ(Values(many.points), Values(one.points));
    EXPECT_EQ(Values(many.attributes.texcoords), Values(one.attributes.texcoords));
  }
}

TEST(ComputeVertexNormals, SameOnEveryThreadCountAndUnitLength) {
  const std::string text = Grid(200) + "v 9 9 9\n";  // one vertex no face uses
  Scene scene = Pack(text, true, 1);
  const Array<float> one = ComputeVertexNormals(scene, NormalWeighting::Angle, 1);
  for (std::uint64_t threads : {2, 7}) {
    // Floats are compared for exact equality: even the rounding of the sums must not change with
    // the thread count.
    EXPECT_EQ(Values(ComputeVertexNormals(scene, NormalWeighting::Angle, threads)), Values(one));
  }
  const std::uint64_t vertices = one.size / 3;
  // Stops one short, because the unused vertex is the last one and has no direction to normalize;
  // its normal is expected to be zero.
  for (std::uint64_t v = 0; v + 1 < vertices; ++v) {
    const double length = std::sqrt(one[3 * v] * one[3 * v] + one[3 * v + 1] * one[3 * v + 1] +
                                    one[3 * v + 2] * one[3 * v + 2]);
    EXPECT_NEAR(length, 1.0, 1e-6) << v;
  }
  EXPECT_EQ(one[3 * (vertices - 1)], 0.0f);
  // Works on the scene itself: afterwards there is one normal per position, and corners use their
  // position index for it.
  ReplaceNormals(scene, NormalWeighting::Area, 2);
  EXPECT_EQ(Values(scene.corner_normal_idx), Values(scene.corner_position_idx));
  EXPECT_EQ(scene.attributes.normals.size, scene.attributes.positions.size);
}

}  // namespace
}  // namespace korvex::detail
