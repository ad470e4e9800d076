// MakeParsedMesh on hand-built ParseResults: error messages, shape rules, index widening,
// polyline segments, and the state a moved-from ParsedMesh is left in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvex/korvex.h"
#include "parsed_mesh.h"
#include "support/temp_dir.h"

namespace {

using korvex::ErrorCode;
using korvex::ParseResult;
using korvex::VertexIndex;
using meshload::MakeParsedMesh;
using meshload::ParsedMesh;

template <class T>
korvex::Array<T> MakeArray(const std::vector<T>& values) {
  // The array is allocated at its full length first and then filled by index. An empty vector
  // gives an array of length 0, which the polyline test uses for a shape without lines.
  korvex::Array<T> array = korvex::Array<T>::Allocate(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) array[i] = values[i];
  return array;
}

template <class T, std::uint64_t kDefaultCols>
std::vector<T> ToVector(const meshload::Matrix<T, kDefaultCols>& matrix) {
  // Copies the matrix into a vector in storage order, row after row, so that tests can compare it
  // with a literal list and get both sides printed on a mismatch. The shape is lost here and is
  // checked through rows() and cols().
  return std::vector<T>(matrix.begin(), matrix.end());
}

// The defaults of -1 mark the texture coordinate and normal as absent, so a test names just the
// indices it cares about.
VertexIndex Corner(std::int32_t v, std::int32_t vt = -1, std::int32_t vn = -1) {
  return VertexIndex{v, vt, vn};
}

// A result with `vertices` positions and no shape.
ParseResult WithVertices(std::size_t vertices) {
  ParseResult result;
  std::vector<float> positions;
  // Three floats go into each position, numbered from 0, so the row count that MakeParsedMesh
  // should report equals the argument: 4 vertices give 12 floats and 4 rows.
  for (std::size_t i = 0; i < 3 * vertices; ++i) positions.push_back(static_cast<float>(i));
  result.attributes.positions = MakeArray(positions);
  return result;
}

// Builds a mesh whose arrays agree with each other: one corner for each counted vertex, and one
// material id and one smoothing group id for each face. Tests that need a broken or incomplete
// mesh start from this one and replace a single array.
korvex::Shape FacesShape(const std::vector<std::uint8_t>& counts) {
  korvex::Shape shape;
  std::vector<VertexIndex> corners;
  std::int32_t next = 0;
  for (std::uint8_t count : counts) {
    // Position indices run on across faces and wrap at 8, so {3, 3, 3} gives 0 to 7 and then 0.
    // Callers that convert the shape supply 8 vertices to match. A count of 255 still ends the
    // loop, because i stops on reaching 255 and does not wrap.
    for (std::uint8_t i = 0; i < count; ++i) corners.push_back(Corner(next++ % 8));
  }
  shape.mesh.indices = MakeArray(corners);
  shape.mesh.num_face_vertices = MakeArray(counts);
  shape.mesh.material_ids = MakeArray(std::vector<std::int32_t>(counts.size(), -1));
  shape.mesh.smoothing_group_ids = MakeArray(std::vector<std::uint32_t>(counts.size(), 0));
  return shape;
}

korvex::Shape LinesShape(const std::vector<std::int32_t>& counts,
                         const std::vector<std::int32_t>& positions) {
  korvex::Shape shape;
  std::vector<VertexIndex> corners;
  // The counts and the positions are stored as given, without checking that they agree, which lets
  // a test build a polyline that claims too many vertices. Texture coordinate 0 is set as well,
  // though the converted lines are expected to hold position indices alone.
  for (std::int32_t p : positions) corners.push_back(Corner(p, 0));
  shape.lines.indices = MakeArray(corners);
  shape.lines.num_line_vertices = MakeArray(counts);
  return shape;
}

// Spells out the state shared by a new mesh, a converted empty result and a moved-from mesh. The
// column counts matter as much as the emptiness: they stay at 3, 2 or 1 with no rows, so the shape
// of an empty array still tells its kind.
void ExpectDefault(const ParsedMesh& mesh) {
  EXPECT_TRUE(mesh.faces.empty());
  EXPECT_TRUE(mesh.texcoord_idx.empty());
  EXPECT_TRUE(mesh.normal_idx.empty());
  EXPECT_EQ(mesh.faces.rows(), 0u);
  EXPECT_EQ(mesh.faces.cols(), 3u);
  EXPECT_TRUE(mesh.lines.empty());
  EXPECT_EQ(mesh.lines.rows(), 0u);
  EXPECT_EQ(mesh.lines.cols(), 2u);
  EXPECT_TRUE(mesh.material_ids.empty());
  EXPECT_EQ(mesh.material_ids.rows(), 0u);
  EXPECT_EQ(mesh.material_ids.cols(), 1u);
  EXPECT_TRUE(mesh.positions.empty());
  EXPECT_EQ(mesh.positions.rows(), 0u);
  EXPECT_EQ(mesh.positions.cols(), 3u);
  EXPECT_TRUE(mesh.normals.empty());
  EXPECT_EQ(mesh.normals.rows(), 0u);
  EXPECT_EQ(mesh.normals.cols(), 3u);
  EXPECT_TRUE(mesh.texcoords.empty());
  EXPECT_EQ(mesh.texcoords.rows(), 0u);
  EXPECT_EQ(mesh.texcoords.cols(), 2u);
}

std::string ConversionError(ParseResult result) {
  try {
    // The result is passed by value and moved on, because the conversion takes over its arrays.
    // Exceptions other than std::runtime_error are not caught and fail the calling test, while a
    // conversion that succeeds returns a text no expected message equals.
    MakeParsedMesh(std::move(result));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no exception)";
}

TEST(ParsedMeshTest, DefaultStateHasEmptyArraysAndFixedColumns) {
  ExpectDefault(ParsedMesh());
}

TEST(ParsedMeshTest, EmptyResultConvertsToDefaultState) {
  ExpectDefault(MakeParsedMesh(ParseResult()));
}

TEST(ParsedMeshTest, FailedParseThrowsWithTheCodesOwnCategoryText) {
  struct Case {
    std::error_code code;
    std::string expected;
  };
  // Text from the system, generic and iostream categories is fetched at run time because its
  // wording depends on the platform. The library's own messages are written out and compared
  // whole, so a change of wording has to be made here too. Code 99 stands for a value outside the
  // known ones.
  const Case cases[] = {
      {korvex::make_error_code(ErrorCode::IndexOutOfBounds),
       "Error loading OBJ file: 'Index out of bounds.'"},
      {korvex::make_error_code(ErrorCode::TriangulationFailed),
       "Error loading OBJ file: 'Triangulation errror.'"},
      {korvex::make_error_code(static_cast<ErrorCode>(99)),
       "Error loading OBJ file: 'Unrecognised error.'"},
      {std::error_code(ENOENT, std::system_category()),
       "Error loading OBJ file: '" + std::system_category().message(ENOENT) + "'"},
      {std::error_code(EINVAL, std::generic_category()),
       "Error loading OBJ file: '" + std::generic_category().message(EINVAL) + "'"},
      {std::make_error_code(std::io_errc::stream),
       "Error loading OBJ file: '" + std::iostream_category().message(1) + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ParseResult result;
    result.error.code = c.code;
    result.error.line = "f 1 2 99";  // the line and its number stay out of the message
    result.error.line_num = 7;
    EXPECT_EQ(ConversionError(std::move(result)), c.expected);
  }
}

// Both problems are present at once: the two shapes alone would give the multi-shape message.
// Seeing the parse error instead fixes the order of the checks.
TEST(ParsedMeshTest, ErrorIsReportedBeforeTheShapeCount) {
  ParseResult result;
  result.shapes.push_back(FacesShape({3}));
  result.shapes.push_back(FacesShape({3}));
  result.error.code = korvex::make_error_code(ErrorCode::MaterialFileNotFound);
  EXPECT_EQ(ConversionError(std::move(result)), "Error loading OBJ file: 'Material file not found.'");
}

// Each row holds a function rather than a finished result, since the conversion consumes its input
// and every row needs a freshly built one.
TEST(ParsedMeshTest, UnconvertibleResultsThrowTheirMessages) {
  struct Case {
    const char* name;
    std::function<ParseResult()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"two shapes with faces",
       [] {
         ParseResult r = WithVertices(8);
         r.shapes.push_back(FacesShape({3}));
         r.shapes.push_back(FacesShape({3}));
         return r;
       },
       "Multi-shape OBJ files not supported."},
      {"two empty shapes",
       [] {
         ParseResult r;
         // Shapes are counted whatever they contain, so two empty ones are refused just like two
         // with faces.
         r.shapes.emplace_back();
         r.shapes.emplace_back();
         return r;
       },
       "Multi-shape OBJ files not supported."},
      {"triangle then quad",
       [] {
         ParseResult r = WithVertices(8);
         r.shapes.push_back(FacesShape({3, 4}));
         return r;
       },
       "All faces in OBJ mesh must have the same number of vertices."},
      {"differing face after two equal ones",
       [] {
         ParseResult r = WithVertices(8);
         // The first two faces agree, so comparing just the start of the list would miss the
         // third.
         r.shapes.push_back(FacesShape({4, 4, 3, 4}));
         return r;
       },
       "All faces in OBJ mesh must have the same number of vertices."},
      {"face counts that disagree with the corners",
       [] {
         ParseResult r = WithVertices(8);
         korvex::Shape shape = FacesShape({3, 3});
         // The counts still ask for 3 + 3 = 6 corners while the array now has 3. The conversion
         // has to notice this before it copies, or it would read past the end.
         shape.mesh.indices = MakeArray(std::vector<VertexIndex>{Corner(0), Corner(1), Corner(2)});
         r.shapes.push_back(std::move(shape));
         return r;
       },
       "Error loading OBJ file: 'Internal error.'"},
      {"polyline counts that disagree with the vertices",
       [] {
         ParseResult r = WithVertices(8);
         r.shapes.push_back(LinesShape({4}, {0, 1, 2}));
         return r;
       },
       "Error loading OBJ file: 'Internal error.'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConversionError(c.make()), c.expected);
  }
}

// The attribute arrays become the mesh's own storage, not copies.
TEST(ParsedMeshTest, AttributesAreTakenOverWithRowCounts) {
  ParseResult result;
  result.attributes.positions = MakeArray(std::vector<float>{0, 1, 2, 3, 4, 5});
  result.attributes.normals = MakeArray(std::vector<float>{0, 0, 1});
  result.attributes.texcoords = MakeArray(std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, -2.0f, 3.5f});
  result.attributes.colors = MakeArray(std::vector<float>{1, 0, 0, 0, 1, 0});
  // The addresses are saved before the move, because result no longer owns the arrays afterwards.
  // Equal addresses later prove that the storage changed hands.
  const float* positions = result.attributes.positions.begin();
  const float* texcoords = result.attributes.texcoords.begin();
  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  EXPECT_EQ(mesh.positions.data(), positions);
  EXPECT_EQ(mesh.texcoords.data(), texcoords);
  EXPECT_EQ(ToVector(mesh.positions), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mesh.positions.rows(), 2u);
  EXPECT_EQ(mesh.positions.cols(), 3u);
  EXPECT_EQ(ToVector(mesh.normals), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(mesh.normals.rows(), 1u);
  EXPECT_EQ(ToVector(mesh.texcoords), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, -2.0f, 3.5f}));
  // Texture coordinates are counted in pairs, so 6 floats make 3 rows here, where the same number
  // of position floats made 2.
  EXPECT_EQ(mesh.texcoords.rows(), 3u);
  EXPECT_EQ(mesh.texcoords.cols(), 2u);
  // No shape: the face, line and material fields keep their default state.
  EXPECT_TRUE(mesh.faces.empty());
  EXPECT_EQ(mesh.faces.rows(), 0u);
  EXPECT_EQ(mesh.faces.cols(), 3u);
  EXPECT_EQ(mesh.lines.rows(), 0u);
  EXPECT_EQ(mesh.material_ids.rows(), 0u);
}

