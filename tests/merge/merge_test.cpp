// MergeChunks over hand-built chunks: shapes across chunk boundaries, index resolution
// and bounds, material and smoothing runs, colours, and thread-count independence.
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <initializer_list>
#include <ios>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_context.h"
#include "korvex/error.h"
#include "korvex/material_library.h"
#include "obj/chunk.h"
#include "support/result_compare.h"
#include "support/vertex_index_ops.h"

namespace korvex {

namespace detail {
namespace {

using korvex::testing::ExpectSameResult;

// One corner as written in OBJ text: 0 means the component is absent.
struct Written {
  // Numbers are as in the text: 1 is the first element and -1 the latest one so far.
  // ChunkBuilder::Store turns them into the zero-based form that the chunk holds.
  int v;
  int vt = 0;
  int vn = 0;
};

// Fills a chunk the way the statement parser does, one statement per text line.
class ChunkBuilder {
 public:
  ChunkBuilder() = default;
  // Goes on in start, e.g. a chunk whose buffers continue in another's (ContinueBuffers).
  explicit ChunkBuilder(Chunk start) : chunk_(std::move(start)) {}

  // A chunk has colours for all of its vertices or for none. Once one vertex has brought a colour,
  // plain vertices add white so that the colour buffer stays as long as the positions.
  ChunkBuilder& V(float x, float y, float z) {
    Line();
    AppendPosition(x, y, z);
    if (!chunk_.colors.empty()) AppendColor(1, 1, 1);
    return *this;
  }
  ChunkBuilder& VColor(float x, float y, float z, float r, float g, float b) {
    Line();
    if (chunk_.colors.empty()) {
      // Earlier vertices of this chunk become white.
      for (std::uint64_t i = 0; i < chunk_.positions.size; ++i) {
        chunk_.colors.Reserve(1);
        chunk_.colors.Append(1.0f);
      }
    }
    AppendPosition(x, y, z);
    AppendColor(r, g, b);
    return *this;
  }
  ChunkBuilder& Vt(float u, float v) {
    Line();
    chunk_.texcoords.Reserve(2);
    chunk_.texcoords.Append(u);
    chunk_.texcoords.Append(v);
    // Counts pairs, not floats. Store works from this count, so a relative texcoord written after
    // this line can name the pair just added.
    ++chunk_.texcoord_count;
    return *this;
  }
  ChunkBuilder& Vn(float x, float y, float z) {
    Line();
    chunk_.normals.Reserve(3);
    chunk_.normals.Append(x);
    chunk_.normals.Append(y);
    chunk_.normals.Append(z);
    ++chunk_.normal_count;
    return *this;
  }
  // n vertices at (i, i, i) for i counting on from the chunk's vertices.
  ChunkBuilder& Vertices(int n) {
    for (int i = 0; i < n; ++i) {
      // Read again for each vertex because V raises the count. A vertex's coordinates therefore
      // equal its zero-based index in the chunk.
      const auto k = static_cast<float>(chunk_.position_count);
      V(k, k, k);
    }
    return *this;
  }
  // Stores the corners one after another and their number separately. The number goes into a
  // single byte, so a face passed here may have at most 255 corners; WideF builds the larger ones.
  ChunkBuilder& F(std::initializer_list<Written> corners) {
    Line();
    AppendIndices(corners, chunk_.face_indices, chunk_.face_index_flags);
    chunk_.num_face_vertices.Reserve(1);
    chunk_.num_face_vertices.Append(static_cast<std::uint8_t>(corners.size()));
    ++chunk_.face_count;
    return *this;
  }
  // A triangle of plain position indices.
  ChunkBuilder& F(int a, int b, int c) { return F({{a}, {b}, {c}}); }
  // A face of more than 255 corners (full grammar), naming the chunk's last three vertices
  // in turn: its count is 0 and its corners are in wide_faces.
  ChunkBuilder& WideF(int n) {
    Line();
    std::vector<Written> corners;
    // Gives -1, -2, -3, -1 and so on, so the chunk needs three vertices of its own, or earlier
    // chunks must supply them.
    for (int i = 0; i < n; ++i) corners.push_back({-1 - i % 3});
    AppendIndices(corners, chunk_.face_indices, chunk_.face_index_flags);
    // The face's index is taken before its zero is appended to num_face_vertices, while the size
    // of that buffer still equals the index. Appending first would record the face after it.
    chunk_.wide_faces.push_back({chunk_.num_face_vertices.size, static_cast<std::uint64_t>(n)});
    chunk_.num_face_vertices.Reserve(1);
    chunk_.num_face_vertices.Append(0);
    ++chunk_.face_count;
    return *this;
  }
  // The vertices are kept apart from face corners, and the count per polyline is a 32-bit number
  // rather than a byte.
  ChunkBuilder& L(std::initializer_list<Written> vertices) {
    Line();
    AppendIndices(vertices, chunk_.line_indices, chunk_.line_index_flags);
    chunk_.num_line_vertices.Reserve(1);
    chunk_.num_line_vertices.Append(static_cast<std::int32_t>(vertices.size()));
    ++chunk_.polyline_count;
    return *this;
  }
  // Points need no count buffer, since each index is a point by itself.
  ChunkBuilder& P(std::initializer_list<Written> vertices) {
    Line();
    AppendIndices(vertices, chunk_.point_indices, chunk_.point_index_flags);
    return *this;
  }
  // Notes how far each element buffer has been filled. Whatever is appended from here until the
  // next record belongs to this shape, so a statement at the very start of a chunk has offsets of
  // zero.
  ChunkBuilder& O(const std::string& name) {
    Line();
    ShapeRecord record;
    record.name = name;
    record.face_index_offset = chunk_.face_indices.size;
    record.face_offset = chunk_.num_face_vertices.size;
    record.line_index_offset = chunk_.line_indices.size;
    record.polyline_offset = chunk_.num_line_vertices.size;
    record.point_index_offset = chunk_.point_indices.size;
    chunk_.shape_records.push_back(record);
    return *this;
  }
  // Keeps the name, the full statement for error messages, the line within the chunk and the index
  // of the next face. Line runs first, so the stored line number is 1 for a statement on the
  // chunk's first line.
  ChunkBuilder& Usemtl(const std::string& name) {
    Line();
    chunk_.material_records.push_back(
        {name, "usemtl " + name, chunk_.text_lines, chunk_.num_face_vertices.size});
    return *this;
  }
  // The group holds from the next face on. Two statements with no face between them give two
  // records with the same face index.
  ChunkBuilder& S(std::uint32_t group) {
    Line();
    chunk_.smoothing_records.push_back({group, chunk_.num_face_vertices.size});
    return *this;
  }
  // A line that adds no element. It still counts, because line numbers in later chunks are built
  // on the number of lines before them.
  ChunkBuilder& Comment() {
    Line();
    return *this;
  }
  // Moves the chunk out, so a builder is good for one call. A test that needs the same input twice
  // builds it twice.
  Chunk Build() { return std::move(chunk_); }

