// PackScene over parsed text: packed faces of any size, fans, per-shape ranges, polylines,
// points, ids; the same scene for every part count; broken results.
#include "scene/pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "korvex/parse.h"
#include "korvex/scene.h"

namespace korvex::detail {
namespace {

using Ints = std::vector<std::int64_t>;

// Parses with materials ignored, so the material id of every face is -1. A parse error is recorded
// with EXPECT, because ASSERT needs a function that returns void; the result is returned either
// way.
ParseResult Parse(const std::string& text) {
  std::istringstream stream(text);
  ParseResult result = ParseStream(stream, MaterialLibrary::Ignored());
  EXPECT_FALSE(result.error.code) << result.error.code.message() << " at " << result.error.line_num;
  return result;
}

// Copies the array into a vector, which gtest can compare by content and print.
Ints Values(const Array<std::int64_t>& array) { return Ints(array.begin(), array.end()); }

// The ranges of one scene shape as a comparable row; each pair is half-open and counts through the
// whole scene, not from the start of the shape. Polyline ranges are not part of it.
struct ShapeRows {
  std::string name;
  std::uint64_t face_begin, face_end, segment_begin, segment_end, point_begin, point_end;
};

std::vector<ShapeRows> Rows(const Scene& scene) {
  std::vector<ShapeRows> rows;
  for (const SceneShape& s : scene.shapes) {
    rows.push_back({s.name, s.face_begin, s.face_end, s.segment_begin, s.segment_end,
                    s.point_begin, s.point_end});
  }
  return rows;
}

bool operator==(const ShapeRows& a, const ShapeRows& b) {
  return a.name == b.name && a.face_begin == b.face_begin && a.face_end == b.face_end &&
         a.segment_begin == b.segment_begin && a.segment_end == b.segment_end &&
         a.point_begin == b.point_begin && a.point_end == b.point_end;
}

// Lets gtest print a differing row as text rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const ShapeRows& s) {
  return out << "{" << s.name << " faces " << s.face_begin << ":" << s.face_end << " segments "
             << s.segment_begin << ":" << s.segment_end << " points " << s.point_begin << ":"
             << s.point_end << "}";
}

// OBJ indices count from 1 and scene indices from 0, so "f 1 2 3" over these vertices is expected
// as 0, 1, 2.
constexpr const char* kSixVertices = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n";

// Expected arrays of one packing. The offsets have one entry more than there are faces, and
// smoothing has one per face, so its length also serves as the face count. A face_size of 0 stands
// for faces of differing sizes.
struct FaceCase {
  const char* name;
  std::string text;
  bool triangulate;
  std::uint32_t face_size;
  Ints offsets, positions, normals, triangle_face, smoothing;
};

TEST(PackScene, FacesTable) {
  // A triangle without normals, then a quad with normals and a hexagon without them, both in
  // smoothing group 4. The group thus changes between faces, and corners with and without a normal
  // stand side by side.
  const std::string mixed = std::string(kSixVertices) +
                            "vn 0 0 1\nf 1 2 3\ns 4\nf 1//1 2//1 3//1 4//1\nf 2 5 6 3 4 1\n";
  // The sizes 3, 4 and 6 add up to the offsets 0, 3, 7, 13. As fans, a face of n corners gives n -
  // 2 triangles that share its first corner, here 1 + 2 + 4 = 7. The hexagon 1 4 5 2 3 0 becomes
  // (1 4 5), (1 5 2), (1 2 3) and (1 3 0), and all four carry face 2 in triangle_face. Without
  // faces the offsets still hold their single 0, and face_size is 3.
  const FaceCase cases[] = {
      {"triangle and quad and hexagon", mixed, false, 0,
       {0, 3, 7, 13},
       {0, 1, 2, 0, 1, 2, 3, 1, 4, 5, 2, 3, 0},
       {-1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1},
       {},
       {0, 4, 4}},
      {"fans of the same", mixed, true, 3,
       {0, 3, 6, 9, 12, 15, 18, 21},
       {0, 1, 2, 0, 1, 2, 0, 2, 3, 1, 4, 5, 1, 5, 2, 1, 2, 3, 1, 3, 0},
       {-1, -1, -1, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {0, 1, 1, 2, 2, 2, 2},
       {0, 4, 4, 4, 4, 4, 4}},
      {"quads stay a table", std::string(kSixVertices) + "f 1 2 3 4\nf 2 5 6 3\n", false, 4,
       {0, 4, 8}, {0, 1, 2, 3, 1, 4, 5, 2}, {-1, -1, -1, -1, -1, -1, -1, -1}, {}, {0, 0}},
      {"triangles triangulated are unchanged", std::string(kSixVertices) + "f 1 2 3\nf 4 5 6\n",
       true, 3, {0, 3, 6}, {0, 1, 2, 3, 4, 5}, {-1, -1, -1, -1, -1, -1}, {0, 1}, {0, 0}},
      {"no faces", kSixVertices, false, 3, {0}, {}, {}, {}, {}},
      {"no faces triangulated", kSixVertices, true, 3, {0}, {}, {}, {}, {}},
  };
  for (const FaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = PackScene(Parse(c.text), c.triangulate, 1);
    ASSERT_FALSE(scene.error.code);
    EXPECT_EQ(scene.face_size, c.face_size);
    EXPECT_EQ(scene.triangulated, c.triangulate);
    EXPECT_EQ(Values(scene.face_offsets), c.offsets);
    EXPECT_EQ(Values(scene.corner_position_idx), c.positions);
    EXPECT_EQ(Values(scene.corner_normal_idx), c.normals);
    // None of the inputs has texture coordinates, and an absent index is stored as -1 for each
    // corner, so the corner arrays keep equal lengths.
    EXPECT_EQ(Values(scene.corner_texcoord_idx), Ints(c.positions.size(), -1));
    EXPECT_EQ(Values(scene.triangle_face), c.triangle_face);
    EXPECT_EQ(Values(scene.smoothing_groups), c.smoothing);
    // Materials ignored: every face has none.
    EXPECT_EQ(Values(scene.material_ids), Ints(c.smoothing.size(), -1));
  }
}

TEST(PackScene, ShapesLinesAndPointsAcrossShapes) {
  // "o empty" contains no element and gets no row, so b directly follows a. Relative indices count
  // back from the sixth vertex: -1 is scene index 5, and "f -3 -2 -1" is 3, 4, 5.
  const std::string text = std::string(kSixVertices) +
                           "f 1 2 3\n"          // unnamed shape
                           "o a\nf 1 2 3 4\nl 1 2 3 4 5\np 1 2 3\n"
                           "o empty\n"
                           "g b\nl 5 6\nl -1 -2 -3\np -1\nf -3 -2 -1\n";
  Scene scene = PackScene(Parse(text), false, 1);
  ASSERT_FALSE(scene.error.code);
  // A polyline of n vertices gives n - 1 segments. Shape a has one of five vertices and so
  // segments 0:4; b has one of two and one of three, which adds 1 + 2 and gives 4:7.
  const std::vector<ShapeRows> plain = {
      {"", 0, 1, 0, 0, 0, 0}, {"a", 1, 2, 0, 4, 0, 3}, {"b", 2, 3, 4, 7, 3, 4}};
  EXPECT_EQ(Rows(scene), plain);
  // The polylines have 5, 2 and 3 vertices, which add up to these offsets.
  EXPECT_EQ(Values(scene.line_offsets), (Ints{0, 5, 7, 10}));
  EXPECT_EQ(Values(scene.line_position_idx), (Ints{0, 1, 2, 3, 4, 4, 5, 5, 4, 3}));
  EXPECT_EQ(Values(scene.line_texcoord_idx), Ints(10, -1));
  // Each segment is a pair of position indices, so the 7 segments take 14 values. No pair joins
  // the end of one polyline to the start of the next.
  EXPECT_EQ(Values(scene.segments), (Ints{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 4, 4, 3}));
  EXPECT_EQ(Values(scene.points), (Ints{0, 1, 2, 5}));
  EXPECT_EQ(Values(scene.corner_position_idx), (Ints{0, 1, 2, 0, 1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(scene.attributes.positions.size, 18u);

  // Triangulated, the quad of shape a becomes two triangles and moves b's range.
  Scene fans = PackScene(Parse(text), true, 1);
  // Only face ranges differ from the rows above, as fans leave segments and points alone.
  const std::vector<ShapeRows> triangulated = {
      {"", 0, 1, 0, 0, 0, 0}, {"a", 1, 3, 0, 4, 0, 3}, {"b", 3, 4, 4, 7, 3, 4}};
  EXPECT_EQ(Rows(fans), triangulated);
  // The face numbers count through the whole scene before triangulation: both halves of the quad
  // name face 1, and the triangle of b names face 2.
  EXPECT_EQ(Values(fans.triangle_face), (Ints{0, 1, 1, 2}));
}

// A large scene of many shapes with mixed polygons must not depend on how it is cut.
std::string ManyShapes() {
  std::string text;
  for (int v = 0; v < 64; ++v) text += "v " + std::to_string(v) + " 0 0\nvt 0 0\n";
  for (int s = 0; s < 40; ++s) {
    // Every third round opens no shape of its own and adds to the one before, so smoothing groups
    // also change inside a shape.
    if (s % 3 != 2) text += "o shape" + std::to_string(s) + "\n";
    text += "s " + std::to_string(s % 4) + "\n";
    // The face count varies from 0 to 22 and is 0 for s = 0, which leaves shape0 with only
    // polylines and points.
    for (int f = 0; f < s * 7 % 23; ++f) {
      // Gives faces of 3 to 8 corners, so the face size changes from one face to the next.
      const int corners = 3 + (f + s) % 6;
      text += "f";
      for (int c = 0; c < corners; ++c) {
        // Wraps to 1 to 64, so every index names one of the vertices and texture coordinates
        // written above.
        const int v = 1 + (f * 5 + c * 3 + s) % 64;
        text += " " + std::to_string(v) + "/" + std::to_string(v);
      }
      text += "\n";
    }
    // The first polyline has no texture coordinates and the second has them, so line_texcoord_idx
    // mixes -1 with real indices.
    if (s % 5 == 0) text += "l 1 2 3\nl 4/4 5/5\np 7 8\n";
  }
  return text;
}

// Compares all index arrays and the shape rows. Attributes, materials and the polyline ranges of
// the shapes are not compared.
void ExpectSameScene(const Scene& a, const Scene& b) {
  EXPECT_EQ(a.face_size, b.face_size);
  EXPECT_EQ(Values(a.face_offsets), Values(b.face_offsets));
  EXPECT_EQ(Values(a.corner_position_idx), Values(b.corner_position_idx));
  EXPECT_EQ(Values(a.corner_texcoord_idx), Values(b.corner_texcoord_idx));
  EXPECT_EQ(Values(a.corner_normal_idx), Values(b.corner_normal_idx));
  EXPECT_EQ(Values(a.material_ids), Values(b.material_ids));
  EXPECT_EQ(Values(a.smoothing_groups), Values(b.smoothing_groups));
  EXPECT_EQ(Values(a.triangle_face), Values(b.triangle_face));
  EXPECT_EQ(Values(a.line_offsets), Values(b.line_offsets));
  EXPECT_EQ(Values(a.line_position_idx), Values(b.line_position_idx));
  EXPECT_EQ(Values(a.line_texcoord_idx), Values(b.line_texcoord_idx));
  EXPECT_EQ(Values(a.segments), Values(b.segments));
  EXPECT_EQ(Values(a.points), Values(b.points));
  EXPECT_EQ(Rows(a), Rows(b));
}

TEST(PackScene, SameSceneForEveryCut) {
  const std::string text = ManyShapes();
  for (const bool triangulate : {false, true}) {
    // The packing on one thread is the reference that the 12 combinations of threads and part size
    // below must reproduce.
    const Scene serial = PackScene(Parse(text), triangulate, 1);
    ASSERT_FALSE(serial.error.code);
    EXPECT_EQ(serial.face_size, triangulate ? 3u : 0u);
    for (const std::uint64_t threads : {2, 3, 7, 16}) {
      for (const std::uint64_t min_part : {1, 5, 64}) {
        SCOPED_TRACE("triangulate " + std::to_string(triangulate) + ", " +
                     std::to_string(threads) + " threads, parts of " + std::to_string(min_part));
        // The text is parsed anew for each packing, since PackScene takes the parse result over.
        ExpectSameScene(serial, PackScene(Parse(text), triangulate, threads, min_part));
      }
    }
  }
}

// An array left out stays empty; every other one is the full packing's, on every cut.
TEST(PackScene, LeftOutArraysStayEmpty) {
  const std::string text = ManyShapes();
  // The four flags stand for face offsets, smoothing groups, polylines and points, in this order,
  // as the cases that clear one of them show.
  const struct {
    const char* name;
    PackedArrays arrays;
  } cases[] = {
      {"mesh arrays", kMeshArrays},
      {"no face offsets", {false, true, true, true}},
      {"no smoothing groups", {true, false, true, true}},
      {"no polylines", {true, true, false, true}},
      {"no points", {true, true, true, false}},
  };
  for (const bool triangulate : {false, true}) {
    const Scene full = PackScene(Parse(text), triangulate, 1);
    for (const auto& c : cases) {
      for (const std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(std::string(c.name) + ", triangulate " + std::to_string(triangulate) +
                     ", " + std::to_string(threads) + " threads");
        const Scene part = PackScene(Parse(text), triangulate, threads, 1, c.arrays);
        ASSERT_FALSE(part.error.code);
        // An array left out must have no elements at all; even the leading 0 of an offsets array
        // would fail here.
        auto expect = [](bool kept, const Array<std::int64_t>& got,
                         const Array<std::int64_t>& all) {
          EXPECT_EQ(Values(got), kept ? Values(all) : Ints{});
        };
        expect(c.arrays.face_offsets, part.face_offsets, full.face_offsets);
        expect(c.arrays.smoothing_groups, part.smoothing_groups, full.smoothing_groups);
        // One flag governs the three polyline arrays together.
        expect(c.arrays.polylines, part.line_offsets, full.line_offsets);
        expect(c.arrays.polylines, part.line_position_idx, full.line_position_idx);
        expect(c.arrays.polylines, part.line_texcoord_idx, full.line_texcoord_idx);
        expect(c.arrays.points, part.points, full.points);
        // No flag governs these six, so they are expected in full in every case. That includes the
        // segments, which are needed even when the polylines they come from are left out.
        for (const auto member : {&Scene::corner_position_idx, &Scene::corner_texcoord_idx,
                                  &Scene::corner_normal_idx, &Scene::material_ids,
                                  &Scene::triangle_face, &Scene::segments}) {
          expect(true, part.*member, full.*member);
        }
        EXPECT_EQ(part.face_size, full.face_size);
        // The ranges of the shapes stay those of the full packing, even where the points they
        // refer to were left out.
        EXPECT_EQ(Rows(part), Rows(full));
      }
    }
  }
}

// Index arrays of 16 KiB to 128 KiB are whole mappings of the buffer cache, handed out
// again to the next scene: every size around those bounds holds exactly its indices, and
// so does a scene packed into the memory an earlier one released.
TEST(PackScene, MidSizeArraysHoldEveryIndex) {
  // A quad takes 4 indices of 8 bytes, 32 bytes in each corner array. So 512 quads fill exactly 16
  // KiB and 4096 exactly 128 KiB, and the neighbouring counts fall just below and just above.
  for (const int quads : {500, 511, 512, 513, 4000, 4095, 4096, 4097}) {
    SCOPED_TRACE(std::to_string(quads) + " quads");
    std::string text = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    // The corner order alternates from face to face, so an entry shifted by one face or left over
    // from elsewhere is likely to show as a wrong index.
    for (int f = 0; f < quads; ++f) text += f % 2 ? "f 1 2 3 4\n" : "f 4 3 2 1\n";
    // The first scene is destroyed at the end of its round, so the second one can be given the
    // memory it released.
    for (int round = 0; round < 2; ++round) {
      const Scene scene = PackScene(Parse(text), false, 1);
      ASSERT_FALSE(scene.error.code);
      ASSERT_EQ(scene.corner_position_idx.size, 4u * quads);
      ASSERT_EQ(scene.face_offsets.size, quads + 1u);
      for (int f = 0; f < quads; ++f) {
        for (int c = 0; c < 4; ++c) {
          // Even faces are written "4 3 2 1" and hold 3, 2, 1, 0; odd ones hold 0, 1, 2, 3.
          const std::int64_t want = f % 2 ? c : 3 - c;
          ASSERT_EQ(scene.corner_position_idx[4 * f + c], want) << "face " << f;
          ASSERT_EQ(scene.corner_normal_idx[4 * f + c], -1) << "face " << f;
        }
        ASSERT_EQ(scene.face_offsets[f], 4 * f);
      }
      // The closing offset is the total number of corners, one entry past the last face.
      EXPECT_EQ(scene.face_offsets[quads], 4 * quads);
    }
  }
}

TEST(PackScene, FailedParseKeepsItsError) {
  std::istringstream stream("v 1 2 3\nf 1 2 x\n");
  // The failed result is handed over as it is: the packing has to pass its error on and build
  // nothing, not even the single 0 that an input without faces gets in face_offsets.
  const Scene scene = PackScene(ParseStream(stream, MaterialLibrary::Ignored()), false, 1);
  EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::ObjectFileParseError));
  EXPECT_EQ(scene.error.line_num, 2u);
  EXPECT_EQ(scene.error.line, "f 1 2 x");
  EXPECT_TRUE(scene.face_offsets.empty());
  EXPECT_TRUE(scene.shapes.empty());
}

// Results whose counts contradict each other would make the packing read or write out of
// bounds; each must be refused as an internal error.
TEST(PackScene, BrokenResultsAreRefused) {
  // One shape with 4 + 3 = 7 face indices and one polyline of 3 vertices; the changes below set
  // its counts against these numbers.
  const std::string text = std::string(kSixVertices) + "f 1 2 3 4\nf 1 2 3\nl 1 2 3\n";
  using Break = void (*)(ParseResult&);
  // Each change breaks a single rule. Corner counts of 5 + 3 claim 8 indices where 7 exist, and 4
  // + 2 claim only 6. The lambdas capture nothing, so they convert to the plain function pointer
  // type.
  const std::pair<const char*, Break> breaks[] = {
      {"corner count above the indices",
       [](ParseResult& r) { r.shapes[0].mesh.num_face_vertices[0] = 5; }},
      {"corner count below the indices",
       [](ParseResult& r) { r.shapes[0].mesh.num_face_vertices[1] = 2; }},
      {"face of fewer than three corners",
       [](ParseResult& r) {
         // 2 + 5 is still 7, so the total matches the indices and only a check of each face's own
         // size can refuse it.
         r.shapes[0].mesh.num_face_vertices[0] = 2;
         r.shapes[0].mesh.num_face_vertices[1] = 5;
       }},
      {"smoothing ids missing",
       [](ParseResult& r) { r.shapes[0].mesh.smoothing_group_ids = Array<std::uint32_t>(); }},
      {"material ids of another count",
       [](ParseResult& r) { r.shapes[0].mesh.material_ids = Array<std::int32_t>::Allocate(1); }},
      {"polyline longer than its indices",
       [](ParseResult& r) { r.shapes[0].lines.num_line_vertices[0] = 4; }},
      {"negative polyline size",
       [](ParseResult& r) { r.shapes[0].lines.num_line_vertices[0] = -1; }},
  };
  for (const auto& [name, change] : breaks) {
    SCOPED_TRACE(name);
    for (const bool triangulate : {false, true}) {
      ParseResult result = Parse(text);
      // The changes write to shapes[0] and would run past the list if parsing gave no shape.
      ASSERT_EQ(result.shapes.size(), 1u);
      change(result);
      // Uses several threads and the smallest part size, so the refusal has to work on a packing
      // that may be cut up as well.
      const Scene scene = PackScene(std::move(result), triangulate, 4, 1);
      EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::InternalError));
      EXPECT_TRUE(scene.corner_position_idx.empty());
    }
  }
}

// A preparation holds for the shapes it was taken from: packing that result gives the
// one-step scene; a result whose counts differ, or no preparation, is an internal error.
TEST(PackScene, PreparationHoldsForItsOwnShapesOnly) {
  const std::string text = ManyShapes();
  for (const bool triangulate : {false, true}) {
    SCOPED_TRACE("triangulate " + std::to_string(triangulate));
    const Scene one_step = PackScene(Parse(text), triangulate, 3, 5);
    ParseResult result = Parse(text);
    // Only reads the result, and has to run before the result is moved into PackScene.
    // Triangulation, threads and part size are settled here, as the second step takes no such
    // arguments.
    PreparedPacking prepared = PreparePacking(result, triangulate, 3, 5);
    ExpectSameScene(one_step, PackScene(std::move(result), std::move(prepared)));

    // Each text adds to the last shape or appends a new one. The polyline and point cases leave
    // the face counts as they were, so comparing faces alone would let them through.
    const struct {
      const char* name;
      std::string text;
    } others[] = {
        {"one face more", text + "f 1 2 3\n"},
        {"one polyline more", text + "l 1 2\n"},
        {"one point more", text + "p 1\n"},
        {"one shape more", text + "o more\nf 1 2 3\n"},
    };
    for (const auto& other : others) {
      SCOPED_TRACE(other.name);
      // The preparation comes from the unextended text, so its counts are too small for the result
      // it is used with.
      const Scene scene = PackScene(Parse(other.text), PreparePacking(Parse(text), triangulate, 3, 5));
      EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::InternalError));
      EXPECT_TRUE(scene.corner_position_idx.empty());
    }
    // A default-constructed preparation was taken from no result and must be refused even though
    // the parse result itself is valid.
    const Scene unprepared = PackScene(Parse(text), PreparedPacking());
    EXPECT_EQ(unprepared.error.code, make_error_code(ErrorCode::InternalError));
  }
}

}  // namespace
}  // namespace korvex::detail