TEST(ParsedMeshTest, ShapeWithoutFacesKeepsThreeColumns) {
  ParseResult result = WithVertices(4);
  result.shapes.emplace_back();
  // A shape that has points alone is no error. It counts as the one permitted shape and adds
  // nothing to the faces, lines or material ids.
  result.shapes.back().points.indices = MakeArray(std::vector<VertexIndex>{Corner(0), Corner(3)});
  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  EXPECT_EQ(mesh.positions.rows(), 4u);
  EXPECT_EQ(mesh.faces.rows(), 0u);
  EXPECT_EQ(mesh.faces.cols(), 3u);
  EXPECT_TRUE(mesh.faces.empty());
  EXPECT_EQ(mesh.lines.rows(), 0u);
  EXPECT_EQ(mesh.material_ids.rows(), 0u);
}

TEST(ParsedMeshTest, UniformFacesGiveRowsAndColumns) {
  struct Case {
    std::vector<std::uint8_t> counts;
    std::uint64_t rows;
    std::uint64_t cols;
  };
  // The rows cover a single face, polygons with more than three corners, and 255, the largest
  // count a std::uint8_t can hold. Columns come from the common face size and rows from the number
  // of faces, so six quads give 6 by 4.
  const Case cases[] = {
      {{3}, 1, 3},
      {{3, 3, 3}, 3, 3},
      {{6}, 1, 6},
      {{4, 4, 4, 4, 4, 4}, 6, 4},
      {{255, 255}, 2, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.counts));
    ParseResult result = WithVertices(8);
    result.shapes.push_back(FacesShape(c.counts));
    const ParsedMesh mesh = MakeParsedMesh(std::move(result));
    EXPECT_EQ(mesh.faces.rows(), c.rows);
    EXPECT_EQ(mesh.faces.cols(), c.cols);
    // This has to stop the test on failure, because the loop below runs over the actual size and
    // would pass without checking anything if the array were empty.
    ASSERT_EQ(mesh.faces.size(), c.rows * c.cols);
    EXPECT_EQ(mesh.texcoord_idx.size(), c.rows * c.cols);
    EXPECT_EQ(mesh.normal_idx.size(), c.rows * c.cols);
    for (std::size_t k = 0; k < mesh.faces.size(); ++k) {
      // The k-th corner was made by FacesShape with position k % 8, so this checks the order
      // within and across faces as well as the values.
      EXPECT_EQ(mesh.faces[k], static_cast<std::int64_t>(k % 8));
    }
    EXPECT_EQ(mesh.material_ids.rows(), c.rows);
  }
}