 private:
  void Line() { ++chunk_.text_lines; }
  void AppendPosition(float x, float y, float z) {
    chunk_.positions.Reserve(3);
    chunk_.positions.Append(x);
    chunk_.positions.Append(y);
    chunk_.positions.Append(z);
    ++chunk_.position_count;
  }
  void AppendColor(float r, float g, float b) {
    chunk_.colors.Reserve(3);
    chunk_.colors.Append(r);
    chunk_.colors.Append(g);
    chunk_.colors.Append(b);
    ++chunk_.color_count;
  }
  // n - 1 for a positive n, count + n (marked relative) for a negative one, -1 for absent.
  static std::int32_t Store(int written, std::uint64_t count, std::uint8_t bit,
                            std::uint8_t& flags) {
    // A written 3 is stored as 2. With 5 vertices so far, -1 is stored as 4 and flagged. With 1
    // vertex so far, -3 is stored as -2, a negative offset that the merge completes with the
    // number of vertices in earlier chunks.
    if (written > 0) return written - 1;
    if (written == 0) return -1;
    // Set for negative numbers alone. It is what tells a relative -1 from the -1 of an absent
    // component, since the stored numbers are the same.
    flags |= bit;
    // The count is made signed before the addition, because the sum may be negative; adding a
    // negative int to an unsigned 64-bit count would wrap instead.
    return static_cast<std::int32_t>(count) + written;
  }
  // A template because the face, line and point methods pass an initializer list while WideF
  // passes a vector.
  template <class Corners>
  void AppendIndices(const Corners& corners, ChunkBuffer<VertexIndex>& indices,
                     ChunkBuffer<std::uint8_t>& flags) {
    indices.Reserve(corners.size());
    flags.Reserve(corners.size());
    for (const Written& w : corners) {
      // Starts at zero for every corner and collects the bits of the three Store calls. It is
      // appended after the triple is complete, which keeps the flag buffer in step with the index
      // buffer.
      std::uint8_t f = 0;
      const VertexIndex stored{Store(w.v, chunk_.position_count, RelativePosition, f),
                               Store(w.vt, chunk_.texcoord_count, RelativeTexcoord, f),
                               Store(w.vn, chunk_.normal_count, RelativeNormal, f)};
      indices.Append(stored);
      flags.Append(f);
    }
  }

  Chunk chunk_;
};

// Builds the chunks in argument order, since a fold over the comma operator runs from left to
// right. That order is the order of the input. The builders are emptied in the process.
template <class... Builders>
std::vector<Chunk> Chunks(Builders&&... builders) {
  std::vector<Chunk> chunks;
  (chunks.push_back(builders.Build()), ...);
  return chunks;
}

// The libraries differ in their policy, which decides what a failed load does to the merge. The
// tests hand over the result of the load themselves, through MergeOptions::materials.
const MaterialLibrary kMandatory = MaterialLibrary::FromSearchPaths({"."}, LoadPolicy::Mandatory);
const MaterialLibrary kOptional = MaterialLibrary::FromSearchPaths({"."}, LoadPolicy::Optional);
const MaterialLibrary kNoPolicy = MaterialLibrary::FromSearchPaths({"."});

struct MergeOptions {
  std::uint64_t thread_count = 1;
  const MaterialLibrary* library = &kMandatory;  // null: material statements ignored
  // When this is empty, MakeContext leaves the context's future unset, which stands for an input
  // that started no material load.
  std::optional<ParseMaterialsResult> materials;  // the finished load, if one was started
  bool unknown_materials_as_none = false;
};

// Takes the options by value so that the load result can be moved out of them. A caller that
// passes options without moving them keeps its own copy.
std::shared_ptr<SharedContext> MakeContext(MergeOptions options) {
  auto context = std::make_shared<SharedContext>();
  context->thread_count = options.thread_count;
  context->material_library = options.library;
  context->unknown_materials_as_none = options.unknown_materials_as_none;
  if (options.materials) {
    std::promise<ParseMaterialsResult> load;
    context->material_future = load.get_future();
    // The value is set before the context is returned, so a merge that asks for it does not wait.
    // The future keeps the result alive after the promise is gone at the end of this block.
    load.set_value(std::move(*options.materials));
  }
  return context;
}

// The copying merge, which takes the chunks as const. Tests that want buffers taken over call
// MergeChunksTakingBuffers directly with a context from MakeContext.
ParseResult Merge(const std::vector<Chunk>& chunks, MergeOptions options = {}) {
  return MergeChunks(chunks, MakeContext(std::move(options)));
}

// A loaded library defining the given names, with ids in this order.
ParseMaterialsResult Library(std::initializer_list<const char*> names) {
  ParseMaterialsResult result;
  for (const char* name : names) {
    // The id is the number of materials so far, so it must be read before the push_back below.
    // Library({"a", "b"}) gives a the id 0 and b the id 1, which are also their places in
    // materials.
    result.material_ids_by_name.emplace(name, static_cast<std::int32_t>(result.materials.size()));
    Material material;
    material.name = name;
    result.materials.push_back(std::move(material));
  }
  return result;
}

// Fills in a line and a line number besides the code, so that a merge which copied them into its
// own error would be noticed.
ParseMaterialsResult FailedLoad(std::error_code code) {
  ParseMaterialsResult result;
  result.error.code = code;
  result.error.line = "Kd 1 x";
  result.error.line_num = 7;
  return result;
}

// Copies into a vector so that gtest can compare the contents and print them when they differ.
template <class T>
std::vector<T> Vec(const Array<T>& array) {
  return std::vector<T>(array.begin(), array.end());
}

// Zero-based results with absent texcoord and normal, unlike the builder's F, which takes numbers
// as written in the text. F(1, 2, 3) is expected as Positions({0, 1, 2}).
std::vector<VertexIndex> Positions(std::initializer_list<int> indices) {
  std::vector<VertexIndex> out;
  for (int i : indices) out.push_back({i, -1, -1});
  return out;
}

void ExpectNoError(const ParseResult& result) {
  EXPECT_FALSE(result.error.code) << result.error.code.message();
  EXPECT_EQ(result.error.line, "");
  EXPECT_EQ(result.error.line_num, 0u);
}

// A failed merge must hand back nothing but its error. Checking every array for emptiness catches
// attributes or shapes that were already filled when the failure was found.
void ExpectErrorResult(const ParseResult& result, std::error_code code, const std::string& line,
                       std::uint64_t line_num) {
  EXPECT_EQ(result.error.code, code);
  EXPECT_EQ(result.error.line, line);
  EXPECT_EQ(result.error.line_num, line_num);
  EXPECT_TRUE(result.attributes.positions.empty());
  EXPECT_TRUE(result.attributes.texcoords.empty());
  EXPECT_TRUE(result.attributes.normals.empty());
  EXPECT_TRUE(result.attributes.colors.empty());
  EXPECT_TRUE(result.shapes.empty());
  EXPECT_TRUE(result.materials.empty());
}

const std::error_code kIndexOutOfBounds = make_error_code(ErrorCode::IndexOutOfBounds);
const std::error_code kMaterialNotFound = make_error_code(ErrorCode::MaterialNotFound);

// ---------------------------------------------------------------------------------------
// Shapes

TEST(MergeShapes, InputWithoutStatementsYieldsNothing) {
  // A comment line gives the chunk a line count of 1 but no elements, so the input is not the same
  // as having no chunk.
  const ParseResult result = Merge(Chunks(ChunkBuilder().Comment()));
  ExpectNoError(result);
  EXPECT_TRUE(result.attributes.positions.empty());
  EXPECT_TRUE(result.attributes.colors.empty());
  EXPECT_TRUE(result.shapes.empty());
  EXPECT_TRUE(result.materials.empty());
}

TEST(MergeShapes, FacesWithoutShapeStatementGiveOneUnnamedShape) {
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().Vertices(4).F(1, 2, 3).F({{1}, {2}, {3}, {4}})));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 1u);
  const Shape& shape = result.shapes[0];
  EXPECT_EQ(shape.name, "");
  // Corners of the triangle and the quad lie back to back, seven in all. The sizes 3 and 4 below
  // say where one face ends and the next begins.
  EXPECT_EQ(Vec(shape.mesh.indices), Positions({0, 1, 2, 0, 1, 2, 3}));
  EXPECT_EQ(Vec(shape.mesh.num_face_vertices), (std::vector<std::uint8_t>{3, 4}));
  // The per-face arrays have an entry for each face even though no usemtl or s was given: -1
  // stands for no material and 0 for no smoothing group.
  EXPECT_EQ(Vec(shape.mesh.material_ids), (std::vector<std::int32_t>{-1, -1}));
  EXPECT_EQ(Vec(shape.mesh.smoothing_group_ids), (std::vector<std::uint32_t>{0, 0}));
  EXPECT_TRUE(shape.lines.indices.empty());
  EXPECT_TRUE(shape.points.indices.empty());
}

TEST(MergeShapes, EmptySpansGiveNoShapeAndNamesRepeat) {
  // f; o a; f; o b; o c; f; o a; f; o d (nothing after it)
  const ParseResult result = Merge(Chunks(ChunkBuilder()
                                              .Vertices(3)
                                              .F(1, 2, 3)
                                              .O("a")
                                              .F(2, 3, 1)
                                              .O("b")
                                              .O("c")
                                              .F(3, 1, 2)
                                              .O("a")
                                              .F(1, 3, 2)
                                              .O("d")));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 4u);
  // The names b and d are missing because no element follows them before the next shape or the
  // end. The two shapes called a stay separate, since a shape starts at its statement and is not
  // looked up by name.
  const char* names[] = {"", "a", "c", "a"};
  const std::vector<VertexIndex> faces[] = {Positions({0, 1, 2}), Positions({1, 2, 0}),
                                            Positions({2, 0, 1}), Positions({0, 2, 1})};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.shapes[i].name, names[i]);
    EXPECT_EQ(Vec(result.shapes[i].mesh.indices), faces[i]);
  }
}

TEST(MergeShapes, ShapeSpanningChunksHoldsTheirElementsInOrder) {
  // "o a" in chunk 0, more of it in chunks 1 to 3 (chunk 2 holds no element), "o b" in 3.
  // The chunks differ in size, so a slice that ends at the wrong offset shows.
  const ParseResult result = Merge(Chunks(
      ChunkBuilder().Vertices(3).O("a").F(1, 2, 3).F(2, 3, 1).L({{1}, {2}}),
      ChunkBuilder().F(3, 2, 1).P({{1}, {-1}}).L({{3}, {1}, {2}}).L({{1}, {3}}),
      ChunkBuilder().Comment(),
      ChunkBuilder().F(2, 1, 3).F({{1}, {2}, {3}, {1}}).O("b").P({{2}}).Vertices(1)));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 2u);
  const Shape& a = result.shapes[0];
  EXPECT_EQ(a.name, "a");
  // Sixteen corners from three chunks: two triangles, one triangle, then a triangle and a quad.
  // The chunk without elements must add nothing between them.
  EXPECT_EQ(Vec(a.mesh.indices), Positions({0, 1, 2, 1, 2, 0, 2, 1, 0, 1, 0, 2, 0, 1, 2, 0}));
  EXPECT_EQ(Vec(a.mesh.num_face_vertices), (std::vector<std::uint8_t>{3, 3, 3, 3, 4}));
  EXPECT_EQ(Vec(a.mesh.material_ids), (std::vector<std::int32_t>(5, -1)));
  EXPECT_EQ(Vec(a.mesh.smoothing_group_ids), (std::vector<std::uint32_t>(5, 0)));
  EXPECT_EQ(Vec(a.lines.indices), Positions({0, 1, 2, 0, 1, 0, 2}));
  // The polyline with 2 vertices comes from the first chunk and those with 3 and 2 from the
  // second, so the counts must be joined in the same order as the indices above.
  EXPECT_EQ(Vec(a.lines.num_line_vertices), (std::vector<std::int32_t>{2, 3, 2}));
  // -1 in chunk 1 (no vertex of its own yet) is the last vertex of chunk 0.
  EXPECT_EQ(Vec(a.points.indices), Positions({0, 2}));
  const Shape& b = result.shapes[1];
  EXPECT_EQ(b.name, "b");
  // Shape b starts after the last face and line, so its slices of those arrays are empty and point
  // arrays alone are filled.
  EXPECT_TRUE(b.mesh.indices.empty());
  EXPECT_TRUE(b.mesh.num_face_vertices.empty());
  EXPECT_TRUE(b.mesh.material_ids.empty());
  EXPECT_TRUE(b.mesh.smoothing_group_ids.empty());
  EXPECT_TRUE(b.lines.indices.empty());
  EXPECT_EQ(Vec(b.points.indices), Positions({1}));
  // Four vertices of three floats. The last one is defined after the shape statements and still
  // belongs to the shared attributes, not to a shape.
  EXPECT_EQ(result.attributes.positions.size, 12u);
}

TEST(MergeShapes, ShapeStatementAtTheVeryStartOfAChunk) {
  // Shape and chunk boundaries coincide here. Shape x has offsets of zero in its chunk, and y ends
  // its chunk without an element, so its face has to come from the chunk after.
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3), ChunkBuilder().O("x").F(3, 2, 1),
                   ChunkBuilder().O("y"), ChunkBuilder().F(1, 1, 1)));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 3u);
  EXPECT_EQ(result.shapes[0].name, "");
  EXPECT_EQ(Vec(result.shapes[0].mesh.indices), Positions({0, 1, 2}));
  EXPECT_EQ(result.shapes[1].name, "x");
  EXPECT_EQ(Vec(result.shapes[1].mesh.indices), Positions({2, 1, 0}));
  EXPECT_EQ(result.shapes[2].name, "y");
  EXPECT_EQ(Vec(result.shapes[2].mesh.indices), Positions({0, 0, 0}));
}

TEST(MergeShapes, LinesOnlyShapeHasEmptyMeshArrays) {
  const ParseResult result = Merge(Chunks(ChunkBuilder().Vertices(2).O("wire").L({{1}, {2}})));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 1u);
  const Shape& shape = result.shapes[0];
  // Without faces the per-face arrays are empty too, rather than holding a default entry for a
  // missing face.
  EXPECT_TRUE(shape.mesh.indices.empty());
  EXPECT_TRUE(shape.mesh.num_face_vertices.empty());
  EXPECT_TRUE(shape.mesh.material_ids.empty());
  EXPECT_TRUE(shape.mesh.smoothing_group_ids.empty());
  EXPECT_EQ(Vec(shape.lines.indices), Positions({0, 1}));
  EXPECT_EQ(Vec(shape.lines.num_line_vertices), (std::vector<std::int32_t>{2}));
}

// ---------------------------------------------------------------------------------------
// Index resolution