TEST(ParsedMeshTest, IndicesAndMaterialIdsWidenWithTheirSign) {
  // The largest 32-bit value and -1 are the two ends of interest. Widening through an unsigned
  // type would turn -1 into 4294967295. The value is far beyond the 3 vertices, so this also shows
  // that the conversion copies indices without checking them against the positions.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  ParseResult result = WithVertices(3);
  korvex::Shape shape;
  shape.mesh.indices = MakeArray(std::vector<VertexIndex>{
      Corner(0, -1, 2), Corner(1, 0, -1), Corner(kMax, kMax, kMax),  // face 0
      Corner(2, -1, -1), Corner(1, 5, 0), Corner(0, 3, 1),           // face 1
  });
  shape.mesh.num_face_vertices = MakeArray(std::vector<std::uint8_t>{3, 3});
  shape.mesh.material_ids = MakeArray(std::vector<std::int32_t>{-1, kMax});
  shape.mesh.smoothing_group_ids = MakeArray(std::vector<std::uint32_t>{0, 1});
  result.shapes.push_back(std::move(shape));

  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  // The interleaved corners are separated into three tables of the same layout: entry k of each
  // belongs to corner k, so the first row of faces is 0, 1, kMax and the first row of normal_idx
  // is 2, -1, kMax.
  EXPECT_EQ(ToVector(mesh.faces), (std::vector<std::int64_t>{0, 1, kMax, 2, 1, 0}));
  EXPECT_EQ(ToVector(mesh.texcoord_idx), (std::vector<std::int64_t>{-1, 0, kMax, -1, 5, 3}));
  EXPECT_EQ(ToVector(mesh.normal_idx), (std::vector<std::int64_t>{2, -1, kMax, -1, 0, 1}));
  EXPECT_EQ(ToVector(mesh.material_ids), (std::vector<std::int64_t>{-1, kMax}));
  EXPECT_EQ(mesh.material_ids.rows(), 2u);
  EXPECT_EQ(mesh.material_ids.cols(), 1u);
}

TEST(ParsedMeshTest, IgnoredMaterialsGiveNoMaterialIds) {
  ParseResult result = WithVertices(3);
  korvex::Shape shape = FacesShape({3});
  // An empty array next to one face means that no ids were kept. It is accepted and gives zero
  // rows, not a row of -1 for each face.
  shape.mesh.material_ids = {};
  result.shapes.push_back(std::move(shape));
  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  EXPECT_EQ(mesh.faces.rows(), 1u);
  EXPECT_EQ(mesh.material_ids.rows(), 0u);
  EXPECT_TRUE(mesh.material_ids.empty());
}

TEST(ParsedMeshTest, PolylinesBecomeConsecutiveSegments) {
  struct Case {
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> positions;
    std::vector<std::int64_t> expected;  // two position indices per segment
  };
  // A polyline of n vertices gives n - 1 segments, and the vertices in between appear twice.
  // Counts {2, 3} give 1 + 2 = 3 rows, with no segment joining vertex 6 to vertex 0, because they
  // belong to different lines. A line of one vertex must still move the read position on, or the
  // next line would start at 9.
  const Case cases[] = {
      {{2}, {4, 7}, {4, 7}},
      {{4}, {0, 1, 2, 3}, {0, 1, 1, 2, 2, 3}},
      {{2, 3}, {5, 6, 0, 1, 2}, {5, 6, 0, 1, 1, 2}},
      {{1, 3}, {9, 0, 1, 2}, {0, 1, 1, 2}},     // one vertex: consumed, no segment
      {{3, 1, 2}, {0, 1, 2, 9, 3, 4}, {0, 1, 1, 2, 3, 4}},
      {{1}, {9}, {}},                           // no segment at all: default state
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.counts));
    ParseResult result = WithVertices(10);
    result.shapes.push_back(LinesShape(c.counts, c.positions));
    const ParsedMesh mesh = MakeParsedMesh(std::move(result));
    EXPECT_EQ(ToVector(mesh.lines), c.expected);
    EXPECT_EQ(mesh.lines.rows(), c.expected.size() / 2);
    EXPECT_EQ(mesh.lines.cols(), 2u);
    EXPECT_EQ(mesh.faces.rows(), 0u);
  }
}