TEST(MergeIndices, ResolvesAcrossChunks) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    // Compared with the first shape's corners in order; every case is built so that its faces fall
    // into a single shape.
    std::vector<VertexIndex> expected;  // the corners of all faces
  };
  std::vector<Case> cases;
  // The face comes before the chunk's own vertex, so -1 is stored as -1 with its flag. Adding the
  // 5 earlier vertices gives 4. The vertex defined after the face must not shift the result.
  cases.push_back({"-1 -2 -3 before any vertex of the chunk: the previous chunk's last three",
                   Chunks(ChunkBuilder().Vertices(5), ChunkBuilder().F(-1, -2, -3).Vertices(1)),
                   Positions({4, 3, 2})});
  // -3 is stored as 1 - 3 = -2 and resolves to -2 + 5 = 3, in the chunk before. -1 is stored as 0
  // and gives 5, the chunk's own vertex. The plain 1 gets no base and stays 0.
  cases.push_back({"-3 with 1 vertex in the chunk and 5 before it",
                   Chunks(ChunkBuilder().Vertices(5), ChunkBuilder().Vertices(1).F(-3, -1, 1)),
                   Positions({3, 5, 0})});
  // The base has to sum the vertices of both earlier chunks: -5 is stored as 1 - 5 = -4, and -4 +
  // 4 names vertex 0.
  cases.push_back({"relative through two chunks",
                   Chunks(ChunkBuilder().Vertices(2), ChunkBuilder().Vertices(2),
                          ChunkBuilder().Vertices(1).F(-5, -3, -1)),
                   Positions({0, 2, 4})});
  // An absolute index may point forward, so it can be checked only against the total of all
  // chunks, not against what came before the face.
  cases.push_back({"positive index to a vertex defined later, in a later chunk",
                   Chunks(ChunkBuilder().Vertices(5).F(1, 2, 10), ChunkBuilder().Vertices(5)),
                   Positions({0, 1, 9})});
  // Each kind has its own base: 3 vertices, 2 texcoords and 1 normal come before the second chunk.
  // Its first corner is stored as -1, 0, -1 and resolves to 2, 2, 0.
  cases.push_back(
      {"texcoords and normals, relative and absolute",
       Chunks(ChunkBuilder().Vertices(3).Vt(0, 0).Vt(1, 0).Vn(0, 0, 1),
              ChunkBuilder().Vt(1, 1).Vn(0, 1, 0).F({{-1, -1, -2}, {1, 1, 1}, {2, 3, -1}})),
       {{2, 2, 0}, {0, 0, 0}, {1, 2, 1}}});
  cases.push_back({"absent texcoord stays -1 with no texcoords at all",
                   Chunks(ChunkBuilder().Vertices(3).Vn(0, 0, 1).F(
                       {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}})),
                   {{0, -1, 0}, {1, -1, 0}, {2, -1, 0}}});
  cases.push_back({"last element of each kind",
                   Chunks(ChunkBuilder().Vertices(2).Vt(0, 0),
                          ChunkBuilder().Vertices(1).Vt(0, 0).Vn(1, 0, 0).F(
                              {{3, 2, 1}, {-1, -1, -1}, {1}})),
                   {{2, 1, 0}, {2, 1, 0}, {0, -1, -1}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseResult result = Merge(c.chunks);
    ExpectNoError(result);
    ASSERT_EQ(result.shapes.size(), 1u);
    EXPECT_EQ(Vec(result.shapes[0].mesh.indices), c.expected);
  }
}

TEST(MergeIndices, OutOfRangeFailsWithoutLine) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
  };
  std::vector<Case> cases;
  cases.push_back({"position 10 of 9", Chunks(ChunkBuilder().Vertices(9).F(1, 2, 10))});
  // There are 4 vertices in all, so the written 5 becomes index 4, equal to the total. Index 3
  // would be accepted, although it belongs to the second chunk.
  cases.push_back({"position at the total, across chunks",
                   Chunks(ChunkBuilder().Vertices(2).F(1, 2, 5), ChunkBuilder().Vertices(2))});
  // -4 with one vertex in the chunk is stored as -3, and adding the 2 earlier vertices gives -1,
  // just before the first one.
  cases.push_back({"relative position before the first vertex",
                   Chunks(ChunkBuilder().Vertices(2), ChunkBuilder().Vertices(1).F(-4, -1, -2))});
  cases.push_back({"texcoord without any texcoord",
                   Chunks(ChunkBuilder().Vertices(3).F({{1, 1}, {2, 2}, {3, 3}}))});
  cases.push_back({"texcoord at the total",
                   Chunks(ChunkBuilder().Vertices(3).Vt(0, 0),
                          ChunkBuilder().Vt(0, 0).F({{1, 3}, {2}, {3}}))});
  cases.push_back({"relative texcoord resolving to -1 is not absent",
                   Chunks(ChunkBuilder().Vertices(3).F({{1, -1}, {2}, {3}}))});
  cases.push_back({"normal at the total",
                   Chunks(ChunkBuilder().Vertices(3).Vn(0, 0, 1).F({{1, 0, 2}, {2}, {3}}))});
  // The normal is stored as -2 and resolves to -2 + 1 = -1. It is flagged as relative, so it must
  // fail rather than pass for an absent normal.
  cases.push_back({"relative normal before the first normal",
                   Chunks(ChunkBuilder().Vertices(3).Vn(0, 0, 1),
                          ChunkBuilder().F({{1, 0, -2}, {2}, {3}}))});
  // Lines and points are resolved by the same rules as faces, so the next cases put the bad index
  // there.
  cases.push_back({"line index at the total", Chunks(ChunkBuilder().Vertices(2).L({{1}, {3}}))});
  cases.push_back({"point index at the total, in the last shape",
                   Chunks(ChunkBuilder().Vertices(2).F(1, 2, 1).O("p").P({{1}, {3}}))});
  cases.push_back({"bad index in the second of two chunks of one shape",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3), ChunkBuilder().F(1, 2, 4))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two threads must give the same report as one, whichever of them meets the bad index.
    for (std::uint64_t thread_count : {1u, 2u}) {
      SCOPED_TRACE(thread_count);
      MergeOptions options;
      options.thread_count = thread_count;
      // The error has no text and no line number, because a chunk keeps no line for its indices.
      // The material errors tested below do have them.
      ExpectErrorResult(Merge(c.chunks, std::move(options)), kIndexOutOfBounds, "", 0);
    }
  }
}

// More elements of one kind than a 32-bit index can name must fail rather than wrap. The
// counters say so; the buffers stay small.
TEST(MergeIndices, ElementTotalsAbove32BitsFail) {
  // The largest total that is accepted, 2147483647. The highest index is then 2147483646, so every
  // index and the total itself fit a signed 32-bit number.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    std::uint64_t counts[2][3];  // chunk, then position, texcoord, normal
    bool fails;
  };
  // Each kind is counted by itself. Two chunks with kMax / 2 + 1 = 1073741824 texcoords each reach
  // 2147483648 and fail. In the last case 1 + (2^64 - 1) would wrap to 0 in 64 bits and look like
  // an empty input.
  const Case cases[] = {
      {"positions at the limit", {{kMax - 1, 0, 0}, {1, 0, 0}}, false},
      {"texcoords and normals at the limit", {{0, kMax, 5}, {0, 0, kMax - 5}}, false},
      {"positions one above", {{kMax, 0, 0}, {1, 0, 0}}, true},
      {"texcoords one above", {{0, kMax / 2 + 1, 0}, {0, kMax / 2 + 1, 0}}, true},
      {"normals one above in one chunk", {{0, 0, 0}, {0, 0, kMax + 1}}, true},
      {"a count near 2^64 does not wrap the sum", {{1, 0, 0}, {~std::uint64_t{0}, 0, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The chunks have counts but no faces, lines or points. The error must therefore come from the
    // totals themselves and not from an index that is out of range.
    std::vector<Chunk> chunks(2);
    for (std::size_t i = 0; i < 2; ++i) {
      chunks[i].position_count = c.counts[i][0];
      chunks[i].texcoord_count = c.counts[i][1];
      chunks[i].normal_count = c.counts[i][2];
    }
    const ParseResult result = Merge(chunks);
    if (c.fails) {
      ExpectErrorResult(result, kIndexOutOfBounds, "", 0);
    } else {
      ExpectNoError(result);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Materials

TEST(MergeMaterials, RunsFromUsemtlStatements) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<std::int32_t> expected;  // ids of the one shape's faces
  };
  std::vector<Case> cases;
  cases.push_back({"no usemtl: every face -1",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).F(1, 2, 3)), {-1, -1}});
  // Both statements apply from face 1 on. The run of a covers no face, so b with id 1 wins; the
  // face before them stays at -1.
  cases.push_back({"the last of several usemtl before one face counts",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).Usemtl("a").Usemtl("b").F(1, 2, 3)),
                   {-1, 1}});
  // The record's face index equals the number of faces in its chunk, so the run starts exactly at
  // the first face of the next chunk.
  cases.push_back({"usemtl at the end of a chunk applies in the next",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).Usemtl("c"),
                          ChunkBuilder().F(1, 2, 3).F(1, 2, 3)),
                   {-1, 2, 2}});
  // Both records fall on face 1 of the whole input, one from the end of a chunk and one from the
  // start of the next. The later in the input counts, as within one chunk.
  cases.push_back({"usemtl ending a chunk and another starting the next: the second counts",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("a").F(1, 2, 3).Usemtl("b"),
                          ChunkBuilder().Usemtl("c").F(1, 2, 3)),
                   {0, 2}});
  // The second and third chunks begin with faces that have no usemtl of their own and take the
  // last one of the chunk before: id 1, then id 0.
  cases.push_back({"runs across chunks and back",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("b").F(1, 2, 3),
                          ChunkBuilder().F(1, 2, 3).Usemtl("a").F(1, 2, 3),
                          ChunkBuilder().F(1, 2, 3).Usemtl("b").F(1, 2, 3)),
                   {1, 1, 0, 0, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeOptions options;
    // Built anew for each case because the merge options are moved into the context and the load
    // result with them.
    options.materials = Library({"a", "b", "c"});
    const ParseResult result = Merge(c.chunks, std::move(options));
    ExpectNoError(result);
    ASSERT_EQ(result.shapes.size(), 1u);
    EXPECT_EQ(Vec(result.shapes[0].mesh.material_ids), c.expected);
    ASSERT_EQ(result.materials.size(), 3u);
    EXPECT_EQ(result.materials[2].name, "c");
  }
}

// The statement for b comes before the shape s, yet holds on inside it. The ids of a shape
// therefore depend on its first face's place in the whole input, not on statements within the
// shape.
TEST(MergeMaterials, IdsFollowAShapeThatStartsInsideARun) {
  MergeOptions options;
  options.materials = Library({"a", "b"});
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().Vertices(3).Usemtl("b").F(1, 2, 3).O("s").F(1, 2, 3),
                   ChunkBuilder().F(1, 2, 3).Usemtl("a").F(1, 2, 3)),
            std::move(options));
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 2u);
  EXPECT_EQ(Vec(result.shapes[0].mesh.material_ids), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Vec(result.shapes[1].mesh.material_ids), (std::vector<std::int32_t>{1, 1, 0}));
}

TEST(MergeMaterials, IgnoredLibraryGivesNoIds) {
  MergeOptions options;
  // Without a library no ids are made at all. The array is empty instead of filled with -1, while
  // sizes and smoothing groups keep their entry per face.
  options.library = nullptr;
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3), ChunkBuilder().F(1, 2, 3)), options);
  ExpectNoError(result);
  ASSERT_EQ(result.shapes.size(), 1u);
  EXPECT_TRUE(result.shapes[0].mesh.material_ids.empty());
  EXPECT_EQ(result.shapes[0].mesh.num_face_vertices.size, 2u);
  EXPECT_EQ(result.shapes[0].mesh.smoothing_group_ids.size, 2u);
}

// With an optional library a failed load is not an error. Names get ids in the order of their
// first use: zeta 0, alpha 1, zeta again 0, beta 2. The ids still tell faces apart, but there is
// no material behind them, so the result's materials stay empty.
TEST(MergeMaterials, OptionalPolicyNumbersNamesByFirstAppearance) {
  MergeOptions options;
  options.library = &kOptional;
  options.materials = FailedLoad(make_error_code(ErrorCode::MaterialFileNotFound));
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().Vertices(3).Usemtl("zeta").F(1, 2, 3).Usemtl("alpha"),
                   ChunkBuilder().F(1, 2, 3).Usemtl("zeta").F(1, 2, 3).Usemtl("beta").F(1, 2, 3)),
            std::move(options));
  ExpectNoError(result);
  EXPECT_TRUE(result.materials.empty());
  ASSERT_EQ(result.shapes.size(), 1u);
  EXPECT_EQ(Vec(result.shapes[0].mesh.material_ids), (std::vector<std::int32_t>{0, 1, 0, 2}));
}

TEST(MergeMaterials, FailedLoadFailsUnlessOptional) {
  struct Case {
    // The text is printed by SCOPED_TRACE when a case fails.
    const char* what;
    const MaterialLibrary* library;
    std::error_code load_error;
  };
  const Case cases[] = {
      {"mandatory, parse error", &kMandatory, make_error_code(ErrorCode::MaterialFileParseError)},
      {"no policy, not found", &kNoPolicy, make_error_code(ErrorCode::MaterialFileNotFound)},
      {"mandatory, stream error keeps its category", &kMandatory,
       std::make_error_code(std::io_errc::stream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeOptions options;
    options.library = c.library;
    options.materials = FailedLoad(c.load_error);
    // The load's line text and number are not carried over.
    ExpectErrorResult(Merge(Chunks(ChunkBuilder().Vertices(3).Usemtl("a").F(1, 2, 3)),
                            std::move(options)),
                      c.load_error, "", 0);
  }
}

TEST(MergeMaterials, MissingNameFailsWithItsLine) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    // The statement as written, from the record's stored text, so the caller can show it without
    // going back to the input.
    std::string line;
    std::uint64_t line_num;
  };
  std::vector<Case> cases;
  // Lines: 3 vertices, usemtl a, f, usemtl nope (line 6).
  cases.push_back({"after the last face",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("a").F(1, 2, 3).Usemtl("nope")),
                   "usemtl nope", 6});
  // Chunk 0 has 4 lines, so the second usemtl of chunk 1 (its line 3) is line 7.
  cases.push_back({"line number counted over the whole input",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3),
                          ChunkBuilder().Usemtl("a").F(1, 2, 3).Usemtl("B").Usemtl("C")),
                   "usemtl B", 7});
  // The name is looked up exactly as stored. There is no face in this input, so a statement whose
  // material is used by nothing still fails.
  cases.push_back({"case-sensitive", Chunks(ChunkBuilder().Usemtl("A")), "usemtl A", 1});
  cases.push_back({"trailing blank is part of the name", Chunks(ChunkBuilder().Usemtl("a ")),
                   "usemtl a ", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeOptions options;
    options.materials = Library({"a", "b"});
    ExpectErrorResult(Merge(c.chunks, std::move(options)), kMaterialNotFound, c.line, c.line_num);
  }
}

TEST(MergeMaterials, UsemtlWithoutLoadFailsUnlessIgnored) {
  const std::vector<Chunk> chunks = Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).Usemtl("m"));
  ExpectErrorResult(Merge(chunks), kMaterialNotFound, "usemtl m", 5);
  MergeOptions ignored;
  ignored.library = nullptr;
  ExpectNoError(Merge(chunks, ignored));
}

TEST(MergeMaterials, UnknownNamesAsNoneGiveMinusOne) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    // False leaves the load out altogether, which the option must accept in the same way as a
    // library that lacks the name.
    bool loaded;  // a library defining "a" and "b" was loaded
    std::vector<std::int32_t> ids;
  };
  std::vector<Case> cases;
  // An unknown name ends the run before it. Its faces get -1 and do not keep the 0 of a, and b
  // starts a normal run after them.
  cases.push_back({"unknown between known ones",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("a").F(1, 2, 3).Usemtl("nope").F(1, 2, 3)
                              .F(1, 2, 3).Usemtl("b").F(1, 2, 3)),
                   true, {0, -1, -1, 1}});
  cases.push_back({"unknown in a later chunk, then known again",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("b").F(1, 2, 3),
                          ChunkBuilder().Usemtl("B").F(1, 2, 3).Usemtl("a").F(1, 2, 3)),
                   true, {1, -1, 0}});
  // The unknown name stands before the first face and is replaced before it covers one. The next
  // case swaps the two, and there the unknown one wins.
  cases.push_back({"unknown then known before the same face: the last counts",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("x").Usemtl("a").F(1, 2, 3)), true,
                   {0}});
  cases.push_back({"known then unknown before the same face",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("a").Usemtl("x").F(1, 2, 3)), true,
                   {-1}});
  cases.push_back({"no library was loaded",
                   Chunks(ChunkBuilder().Vertices(3).Usemtl("m").F(1, 2, 3).F(1, 2, 3)), false,
                   {-1, -1}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergeOptions options;
    if (c.loaded) options.materials = Library({"a", "b"});
    options.unknown_materials_as_none = true;
    const ParseResult result = Merge(c.chunks, std::move(options));
    ExpectNoError(result);
    ASSERT_EQ(result.shapes.size(), 1u);
    EXPECT_EQ(Vec(result.shapes[0].mesh.material_ids), c.ids);
    // The loaded materials are returned whole, whatever the faces use; unknown names add nothing
    // to them.
    EXPECT_EQ(result.materials.size(), c.loaded ? 2u : 0u);
  }
  // A library that failed to load is still an error under a mandatory policy.
  MergeOptions failed;
  // The option forgives names that are missing from a library, not a library that is missing. The
  // load error comes before any lookup.
  failed.materials = FailedLoad(make_error_code(ErrorCode::MaterialFileNotFound));
  failed.unknown_materials_as_none = true;
  ExpectErrorResult(Merge(Chunks(ChunkBuilder().Vertices(3).Usemtl("a").F(1, 2, 3)),
                          std::move(failed)),
                    make_error_code(ErrorCode::MaterialFileNotFound), "", 0);
}