TEST(ParsedMeshTest, FacesAndLinesOfOneShapeConvertTogether) {
  ParseResult result = WithVertices(8);
  korvex::Shape shape = FacesShape({4, 4});
  korvex::Shape lines = LinesShape({3}, {7, 6, 5});
  // Moves just the line part across, so one shape carries both kinds and the limit of one shape is
  // kept.
  shape.lines = std::move(lines.lines);
  result.shapes.push_back(std::move(shape));
  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  EXPECT_EQ(mesh.faces.rows(), 2u);
  EXPECT_EQ(mesh.faces.cols(), 4u);
  EXPECT_EQ(ToVector(mesh.lines), (std::vector<std::int64_t>{7, 6, 6, 5}));
  EXPECT_EQ(mesh.lines.rows(), 2u);
}

// Large enough to be split over several threads, with a count that does not divide evenly.
TEST(ParsedMeshTest, LargeResultIsCopiedCompletely) {
  constexpr std::uint64_t kFaces = 300007;
  constexpr std::uint64_t kCorners = 3 * kFaces;
  // These are 400,009 rows of three, 1,200,027 floats in all. That is below 2^24, so each index
  // converts to a float exactly and the equality checks further down are sound.
  constexpr std::uint64_t kFloats = 3 * 400009;
  ParseResult result;
  result.attributes.positions = korvex::Array<float>::Allocate(kFloats);
  result.attributes.normals = korvex::Array<float>::Allocate(kFloats);
  for (std::uint64_t i = 0; i < kFloats; ++i) {
    result.attributes.positions[i] = static_cast<float>(i);
    // Normals are the negated positions, so a block copied from the wrong array would show.
    result.attributes.normals[i] = -static_cast<float>(i);
  }
  korvex::Shape shape;
  shape.mesh.indices = korvex::Array<VertexIndex>::Allocate(kCorners);
  for (std::uint64_t k = 0; k < kCorners; ++k) {
    const auto i = static_cast<std::int32_t>(k);
    // The three indices of a corner follow different rules, so tables that were swapped cannot
    // match. Every fifth texture coordinate is absent, which mixes -1 with ordinary values
    // throughout the array.
    shape.mesh.indices[k] = Corner(i, k % 5 == 0 ? -1 : i / 2, i % 1000);
  }
  shape.mesh.num_face_vertices = MakeArray(std::vector<std::uint8_t>(kFaces, 3));
  shape.mesh.material_ids = korvex::Array<std::int32_t>::Allocate(kFaces);
  for (std::uint64_t f = 0; f < kFaces; ++f) {
    // Ids run from -1 to 7 and repeat after nine faces, so a block shifted by anything but a
    // multiple of nine is noticed.
    shape.mesh.material_ids[f] = static_cast<std::int32_t>(f % 9) - 1;
  }
  shape.mesh.smoothing_group_ids = MakeArray(std::vector<std::uint32_t>(kFaces, 0));
  result.shapes.push_back(std::move(shape));

  const ParsedMesh mesh = MakeParsedMesh(std::move(result));
  ASSERT_EQ(mesh.positions.size(), kFloats);
  ASSERT_EQ(mesh.normals.size(), kFloats);
  // Mismatches are counted and checked once for each group, so a wrong block gives one short
  // failure instead of hundreds of thousands of lines.
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < kFloats; ++i) {
    wrong += mesh.positions[i] != static_cast<float>(i) || mesh.normals[i] != -static_cast<float>(i);
  }
  EXPECT_EQ(wrong, 0u) << "attribute floats";
  ASSERT_EQ(mesh.faces.size(), kCorners);
  wrong = 0;
  for (std::uint64_t k = 0; k < kCorners; ++k) {
    const auto i = static_cast<std::int64_t>(k);
    wrong += mesh.faces[k] != i || mesh.texcoord_idx[k] != (k % 5 == 0 ? -1 : i / 2) ||
             mesh.normal_idx[k] != i % 1000;
  }
  EXPECT_EQ(wrong, 0u) << "corner indices";
  ASSERT_EQ(mesh.material_ids.size(), kFaces);
  wrong = 0;
  for (std::uint64_t f = 0; f < kFaces; ++f) {
    wrong += mesh.material_ids[f] != static_cast<std::int64_t>(f % 9) - 1;
  }
  EXPECT_EQ(wrong, 0u) << "material ids";
  EXPECT_EQ(mesh.faces.rows(), kFaces);
  EXPECT_EQ(mesh.positions.rows(), kFloats / 3);
}