TEST(MergeMaterials, ExceptionOfTheLoadPropagates) {
  // The context is made without materials so that the test can put in a future of its own.
  auto context = MakeContext({});
  std::promise<ParseMaterialsResult> load;
  context->material_future = load.get_future();
  load.set_exception(std::make_exception_ptr(std::runtime_error("permission denied")));
  // The input has no usemtl, and the exception must come out all the same. The merge therefore has
  // to collect the load even when no face asks for a material.
  const std::vector<Chunk> chunks = Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3));
  EXPECT_THROW(MergeChunks(chunks, context), std::runtime_error);
}

TEST(MergeMaterials, WaitsForALoadStillRunning) {
  auto context = MakeContext({});
  // The load runs on another thread and may not be done when the merge starts. The id and the
  // material can only be right if the merge waits on the future for them.
  context->material_future = std::async(std::launch::async, [] { return Library({"late"}); });
  const ParseResult result =
      MergeChunks(Chunks(ChunkBuilder().Vertices(3).Usemtl("late").F(1, 2, 3)), context);
  ExpectNoError(result);
  ASSERT_EQ(result.materials.size(), 1u);
  EXPECT_EQ(result.materials[0].name, "late");
  EXPECT_EQ(Vec(result.shapes[0].mesh.material_ids), (std::vector<std::int32_t>{0}));
}

// ---------------------------------------------------------------------------------------
// Smoothing groups