// load_obj_file's parse prepares the mesh's packing before its chunks go: a large file
// gives ParseFile's corners, and a file of two shapes is left unprepared and refused as
// MakeParsedMesh refuses it.
TEST(ParsedMeshTest, PackingPreparedByTheParseKeepsParseFileCorners) {
  std::string text;
  for (int v = 0; v < 40000; ++v) text += "v " + std::to_string(v) + " 0 1\n";
  for (int f = 0; f < 150000; ++f) {
    // OBJ indices start at 1, hence the 1 added after each remainder, which keeps them within 1 to
    // 40000. The different factors spread the corners of a face over the whole vertex list.
    text += "f " + std::to_string(1 + f % 40000) + " " + std::to_string(1 + (f * 7) % 40000) +
            " " + std::to_string(1 + (f * 13 + 5) % 40000) + "\n";
  }
  korvex::testing::TempDir dir;
  const auto one = dir.Write("one.obj", text);
  // The second object holds one more face, which may use vertices of the first because OBJ numbers
  // them through the whole file. That one face is enough to make a second shape.
  const auto two = dir.Write("two.obj", "o a\n" + text + "o b\nf 1 2 3\n");

  // The ordinary parse of the same file is the reference. It stays unmoved, so its corners can
  // still be read after the other result has been consumed.
  const ParseResult parsed = korvex::ParseFile(one, {});
  ASSERT_FALSE(parsed.error.code);
  korvex::detail::PreparedPacking prepared;
  ParseResult result = korvex::detail::ParseFilePreparingPacking(
      one, {}, {}, &meshload::PacksIntoParsedMesh, false, korvex::detail::kMeshArrays, prepared);
  // A non-null value shows that the parse did prepare the packing. Without this check the test
  // could pass through the ordinary conversion and say nothing about the prepared one.
  ASSERT_NE(prepared, nullptr);
  const ParsedMesh mesh = MakeParsedMesh(std::move(result), std::move(prepared));
  const korvex::Array<VertexIndex>& corners = parsed.shapes.at(0).mesh.indices;
  ASSERT_EQ(mesh.faces.size(), corners.size);
  std::uint64_t wrong = 0;
  for (std::uint64_t k = 0; k < corners.size; ++k) {
    // The faces name no normals, so each normal index has to be -1.
    wrong += mesh.faces[k] != corners[k].position_index || mesh.normal_idx[k] != -1;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(mesh.faces.cols(), 3u);

  korvex::detail::PreparedPacking unprepared;
  ParseResult shapes = korvex::detail::ParseFilePreparingPacking(
      two, {}, {}, &meshload::PacksIntoParsedMesh, false, korvex::detail::kMeshArrays, unprepared);
  // The null value is handed on to MakeParsedMesh below, which then has to reach the same refusal
  // as without any preparation.
  EXPECT_EQ(unprepared, nullptr);
  try {
    (void)MakeParsedMesh(std::move(shapes), std::move(unprepared));
    ADD_FAILURE() << "two shapes converted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Multi-shape OBJ files not supported.");
  }
}