TEST(MergeSmoothing, RunsFromSStatements) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<std::uint32_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no s: group 0", Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).F(1, 2, 3)),
                   {0, 0}});
  // The group set before the first face covers faces 0 and 1, and s off, stored as 0, covers face
  // 2.
  cases.push_back({"s 2 before the first face, s off later",
                   Chunks(ChunkBuilder().Vertices(3).S(2).F(1, 2, 3).F(1, 2, 3).S(0).F(1, 2, 3)),
                   {2, 2, 0}});
  // The second statement takes effect on the same face as the first and replaces it. Its value
  // needs all 32 bits unsigned.
  cases.push_back({"the last of several s before a face counts",
                   Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).S(1).S(4000000000u).F(1, 2, 3)),
                   {0, 4000000000u}});
  // Group 6 covers no face because 7 starts at the same one. Group 7 then runs on into the third
  // chunk, and 8, after the last face, has no effect.
  cases.push_back({"runs cross chunks; an s ending a chunk is overridden by one starting the next",
                   Chunks(ChunkBuilder().Vertices(3).S(5).F(1, 2, 3).S(6),
                          ChunkBuilder().S(7).F(1, 2, 3).F(1, 2, 3),
                          ChunkBuilder().F(1, 2, 3).S(8)),
                   {5, 7, 7, 7}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseResult result = Merge(c.chunks);
    ExpectNoError(result);
    ASSERT_EQ(result.shapes.size(), 1u);
    EXPECT_EQ(Vec(result.shapes[0].mesh.smoothing_group_ids), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// Attributes

TEST(MergeAttributes, ConcatenatedInInputOrder) {
  // The chunks differ in what they hold, so each array is joined with its own offsets: the second
  // chunk has a normal but no vertex, and the first has no normal.
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().V(1, 2, 3).Vt(0.5f, 0.25f), ChunkBuilder().Vn(0, 0, 1),
                   ChunkBuilder().V(4, 5, 6).Vt(1, 0).Vn(1, 0, 0)));
  ExpectNoError(result);
  EXPECT_EQ(Vec(result.attributes.positions), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Vec(result.attributes.texcoords), (std::vector<float>{0.5f, 0.25f, 1, 0}));
  EXPECT_EQ(Vec(result.attributes.normals), (std::vector<float>{0, 0, 1, 1, 0, 0}));
  EXPECT_TRUE(result.attributes.colors.empty());
  EXPECT_TRUE(result.shapes.empty());
}

TEST(MergeAttributes, ColoursInOneChunkOnlyMakeTheOthersWhite) {
  // The builder itself whitens the plain vertex that shares a chunk with the coloured one. The
  // vertices of the first and last chunks have no colour buffer, so the merge must write their
  // white.
  const ParseResult result =
      Merge(Chunks(ChunkBuilder().V(1, 1, 1),
                   ChunkBuilder().V(2, 2, 2).VColor(3, 3, 3, 0.1f, 0.2f, 0.3f),
                   ChunkBuilder().Vn(0, 0, 1), ChunkBuilder().V(4, 4, 4)));
  ExpectNoError(result);
  // One colour float per position float. The chunk that holds just a normal must not add any.
  EXPECT_EQ(result.attributes.colors.size, result.attributes.positions.size);
  EXPECT_EQ(Vec(result.attributes.colors),
            (std::vector<float>{1, 1, 1, 1, 1, 1, 0.1f, 0.2f, 0.3f, 1, 1, 1}));
}

TEST(MergeAttributes, ColourBufferOfTheWrongSizeIsAnInternalError) {
  std::vector<Chunk> chunks = Chunks(ChunkBuilder().VColor(1, 1, 1, 0, 0, 0).V(2, 2, 2));
  // Leaves 5 colour floats for 2 vertices, where 6 are needed. Copying such a buffer would shift
  // the colours after it, so the merge must refuse it.
  chunks[0].colors.RemoveLast();
  ExpectErrorResult(Merge(chunks), make_error_code(ErrorCode::InternalError), "", 0);
}

// ---------------------------------------------------------------------------------------
// Thread count

// Three chunks with a shape crossing them, relative indices, materials, smoothing groups
// and colours; the first chunk has enough faces and vertices for its tasks to be split.
std::vector<Chunk> LargeInput() {
  ChunkBuilder first;
  constexpr int kVertices = 600000;  // 1.8 million floats: split copies and colour fill
  // Material and group are set before the shape statement, so the large shape begins inside both
  // runs.
  first.Vertices(kVertices).Usemtl("b").S(3).O("big");
  for (int i = 0; i < 300000; ++i) {  // 900,000 corners and 300,000 faces
    // The step of 7 spreads the corners over the vertices. k stays below 599997, so k + 3 is at
    // most 599999 and -3 - k at least -599999, both within the 600000 vertices.
    const int k = (i * 7) % (kVertices - 3);
    if (i % 2 == 0) {
      // Even faces use absolute numbers and odd ones relative, so a task that covers many corners
      // meets both kinds side by side.
      first.F(k + 1, k + 2, k + 3);
    } else {
      first.F(-1 - k, -2 - k, -3 - k);
    }
    // Runs after face 150000 was added, so that face still has material b and group 3, and the
    // change begins with face 150001.
    if (i == 150000) first.Usemtl("a").S(0);
  }
  ChunkBuilder second;
  // Its vertex is number 600001 in the text and the only coloured one, which makes the first
  // chunk's 600000 vertices need white. The first face still belongs to big; the face after the
  // shape statement opens tail.
  second.VColor(9, 9, 9, 0.5f, 0.5f, 0.5f).F(-1, -2, -3).L({{1}, {-1}}).O("tail").F(1, 2, 3);
  ChunkBuilder third;
  // The first face and the point come before the new material and group. Tail thus has faces from
  // two chunks and a change of both runs before its last face.
  third.Vertices(2).F(-1, -2, -3).P({{kVertices + 3}}).Usemtl("b").S(9).F(3, 2, 1);
  return Chunks(first, second, third);
}

TEST(MergeThreads, SameResultForAnyThreadCount) {
  const std::vector<Chunk> chunks = LargeInput();
  MergeOptions serial_options;
  serial_options.materials = Library({"a", "b"});
  // The serial result serves as the reference for the other thread counts. The checks that follow
  // pin it down first, since a comparison alone would accept a fault common to both.
  const ParseResult serial = Merge(chunks, std::move(serial_options));
  ExpectNoError(serial);
  ASSERT_EQ(serial.shapes.size(), 2u);
  EXPECT_EQ(serial.shapes[0].name, "big");
  EXPECT_EQ(serial.shapes[0].mesh.num_face_vertices.size, 300001u);
  // These two lines look at either side of the change: face 150000 is the last with b, id 1, and
  // face 150001 the first with a, id 0.
  EXPECT_EQ(serial.shapes[0].mesh.material_ids[150000], 1);
  EXPECT_EQ(serial.shapes[0].mesh.material_ids[150001], 0);
  EXPECT_EQ(serial.shapes[0].mesh.smoothing_group_ids[0], 3u);
  EXPECT_EQ(serial.shapes[0].mesh.smoothing_group_ids[150001], 0u);
  // The face of the second chunk names the coloured vertex and the first chunk's last two.
  EXPECT_EQ(serial.shapes[0].mesh.indices[900000], (VertexIndex{600000, -1, -1}));
  EXPECT_EQ(serial.shapes[0].mesh.indices[900002], (VertexIndex{599998, -1, -1}));
  EXPECT_EQ(serial.attributes.colors.size, serial.attributes.positions.size);
  EXPECT_EQ(serial.attributes.colors[0], 1.0f);
  // Float 1800000 is the first colour float of vertex 600000, the coloured vertex of the second
  // chunk. It directly follows the white written for the first chunk.
  EXPECT_EQ(serial.attributes.colors[3 * 600000], 0.5f);
  EXPECT_EQ(Vec(serial.shapes[1].mesh.smoothing_group_ids), (std::vector<std::uint32_t>{0, 0, 9}));
  EXPECT_EQ(Vec(serial.shapes[1].mesh.material_ids), (std::vector<std::int32_t>{0, 0, 1}));
  // The point is written as 600003, the last of 600000 + 1 + 2 vertices, and so has the index
  // 600002.
  EXPECT_EQ(Vec(serial.shapes[1].points.indices), Positions({600002}));

  for (std::uint64_t thread_count : {2u, 8u}) {
    SCOPED_TRACE(thread_count);
    MergeOptions options;
    options.thread_count = thread_count;
    options.materials = Library({"a", "b"});
    ExpectSameResult(Merge(chunks, std::move(options)), serial);
  }
}

TEST(MergeThreads, FailingTaskInALargeInput) {
  std::vector<Chunk> chunks = LargeInput();
  // The bad corner is the last of the whole input, after roughly 900,000 good ones. Tasks that
  // have already succeeded must not keep their output from being dropped.
  chunks.push_back(ChunkBuilder().F(1, 2, 600004).Build());  // one past the last vertex
  for (std::uint64_t thread_count : {1u, 2u, 8u}) {
    SCOPED_TRACE(thread_count);
    MergeOptions options;
    options.thread_count = thread_count;
    options.materials = Library({"a", "b"});
    ExpectErrorResult(Merge(chunks, std::move(options)), kIndexOutOfBounds, "", 0);
  }
}

// ---------------------------------------------------------------------------------------
// A single chunk's buffers taken over

// The merge that takes the buffers of a single chunk gives what the copying merge gives,
// on every thread count, and takes exactly the arrays a shape spans whole.
TEST(MergeTakingBuffers, SameResultAsTheCopyingMerge) {
  struct Case {
    const char* name;
    // A function and not a chunk, because taking the buffers uses the input up. Each merge gets
    // its own fresh but equal input.
    ChunkBuilder (*make)();
    bool faces_stay;  // two shapes split the faces: they are copied, the buffer stays
  };
  const Case cases[] = {
      {"one shape, relative and absolute",
       [] {
         // The chained calls return a reference to the temporary builder. The move builds the
         // returned object from it before the temporary ends with the statement.
         return std::move(ChunkBuilder()
                              .Vertices(4)
                              .Vt(0, 1)
                              .Vn(0, 0, 1)
                              .O("a")
                              .F({{1, 1, 1}, {-1, -1, -1}, {-2, 1, 0}})
                              .F({{1}, {2}, {3}, {4}})
                              .L({{1, 1}, {-1}})
                              .P({{2}, {-3}}));
       },
       false},
      {"colours",
       [] {
         return std::move(
             ChunkBuilder().V(1, 2, 3).VColor(4, 5, 6, 0.5f, 0.25f, 0).V(7, 8, 9).F(1, 2, 3));
       },
       false},
      {"unnamed shape before a named one",
       [] { return std::move(ChunkBuilder().Vertices(3).F(1, 2, 3).O("b").F(3, 2, 1)); }, true},
      {"materials and smoothing",
       [] {
         return std::move(
             ChunkBuilder().Vertices(3).S(2).Usemtl("m").F(1, 2, 3).S(0).F(-1, -2, -3));
       },
       false},
      {"no faces", [] { return std::move(ChunkBuilder().Vertices(2).L({{1}, {2}}).P({{1}})); },
       false},
      {"nothing", [] { return std::move(ChunkBuilder().Comment()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copying merge gives the reference, which is computed once per case and compared with one
    // and four threads.
    MergeOptions copy_options;
    copy_options.materials = Library({"m"});
    const ParseResult copied = Merge(Chunks(c.make()), std::move(copy_options));
    ExpectNoError(copied);
    for (std::uint64_t thread_count : {1u, 4u}) {
      SCOPED_TRACE(thread_count);
      // Kept in a named variable because the test looks at the chunk afterwards, to see which
      // buffers were taken.
      std::vector<Chunk> chunks = Chunks(c.make());
      MergeOptions options;
      options.thread_count = thread_count;
      options.materials = Library({"m"});
      const ParseResult taken = MergeChunksTakingBuffers(chunks, MakeContext(std::move(options)));
      ExpectSameResult(taken, copied);
      // Positions belong to the whole result and not to a shape, so with a single chunk they can
      // be handed over in every case. For the empty input the buffer had nothing in it anyway.
      EXPECT_EQ(chunks[0].positions.empty(), true);
      // An emptied buffer means that the shape took it whole. Where two shapes share the faces,
      // each needs an array of its own, so both are copied and the chunk keeps its corners.
      EXPECT_EQ(!chunks[0].face_indices.empty(), c.faces_stay);
    }
  }
}

// Indices resolved in place are still checked: a position past the last vertex, a
// relative one before the first, a texcoord or normal that names nothing.
TEST(MergeTakingBuffers, IndicesOutOfBoundsStillFail) {
  // The cases resolve to position 3 of 3, to position 3 - 4 = -1, to texcoord 1 of 1 and to normal
  // 1 - 2 = -1.
  ChunkBuilder (*const faces[])() = {
      [] { return std::move(ChunkBuilder().Vertices(3).F({{1}, {2}, {4}})); },
      [] { return std::move(ChunkBuilder().Vertices(3).F({{1}, {2}, {-4}})); },
      [] { return std::move(ChunkBuilder().Vertices(3).Vt(0, 0).F({{1, 2}, {2}, {3}})); },
      [] { return std::move(ChunkBuilder().Vertices(3).Vn(0, 0, 1).F({{1, 0, -2}, {2}, {3}})); },
  };
  for (auto make : faces) {
    std::vector<Chunk> chunks = Chunks(make());
    ExpectErrorResult(MergeChunksTakingBuffers(chunks, MakeContext({})), kIndexOutOfBounds, "", 0);
  }
}

// With several chunks the buffers of a first one that keeps its room grow into the arrays
// that begin with them whole and the other chunks are copied after them: the result is the
// copying merge's, on every thread count. A buffer stays in the chunk where a shape splits
// it, where the array does not begin with it (colours or texture coordinates only later),
// or where a later chunk continues in its room; all stay where the chunk does not keep it.
TEST(MergeTakingBuffers, FirstOfSeveralChunksGrowsIntoTheResult) {
  struct Case {
    const char* name;
    std::vector<Chunk> (*make)();
    // These three say which buffers of the first chunk should still hold data after the merge when
    // that chunk keeps its room. The check also asks whether the buffer held data at the start.
    bool positions_stay;
    bool texcoords_stay;
    bool faces_stay;
  };
  const Case cases[] = {
      {"one shape over three chunks",
       [] {
         // The first chunk has relative and absolute corners and every kind of element, so each of
         // its arrays grows by what the second and fourth chunks add.
         return Chunks(ChunkBuilder().Vertices(4).Vt(0, 1).Vn(0, 0, 1)
                           .F({{1, 1, 1}, {-1, -1, -1}, {-2, 1, 0}}).L({{1, 1}, {-1}}).P({{2}}),
                       ChunkBuilder().Vertices(2).Vt(1, 0).F({{-1, -1}, {1, 2}, {6, 1}})
                           .L({{-2}, {5}}).P({{-1}, {1}}),
                       ChunkBuilder().Comment(), ChunkBuilder().Vertices(1).F(7, -2, 1));
       },
       false, false, false},
      {"a shape statement inside the first chunk",
       [] {
         // The shape statement splits the first chunk's corners in two. Neither shape's array is
         // that buffer as a whole, so the corners are copied while the positions still grow in
         // place.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).O("b").F(3, 2, 1),
                       ChunkBuilder().Vertices(1).F(-1, 1, 2));
       },
       false, false, true},
      {"the second shape starts with the second chunk",
       [] {
         // Here the first shape ends exactly with the chunk. Its corner array is the whole buffer
         // with nothing to add, so it can be taken over.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).F(-1, -2, -3),
                       ChunkBuilder().O("b").Vertices(1).F(-1, 1, 2));
       },
       false, false, false},
      {"colours in the first chunk only",
       [] {
         // The first chunk's colours are extended with white for the two later vertices, which
         // have no colour buffer to copy from.
         return Chunks(ChunkBuilder().VColor(1, 2, 3, 0.5f, 0, 1).V(4, 5, 6).F(1, 2, 1),
                       ChunkBuilder().Vertices(2).F(-1, -2, 1));
       },
       false, false, false},
      {"colours and texture coordinates in a later chunk only",
       [] {
         // The result has colours and texcoords, but the first chunk has neither. Its vertices
         // need white in front of the later colour, and the later texcoords start their array at
         // zero.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3),
                       ChunkBuilder().VColor(1, 2, 3, 0.5f, 0, 1).Vt(0, 1).F({{-1, -1}, {1}, {2}}));
       },
       false, true, false},
      {"no faces in the first chunk",
       [] {
         // With no corners in the first chunk there is nothing to grow, and the shape's faces come
         // from the second chunk alone.
         return Chunks(ChunkBuilder().Vertices(3).L({{1}, {2}}),
                       ChunkBuilder().F(1, 2, 3).P({{-1}}));
       },
       false, true, true},
      {"a later chunk continues in the first one's room",
       [] {
         std::vector<Chunk> chunks = Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3),
                                            ChunkBuilder().Vertices(2).F(-1, -2, 1));
         Chunk third;
         // The third chunk goes on writing behind the first one's data in the same memory. Growing
         // the first chunk's arrays there would overwrite the third's elements before they are
         // copied, so nothing may be taken.
         ContinueBuffers(chunks[0], third);
         chunks.push_back(ChunkBuilder(std::move(third)).Vertices(1).F(-1, 2, 4).Build());
         return chunks;
       },
       true, true, true},
      {"faces above 255 corners",
       [] {
         // Both chunks have a face whose byte count is 0 and whose real size, 300 or 256, stands
         // in wide_faces. The second chunk's wide faces must be shifted by the two faces before
         // them.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).WideF(300),
                       ChunkBuilder().Vertices(3).WideF(256).F(1, 2, 3));
       },
       false, true, false},
      {"large chunks", LargeInput, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeOptions copy_options;
    copy_options.materials = Library({"a", "b"});
    // Kept unchanged for the checks below, which need to know whether a buffer held anything
    // before the merge.
    const std::vector<Chunk> original = c.make();
    const ParseResult copied = Merge(original, std::move(copy_options));
    ExpectNoError(copied);
    {
      SCOPED_TRACE("a first chunk that lends its room");
      std::vector<Chunk> chunks = c.make();
      MergeOptions options;
      options.materials = Library({"a", "b"});
      ExpectSameResult(MergeChunksTakingBuffers(chunks, MakeContext(std::move(options))), copied);
      // keeps_room is left as the builder made it. The merge must then copy, so the result is the
      // same but the first chunk still has its positions.
      EXPECT_FALSE(chunks[0].positions.empty());
    }
    for (std::uint64_t thread_count : {1u, 4u}) {
      SCOPED_TRACE(thread_count);
      std::vector<Chunk> chunks = c.make();
      // Allows the merge to grow this chunk's buffers into the result. It is set by hand because
      // the builder does not set it.
      chunks[0].keeps_room = true;
      MergeOptions options;
      options.thread_count = thread_count;
      options.materials = Library({"a", "b"});
      const ParseResult taken = MergeChunksTakingBuffers(chunks, MakeContext(std::move(options)));
      ExpectSameResult(taken, copied);
      EXPECT_EQ(!chunks[0].positions.empty(), c.positions_stay);
      // A buffer that was empty from the start looks the same as one that was taken. The flag
      // therefore counts only if the original had something in it.
      EXPECT_EQ(!chunks[0].texcoords.empty(), c.texcoords_stay && !original[0].texcoords.empty());
      EXPECT_EQ(!chunks[0].face_indices.empty(), c.faces_stay && !original[0].face_indices.empty());
    }
  }
}

// An index that names nothing fails the merge whichever chunk holds it, and the report
// names that chunk: the first chunk's indices, resolved in place, are still as parsed.
TEST(MergeTakingBuffers, FailingIndexIsFoundInItsChunk) {
  struct Case {
    const char* name;
    std::vector<Chunk> (*make)();
    // Zero-based place of the chunk that holds the bad index, as the report should give it.
    std::uint64_t chunk;
  };
  const Case cases[] = {
      {"in the first chunk",
       [] {
         // There are 3 + 2 vertices, so the written 6 is index 5 and one past the end. The face
         // before it is good, so part of the buffer may already have been resolved when the
         // failure is met.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3).F(1, 2, 6),
                       ChunkBuilder().Vertices(2).F(-1, -2, 1));
       },
       0},
      {"relative, before the first vertex",
       [] {
         // The last corner is stored as 3 - 4 = -1 with its flag and a base of 0. Adding the base
         // a second time would change nothing here, but the flag must still be there to tell it
         // from an absent component.
         return Chunks(ChunkBuilder().Vertices(3).F(-1, -2, -4),
                       ChunkBuilder().Vertices(2).F(-1, -2, 1));
       },
       0},
      {"in a later chunk",
       [] {
         // Index 5 again, this time in the chunk that is copied behind the first. The first chunk
         // is good and must not be blamed.
         return Chunks(ChunkBuilder().Vertices(3).F(1, 2, 3),
                       ChunkBuilder().Vertices(2).F(-1, -2, 6));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t thread_count : {1u, 4u}) {
      SCOPED_TRACE(thread_count);
      std::vector<Chunk> chunks = c.make();
      // Makes the in-place path the one under test, since otherwise the merge would copy out of
      // this chunk and leave its indices alone.
      chunks[0].keeps_room = true;
      ParseReport report;
      MergeOptions options;
      options.thread_count = thread_count;
      std::shared_ptr<SharedContext> context = MakeContext(std::move(options));
      // The context holds a plain pointer, so the report is declared in this scope, where it
      // outlives the merge call.
      context->report = &report;
      ExpectErrorResult(MergeChunksTakingBuffers(chunks, context), kIndexOutOfBounds, "", 0);
      // One entry for the one bad face, with one thread or four. The assertion also guards the
      // access to the first entry below.
      ASSERT_EQ(report.index_problems.size(), 1u);
      EXPECT_EQ(report.index_problems[0].chunk, c.chunk);
    }
  }
}

}  // namespace
}  // namespace detail
}  // namespace korvex