TEST(ParsedMeshTest, CopyDuplicatesAndMoveLeavesTheSourceEmpty) {
  ParseResult result = WithVertices(8);
  result.shapes.push_back(FacesShape({4, 4, 4}));
  const ParsedMesh original = MakeParsedMesh(std::move(result));

  ParsedMesh copy(original);
  EXPECT_EQ(ToVector(copy.faces), ToVector(original.faces));
  // Equal contents at a different address show that the copy has storage of its own.
  EXPECT_NE(copy.faces.data(), original.faces.data());
  EXPECT_EQ(copy.faces.cols(), 4u);

  // This address is followed through the move construction and the move assignment. It stays the
  // same in both, so the faces are handed on and not copied.
  const std::int64_t* storage = copy.faces.data();
  ParsedMesh moved(std::move(copy));
  EXPECT_EQ(moved.faces.data(), storage);
  EXPECT_EQ(moved.faces.rows(), 3u);
  EXPECT_EQ(moved.faces.cols(), 4u);
  EXPECT_EQ(moved.positions.rows(), 8u);
  // The columns must fall back from 4 to 3 along with the rows. A moved-from mesh that kept its
  // old shape would describe data it no longer has.
  ExpectDefault(copy);  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  ParsedMesh assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.faces.data(), storage);
  EXPECT_EQ(assigned.faces.rows(), 3u);
  EXPECT_EQ(assigned.faces.cols(), 4u);
  ExpectDefault(moved);  // NOLINT(bugprone-use-after-move)

  // Copies over a mesh that already holds data, a different path from copying into a new one.
  assigned = original;
  EXPECT_EQ(ToVector(assigned.faces), ToVector(original.faces));
}

}  // namespace

namespace {

// What a pickle may bring back: CheckParsedMesh accepts what MakeParsedMesh makes and
// names the first problem of anything else.
TEST(ParsedMeshTest, CheckRefusesMeshesWhoseViewsWouldReachOutside) {
  using Matrix3 = meshload::Matrix<std::int64_t, 3>;
  // Builds a fresh valid mesh with 8 vertices, one texture coordinate, no normals, two triangles
  // and one line. Each case spoils one thing in it, so the limits are position 7, texture
  // coordinate 0 and two rows in each corner table.
  auto sound = [] {
    ParseResult result = WithVertices(8);
    result.attributes.texcoords = MakeArray(std::vector<float>{0, 0});
    korvex::Shape shape = FacesShape({3, 3});
    shape.mesh.indices[0].texcoord_index = 0;
    result.shapes.push_back(std::move(shape));
    result.shapes.back().lines = LinesShape({2}, {0, 3}).lines;
    return MakeParsedMesh(std::move(result));
  };
  // A null return means the mesh is acceptable; otherwise the return value points to a description
  // of the problem.
  EXPECT_EQ(meshload::CheckParsedMesh(sound()), nullptr);
  EXPECT_EQ(meshload::CheckParsedMesh(ParsedMesh()), nullptr);

  struct Case {
    const char* name;
    std::function<void(ParsedMesh&)> spoil;
  };
  // The values lie just outside what is allowed: position 8 of 8 vertices, texture coordinate 1 of
  // one. A corner must have a position, so -1 is refused there, while normals and material ids
  // accept -1 and are spoiled with lower values.
  const Case cases[] = {
      {"position past the vertices", [](ParsedMesh& m) { m.faces[1] = 8; }},
      {"negative position", [](ParsedMesh& m) { m.faces[0] = -1; }},
      {"texture coordinate past its array", [](ParsedMesh& m) { m.texcoord_idx[0] = 1; }},
      {"normal below -1", [](ParsedMesh& m) { m.normal_idx[2] = -2; }},
      {"line past the vertices", [](ParsedMesh& m) { m.lines[1] = 9; }},
      {"material id below -1", [](ParsedMesh& m) { m.material_ids[0] = -5; }},
      {"faces of two columns",
       [](ParsedMesh& m) { m.faces = Matrix3(korvex::Array<std::int64_t>::Allocate(0), 2); }},
      {"corner tables of different rows",
       [](ParsedMesh& m) { m.normal_idx = Matrix3(MakeArray(std::vector<std::int64_t>{-1, -1, -1}), 3); }},
      {"material ids not one per face",
       [](ParsedMesh& m) {
         // One id is left for two faces. An array without any ids would be a different matter, as
         // that is what ignored materials give.
         m.material_ids = meshload::Matrix<std::int64_t, 1>(MakeArray(std::vector<std::int64_t>{-1}), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMesh mesh = sound();
    c.spoil(mesh);
    // The check asks for some problem, not a particular text, so the wording and the order of the
    // checks can change without touching this table.
    EXPECT_NE(meshload::CheckParsedMesh(mesh), nullptr);
  }
}

}  // namespace
