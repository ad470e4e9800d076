// ParseLine: statement recognition, what each statement appends to the chunk, and the
// codes of rejected lines. Chunks are compared through a textual dump of their content.
#include "obj/statement_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/index_check.h"
#include "base/shared_context.h"
#include "korvex/material_library.h"
#include "mtl/material_loader.h"
#include "obj/chunk.h"

namespace korvex::detail {
namespace {

// Joins a buffer's elements with single blanks, so the expected strings in the tables can be
// written as plain number lists; an empty buffer gives an empty string.
template <class T>
std::string Join(const ChunkBuffer<T>& buffer) {
  std::ostringstream out;
  for (std::uint64_t i = 0; i < buffer.size; ++i) {
    if (i != 0) out << ' ';
    // The unary plus promotes byte elements to int. Without it a std::uint8_t count of 3 would be
    // streamed as the character with code 3 instead of the digit "3".
    out << +buffer.data[i];
  }
  return out.str();
}

// Prints triples as stored: zero-based, with -1 for a component the statement left out. A relative
// index may also be stored as -1, and the flag suffix is what tells the two apart: "-1/-1/-1!1"
// has a relative position one before the chunk's first, but no texcoord and no normal.
std::string JoinIndices(const ChunkBuffer<VertexIndex>& indices,
                        const ChunkBuffer<std::uint8_t>& flags) {
  std::ostringstream out;
  for (std::uint64_t i = 0; i < indices.size; ++i) {
    const VertexIndex& v = indices.data[i];
    if (i != 0) out << ' ';
    out << v.position_index << '/' << v.texcoord_index << '/' << v.normal_index;
    // The size test keeps a flag buffer shorter than the index buffer from being read past its
    // end; ExpectConsistent is where unequal sizes are reported.
    if (i < flags.size && flags.data[i] != 0) out << '!' << +flags.data[i];
  }
  return out.str();
}

// Everything a chunk holds, one "name: values" section per non-empty part, in a fixed
// order. Flags are shown as "!bits" behind a triple when non-zero.
std::string Dump(const Chunk& chunk) {
  // Element counts, wide_faces, index_range and error do not appear in the dump, so equal dumps
  // say nothing about them; tests that depend on them check them separately.
  std::vector<std::string> parts;
  auto add = [&parts](const char* name, const std::string& values) {
    parts.push_back(std::string(name) + ": " + values);
  };
  // Empty parts add no section, so a chunk that stored nothing dumps as "", which is what the
  // blank and comment lines in the tables expect.
  if (!chunk.positions.empty()) add("v", Join(chunk.positions));
  if (!chunk.colors.empty()) add("c", Join(chunk.colors));
  if (!chunk.texcoords.empty()) add("vt", Join(chunk.texcoords));
  if (!chunk.normals.empty()) add("vn", Join(chunk.normals));
  if (!chunk.num_face_vertices.empty()) {
    // The corner counts come first because the triples are one flat list: "3 4 | ..." means the
    // first three triples form face 0 and the next four form face 1.
    add("f", Join(chunk.num_face_vertices) + " | " +
                 JoinIndices(chunk.face_indices, chunk.face_index_flags));
  }
  if (!chunk.num_line_vertices.empty()) {
    add("l", Join(chunk.num_line_vertices) + " | " +
                 JoinIndices(chunk.line_indices, chunk.line_index_flags));
  }
  if (!chunk.point_indices.empty()) {
    add("p", JoinIndices(chunk.point_indices, chunk.point_index_flags));
  }
  for (const ShapeRecord& r : chunk.shape_records) {
    std::ostringstream out;
    // The offsets tell how much the chunk held when the name was read. In "@3,1,2,1,1" a triangle
    // gave 3 face indices and 1 face, a two-vertex line gave 2 line indices and 1 polyline, and
    // there was 1 point.
    out << '\'' << r.name << "' @" << r.face_index_offset << ',' << r.face_offset << ','
        << r.line_index_offset << ',' << r.polyline_offset << ',' << r.point_index_offset;
    add("o", out.str());
  }
  for (const SmoothingRecord& r : chunk.smoothing_records) {
    add("s", std::to_string(r.group_id) + " @" + std::to_string(r.face_offset));
  }
  for (const MaterialRecord& r : chunk.material_records) {
    // Name and line are both quoted so that leading and trailing blanks show up in a comparison,
    // as in 'my red \t'.
    add("u", '\'' + r.name + "' @" + std::to_string(r.face_offset) + " line " +
                 std::to_string(r.line_num) + " '" + r.line + '\'');
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// The invariants a chunk keeps after every accepted statement.
void ExpectConsistent(const Chunk& chunk) {
  // The buffers are flat: three floats per position, two per texcoord because a third component is
  // dropped, three per normal. A count that moves without its buffer, or the reverse, fails here.
  EXPECT_EQ(chunk.positions.size, 3 * chunk.position_count);
  EXPECT_EQ(chunk.texcoords.size, 2 * chunk.texcoord_count);
  EXPECT_EQ(chunk.normals.size, 3 * chunk.normal_count);
  // Colours are all or nothing. Either no vertex has had one and the buffer is empty, or every
  // position has three values, with white (1 1 1) filled in for vertices that gave none.
  EXPECT_TRUE(chunk.colors.size == 0 || chunk.colors.size == chunk.positions.size);
  EXPECT_EQ(chunk.color_count != 0, !chunk.colors.empty());
  EXPECT_EQ(chunk.face_count, chunk.num_face_vertices.size);
  // The per-face counts must add up to the number of stored triples, since they are what splits
  // the flat list into faces. A face stored with a count of 0 and an entry in wide_faces would not
  // satisfy this sum, so this helper does not suit chunks that hold one.
  std::uint64_t corners = 0;
  for (std::uint64_t i = 0; i < chunk.num_face_vertices.size; ++i) {
    corners += chunk.num_face_vertices.data[i];
  }
  EXPECT_EQ(corners, chunk.face_indices.size);
  EXPECT_EQ(chunk.face_index_flags.size, chunk.face_indices.size);
  EXPECT_EQ(chunk.polyline_count, chunk.num_line_vertices.size);
  std::uint64_t line_vertices = 0;
  for (std::uint64_t i = 0; i < chunk.num_line_vertices.size; ++i) {
    line_vertices += static_cast<std::uint64_t>(chunk.num_line_vertices.data[i]);
  }
  EXPECT_EQ(line_vertices, chunk.line_indices.size);
  EXPECT_EQ(chunk.line_index_flags.size, chunk.line_indices.size);
  EXPECT_EQ(chunk.point_index_flags.size, chunk.point_indices.size);
}

// Fixture shared by the line tests. GoogleTest builds a new one for each test, but within a test
// chunk_ and context_ keep what earlier lines left in them. Table loops therefore replace chunk_
// for each row, while the mtllib tests rely on context_ remembering the library name from one line
// to the next.
class StatementParserTest : public ::testing::Test {
 protected:
  // Both pointers are set so that "mtllib" and "usemtl" take effect; with a null material_library
  // the parser accepts these statements and ignores them.
  StatementParserTest() {
    context_.material_library = &library_;
    context_.material_loader = ParseMaterials;
  }

  // Feeds every line of text (split at '\n') as block processing would, each into an
  // exactly sized copy so that a read past the line's end is a read past the allocation.
  // Returns the code of the first rejected line, or NoError.
  ErrorCode Feed(const std::string& text) {
    std::size_t start = 0;
    while (true) {
      // find returns npos when no line feed is left, and min turns that into the end of the text,
      // which is also what ends the loop below.
      const std::size_t stop = std::min(text.find('\n', start), text.size());
      ErrorCode code = FeedLine(text.substr(start, stop - start));
      if (code != ErrorCode::NoError) return code;
      if (stop == text.size()) return ErrorCode::NoError;
      start = stop + 1;
    }
  }

  ErrorCode FeedLine(const std::string& line) {
    ++chunk_.text_lines;
    if (padded_) {
      // As in a block buffer: the line feed, then bytes that would change a result if a
      // reader took them for part of the line.
      const char kAfter[] = "f 9/8/7 v 6.5e4";
      // Ties the text to the padding size. The array counts its terminating NUL, so it holds
      // kBodyPadding - 1 characters, which together with the line feed fill the padding exactly.
      static_assert(sizeof kAfter == kBodyPadding);
      std::unique_ptr<char[]> copy(new char[line.size() + kBodyPadding]);
      std::memcpy(copy.get(), line.data(), line.size());
      copy[line.size()] = '\n';
      // Copies one byte less than the array, leaving out the NUL; the line, one line feed and
      // these bytes then end exactly where the allocation does.
      std::memcpy(copy.get() + line.size() + 1, kAfter, kBodyPadding - 1);
      return full_ ? ParseFullLine<BodyEnd::kPadded>(copy.get(), line.size(), chunk_, context_)
                   : ParseLine<BodyEnd::kPadded>(copy.get(), line.size(), chunk_, context_);
    }
    // No byte follows the line here, so a memory checker can catch a read of even one byte too
    // many. An empty line makes a zero-length array, which new allows, and memcpy then copies
    // nothing.
    std::unique_ptr<char[]> copy(new char[line.size()]);
    std::memcpy(copy.get(), line.data(), line.size());
    return full_ ? ParseFullLine(copy.get(), line.size(), chunk_, context_)
                 : ParseLine(copy.get(), line.size(), chunk_, context_);
  }

  bool full_ = false;    // ParseFullLine instead of ParseLine
  bool padded_ = false;  // lines as block processing gives them (BodyEnd::kPadded)

  // Declared before context_, which points to it. Members are destroyed in reverse order, so the
  // context and its material future go first and the library last.
  MaterialLibrary library_ = MaterialLibrary::FromText("");
  SharedContext context_;
  Chunk chunk_;
};

struct AcceptedCase {
  const char* input;  // lines separated by '\n'
  const char* dump;   // Dump() of the chunk afterwards
};

// Each row starts from an empty chunk and compares the whole dump, so a statement that also
// touches an unrelated buffer fails as well.
TEST_F(StatementParserTest, AcceptedLinesAppendWhatTheyState) {
  // Absolute indices are stored minus one, so "f 1 2 3" gives positions 0, 1 and 2. Relative ones
  // are added to the number of elements read so far: after two vertices, -1 becomes 2 - 1 = 1, and
  // -3 becomes 2 - 3 = -1, which is stored with its flag rather than rejected, since an earlier
  // chunk may hold that vertex.
  const AcceptedCase cases[] = {
      // Nothing to store.
      {"", ""},
      {" \t  ", ""},
      {"# v 1 2 3", ""},
      {"  # indented comment", ""},
      {"#", ""},

      // Vertices: three numbers, blanks and tabs, numbers running together.
      {"v 1 2 3", "v: 1 2 3"},
      {"v\t1\t2\t3", "v: 1 2 3"},
      {"   v 1 2 3", "v: 1 2 3"},
      {"\tv  1   2  3 \t ", "v: 1 2 3"},
      {"v 1-2-3", "v: 1 -2 -3"},
      {"v 1.5.25 0", "v: 1.5 0.25 0"},
      {"v -0.5 1e2 .25", "v: -0.5 100 0.25"},
      {"v 1 2 3\nv 4 5 6", "v: 1 2 3 4 5 6"},

      // Colours, and the white fill of vertices without one.
      {"v 1 2 3 0.25 0.5 0.75", "v: 1 2 3; c: 0.25 0.5 0.75"},
      {"v 1 2 3 4 5 6 ", "v: 1 2 3; c: 4 5 6"},
      {"v 1 2 3-1-2-3", "v: 1 2 3; c: -1 -2 -3"},
      {"v 1 1 1\nv 2 2 2\nv 0 0 0 1 0 0", "v: 1 1 1 2 2 2 0 0 0; c: 1 1 1 1 1 1 1 0 0"},
      {"v 1 1 1\nv 2 2 2\nv 0 0 0 1 0 0\nv 4 5 6",
       "v: 1 1 1 2 2 2 0 0 0 4 5 6; c: 1 1 1 1 1 1 1 0 0 1 1 1"},
      {"v 0 0 0 0.5 0.5 0.5\nv 1 1 1", "v: 0 0 0 1 1 1; c: 0.5 0.5 0.5 1 1 1"},

      // Texture coordinates (a third component is dropped) and normals.
      {"vt 0.5 0.25", "vt: 0.5 0.25"},
      {"vt 0.5 0.25 0.0", "vt: 0.5 0.25"},
      {"vt\t1\t0 ", "vt: 1 0"},
      {"vt 1 2 3\nvt 4 5", "vt: 1 2 4 5"},
      {"vn 0 1 0", "vn: 0 1 0"},
      {"vn\t0 -1 0\t", "vn: 0 -1 0"},

      // Faces, polylines and points, with relative indices flagged.
      {"f 1 2 3", "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1"},
      {"f\t1/2/3 4/5/6 7/8/9", "f: 3 | 0/1/2 3/4/5 6/7/8"},
      {"f 1 2/3 4//5 6", "f: 4 | 0/-1/-1 1/2/-1 3/-1/4 5/-1/-1"},
      {"v 0 0 0\nv 0 0 0\nf -1 -2 -3",
       "v: 0 0 0 0 0 0; f: 3 | 1/-1/-1!1 0/-1/-1!1 -1/-1/-1!1"},
      {"f 1 2 3\nf 4 5 6 7", "f: 3 4 | 0/-1/-1 1/-1/-1 2/-1/-1 3/-1/-1 4/-1/-1 5/-1/-1 6/-1/-1"},
      {"l 1 2", "l: 2 | 0/-1/-1 1/-1/-1"},
      {"l 1/2 3/4 5/6", "l: 3 | 0/1/-1 2/3/-1 4/5/-1"},
      {"p 1 2 3\np 4", "p: 0/-1/-1 1/-1/-1 2/-1/-1 3/-1/-1"},
      {"p 1", "p: 0/-1/-1"},

      // Words beginning with f, l or p that are not those statements are passed over.
      {"f", ""},
      {"fo 1 2 3", ""},
      {"l", ""},
      {"lod 3", ""},
      {"p", ""},
      {"parm u 0 1", ""},

      // Shape names: trimmed, inner blanks kept, offsets of what came before.
      {"o cube", "o: 'cube' @0,0,0,0,0"},
      {"g  left   arm  ", "o: 'left   arm' @0,0,0,0,0"},
      {"o ", "o: '' @0,0,0,0,0"},
      {"g\t\ta b\t", "o: 'a b' @0,0,0,0,0"},
      {"f 1 2 3\nl 1 2\np 1\ng x\nf 1 2 3 4",
       "f: 3 4 | 0/-1/-1 1/-1/-1 2/-1/-1 0/-1/-1 1/-1/-1 2/-1/-1 3/-1/-1; "
       "l: 2 | 0/-1/-1 1/-1/-1; p: 0/-1/-1; o: 'x' @3,1,2,1,1"},

      // Smoothing groups.
      {"s off", "s: 0 @0"},
      {"s 0", "s: 0 @0"},
      {"s  1 ", "s: 1 @0"},
      {"s\t7", "s: 7 @0"},
      {"s 00012", "s: 12 @0"},
      {"s 1 2", "s: 1 @0"},
      {"s 1x", "s: 1 @0"},
      {"s 4294967295", "s: 4294967295 @0"},
      {"f 1 2 3\ns 2", "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1; s: 2 @1"},

      // Materials: the name is kept exactly as written, the line whole.
      {"usemtl red", "u: 'red' @0 line 1 'usemtl red'"},
      {"usemtl  red", "u: ' red' @0 line 1 'usemtl  red'"},
      {"  usemtl\tmy red \t", "u: 'my red \t' @0 line 1 '  usemtl\tmy red \t'"},
      {"usemtl ", "u: '' @0 line 1 'usemtl '"},
      {"f 1 2 3\n\nusemtl a", "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1; u: 'a' @1 line 3 'usemtl a'"},
  };
  // The whole table runs with both kinds of line end. The results must not depend on whether the
  // parser was told that padding follows the line.
  for (const bool padded : {false, true}) {
    padded_ = padded;
    for (const AcceptedCase& c : cases) {
      SCOPED_TRACE(std::string(c.input) + (padded ? " (padded)" : ""));
      chunk_ = Chunk();
      ASSERT_EQ(Feed(c.input), ErrorCode::NoError);
      EXPECT_EQ(Dump(chunk_), c.dump);
      ExpectConsistent(chunk_);
    }
  }
}

struct RejectedCase {
  const char* line;
  ErrorCode code;
};

// Checks which code wins as well as that the line fails. A malformed index list such as "f 1, 2,
// 3" is a parse error and not a short polygon, a zero index is IndexOutOfBounds because indices
// start at 1, and "s 4294967296" is one above the largest 32-bit group id accepted in the other
// table.
TEST_F(StatementParserTest, RejectedLinesReturnTheirCode) {
  const RejectedCase cases[] = {
      // Unknown first characters and look-alike keywords.
      {"V 1 2 3", ErrorCode::ObjectFileParseError},
      {"v", ErrorCode::ObjectFileParseError},
      {"vt", ErrorCode::ObjectFileParseError},
      {"vn", ErrorCode::ObjectFileParseError},
      {"v1 2 3", ErrorCode::ObjectFileParseError},
      {"vp 0.5 0.5", ErrorCode::ObjectFileParseError},
      {"vtx 1 2", ErrorCode::ObjectFileParseError},
      {"cstype bspline", ErrorCode::ObjectFileParseError},
      {"curv 0 1 1 2", ErrorCode::ObjectFileParseError},
      {"deg 3", ErrorCode::ObjectFileParseError},
      {"bmat u 1 0", ErrorCode::ObjectFileParseError},
      {"trace_obj x", ErrorCode::ObjectFileParseError},
      {"shadow_obj x", ErrorCode::ObjectFileParseError},
      {"mg 1", ErrorCode::ObjectFileParseError},
      {"usemap x", ErrorCode::ObjectFileParseError},
      {"mtllib", ErrorCode::ObjectFileParseError},
      {"mtllibx a.mtl", ErrorCode::ObjectFileParseError},
      {"usemtl", ErrorCode::ObjectFileParseError},
      {"Usemtl red", ErrorCode::ObjectFileParseError},
      {"1 2 3", ErrorCode::ObjectFileParseError},
      {"o", ErrorCode::ObjectFileParseError},
      {"g", ErrorCode::ObjectFileParseError},
      {"obj x", ErrorCode::ObjectFileParseError},
      {"\r", ErrorCode::ObjectFileParseError},

      // Vertices with other than three or six numbers, or trailing text.
      {"v ", ErrorCode::ObjectFileParseError},
      {"v 1 2", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 1", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 0.5 0.5", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 0.5 0.5 0.5 0.5", ErrorCode::ObjectFileParseError},
      {"v 1 2 3x", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 # comment", ErrorCode::ObjectFileParseError},
      {"v 1 2 3\r", ErrorCode::ObjectFileParseError},
      {"v 1, 2, 3", ErrorCode::ObjectFileParseError},
      {"v +1 2 3", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 4 5 6,", ErrorCode::ObjectFileParseError},

      // Texture coordinates and normals.
      {"vt 0.5", ErrorCode::ObjectFileParseError},
      {"vt ", ErrorCode::ObjectFileParseError},
      {"vt 1 2 3 4", ErrorCode::ObjectFileParseError},
      {"vt 1e", ErrorCode::ObjectFileParseError},
      {"vt +1 0", ErrorCode::ObjectFileParseError},
      {"vn 0 1", ErrorCode::ObjectFileParseError},
      {"vn 0 1 0 1", ErrorCode::ObjectFileParseError},
      {"vn 0 1 x", ErrorCode::ObjectFileParseError},

      // Index lists.
      {"f 1 2", ErrorCode::PolygonTooFewIndices},
      {"f ", ErrorCode::PolygonTooFewIndices},
      {"f \t ", ErrorCode::PolygonTooFewIndices},
      {"l 1", ErrorCode::PolygonTooFewIndices},
      {"p  ", ErrorCode::PolygonTooFewIndices},
      {"f 0 1 2", ErrorCode::IndexOutOfBounds},
      {"f 1/0 2 3", ErrorCode::IndexOutOfBounds},
      {"p 1/0", ErrorCode::IndexOutOfBounds},
      {"f 1, 2, 3", ErrorCode::ObjectFileParseError},
      {"f 1 2 3/", ErrorCode::ObjectFileParseError},
      {"f 1 2 x", ErrorCode::ObjectFileParseError},
      {"l 1//2 3//4", ErrorCode::ObjectFileParseError},
      {"p 1/2", ErrorCode::ObjectFileParseError},

      // Smoothing groups.
      {"s", ErrorCode::ObjectFileParseError},
      {"s ", ErrorCode::ObjectFileParseError},
      {"s \t", ErrorCode::ObjectFileParseError},
      {"s on", ErrorCode::ObjectFileParseError},
      {"s Off", ErrorCode::ObjectFileParseError},
      {"s -1", ErrorCode::ObjectFileParseError},
      {"s 4294967296", ErrorCode::ObjectFileParseError},
  };
  for (const bool padded : {false, true}) {
    padded_ = padded;
    for (const RejectedCase& c : cases) {
      SCOPED_TRACE(std::string(c.line) + (padded ? " (padded)" : ""));
      chunk_ = Chunk();
      EXPECT_EQ(FeedLine(c.line), c.code);
      // The line's failure is block processing's to record.
      EXPECT_EQ(chunk_.error.code.value(), 0);
      // FeedLine has counted the line once; the parser must not count it again.
      EXPECT_EQ(chunk_.text_lines, 1u);
    }
  }
}

// Builds a statement with the given number of equal elements: "f", 3 and "1" give "f 1 1 1".
std::string IndexList(const char* keyword, int count, const char* element) {
  std::string line = keyword;
  for (int i = 0; i < count; ++i) line += std::string(" ") + element;
  return line;
}

// ParseLine takes up to 255 corners for a face, the most a byte can count, and up to 1000 elements
// for a line or a point statement. Each limit is tested at the last accepted count and at the
// first refused one.
TEST_F(StatementParserTest, IndexCountLimitsPerStatement) {
  struct LimitCase {
    const char* keyword;
    int maximum;
  };
  for (const LimitCase& c : {LimitCase{"f", 255}, LimitCase{"l", 1000}, LimitCase{"p", 1000}}) {
    SCOPED_TRACE(c.keyword);
    chunk_ = Chunk();
    ASSERT_EQ(FeedLine(IndexList(c.keyword, c.maximum, "1")), ErrorCode::NoError);
    // The chunk has seen a single statement, so two of the three sizes are zero and the sum is the
    // size of whichever buffer the keyword fills.
    EXPECT_EQ(chunk_.face_indices.size + chunk_.line_indices.size + chunk_.point_indices.size,
              static_cast<std::uint64_t>(c.maximum));
    ExpectConsistent(chunk_);
    EXPECT_EQ(FeedLine(IndexList(c.keyword, c.maximum + 1, "1")),
              ErrorCode::PolygonTooManyIndices);
  }

  chunk_ = Chunk();
  ASSERT_EQ(FeedLine(IndexList("f", 255, "1")), ErrorCode::NoError);
  // The largest count a byte holds must come back as 255 and not wrap round.
  EXPECT_EQ(chunk_.num_face_vertices.data[0], 255);
  // Polyline counts need a wider type than face counts: 300 cut to a byte would read back as 44.
  // The texcoord index names nothing in this chunk and is still accepted, since parsing does not
  // check absolute indices against the counts.
  ASSERT_EQ(FeedLine(IndexList("l", 300, "1/1")), ErrorCode::NoError);
  ASSERT_EQ(chunk_.num_line_vertices.size, 1u);
  EXPECT_EQ(chunk_.num_line_vertices.data[0], 300);
}

TEST_F(StatementParserTest, RelativeIndicesUseTheCountsAtTheStatement) {
  // At the face there are 3 positions, 2 texcoords and 1 normal, so -1/-1/-1 becomes 3-1, 2-1, 1-1
  // = 2/1/0. The fourth vertex comes before the line statement, so there -1 means 4 - 1 = 3 and -4
  // means 0.
  ASSERT_EQ(Feed("v 0 0 0\nv 0 0 0\nv 0 0 0\nvt 0 0\nvt 0 0\nvn 0 0 1\n"
                 "f -1/-1/-1 -2/-2/-1 -3/-1/-1\nv 0 0 0\nl -1/-2 -4"),
            ErrorCode::NoError);
  // The later vertex must not shift these, as relative indices are resolved when their statement
  // is read. Flag bit 1 stands for the position, 2 for the texcoord and 4 for the normal, so 7
  // marks all three as relative.
  EXPECT_EQ(JoinIndices(chunk_.face_indices, chunk_.face_index_flags),
            "2/1/0!7 1/0/0!7 0/1/0!7");
  // The first vertex has a relative position and texcoord, 1 + 2 = 3; the second has a relative
  // position alone.
  EXPECT_EQ(JoinIndices(chunk_.line_indices, chunk_.line_index_flags), "3/0/-1!3 0/-1/-1!1");
}

TEST_F(StatementParserTest, ColourCountCountsOnlyVerticesReadWithAColour) {
  ASSERT_EQ(Feed("v 0 0 0\nv 0 0 0\nv 0 0 0 1 1 1\nv 0 0 0"), ErrorCode::NoError);
  EXPECT_EQ(chunk_.position_count, 4u);
  // The fourth vertex counts although its line gave no colour: from the first coloured vertex on,
  // each new vertex adds to the count and gets white if it has none of its own.
  EXPECT_EQ(chunk_.color_count, 2u);  // the two filled in for earlier vertices are not
  // Four vertices with three values each, so this size does include the filled ones.
  EXPECT_EQ(chunk_.colors.size, 12u);

  chunk_ = Chunk();
  ASSERT_EQ(Feed("v 0 0 0\nv 1 1 1"), ErrorCode::NoError);
  EXPECT_EQ(chunk_.color_count, 0u);
  EXPECT_TRUE(chunk_.colors.empty());
}

// The bytes behind the length are valid memory here, unlike in FeedLine, so reading too far shows
// up as a wrong result and not as a bad access.
TEST_F(StatementParserTest, ReadsOnlyTheGivenLength) {
  // Each line is parsed as a prefix of its longer text; the bytes behind the given length
  // would change the result if they were read.
  struct PrefixCase {
    const char* text;
    std::size_t length;
    const char* dump;
  };
  // In the first row seven characters leave "v 1 2 3"; a reader that went on would see 34 as the
  // third number. In the face rows it would take 34 for 3, or add a texcoord to the last corner.
  const PrefixCase cases[] = {
      {"v 1 2 34 5 6", 7, "v: 1 2 3"},
      {"vt 1 25", 6, "vt: 1 2"},
      {"f 1 2 34", 7, "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1"},
      {"f 1 2 3/4", 7, "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1"},
      {"s 12", 3, "s: 1 @0"},
      {"g name", 5, "o: 'nam' @0,0,0,0,0"},
      {"usemtl ab", 8, "u: 'a' @0 line 1 'usemtl a'"},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.text);
    chunk_ = Chunk();
    chunk_.text_lines = 1;
    ASSERT_EQ(ParseLine(c.text, c.length, chunk_, context_), ErrorCode::NoError);
    EXPECT_EQ(Dump(chunk_), c.dump);
  }
  // A keyword cut short is no longer that keyword.
  chunk_ = Chunk();
  // The lengths cut off the blank after the keyword, leaving a bare "usemtl", "vt" or "v", each of
  // which ParseLine rejects.
  EXPECT_EQ(ParseLine("usemtl red", 6, chunk_, context_), ErrorCode::ObjectFileParseError);
  EXPECT_EQ(ParseLine("vt 1 2", 2, chunk_, context_), ErrorCode::ObjectFileParseError);
  EXPECT_EQ(ParseLine("v 1 2 3", 1, chunk_, context_), ErrorCode::ObjectFileParseError);
}

TEST_F(StatementParserTest, MaterialStatementsIgnoredWithoutALibrary) {
  // Without a library there is nothing to look names up in, so two different "mtllib" names are
  // accepted here, although with a library set the second would be AmbiguousMaterialLibrary.
  context_.material_library = nullptr;
  EXPECT_EQ(FeedLine("mtllib x.mtl"), ErrorCode::NoError);
  EXPECT_EQ(FeedLine("mtllib y.mtl"), ErrorCode::NoError);
  EXPECT_EQ(FeedLine("usemtl y"), ErrorCode::NoError);
  EXPECT_TRUE(chunk_.material_records.empty());
  EXPECT_TRUE(context_.material_library_name.empty());
  // An invalid future shows that no load was started.
  EXPECT_FALSE(context_.material_future.valid());
  // The keywords must still be complete.
  EXPECT_EQ(FeedLine("mtllib"), ErrorCode::ObjectFileParseError);
  EXPECT_EQ(FeedLine("usemtl"), ErrorCode::ObjectFileParseError);
}

TEST_F(StatementParserTest, MtllibRequestsOneLibraryPerParse) {
  // The name loses the blanks around it but keeps the one inside. The lines below depend on this
  // one having stored the name in context_, so their order matters.
  EXPECT_EQ(FeedLine("mtllib  my materials.mtl \t"), ErrorCode::NoError);
  EXPECT_EQ(context_.material_library_name, "my materials.mtl");
  EXPECT_TRUE(context_.material_future.valid());
  // Naming the same library again is allowed, whatever blanks stand around the name.
  EXPECT_EQ(FeedLine("\tmtllib\tmy materials.mtl"), ErrorCode::NoError);
  EXPECT_EQ(FeedLine("mtllib other.mtl"), ErrorCode::AmbiguousMaterialLibrary);
  // "my" is the beginning of the stored name; it must still count as a different library, so the
  // comparison has to cover the whole name.
  EXPECT_EQ(FeedLine("mtllib my"), ErrorCode::AmbiguousMaterialLibrary);
  // A refused name must not replace the first one.
  EXPECT_EQ(context_.material_library_name, "my materials.mtl");
  // The statement parser itself stores nothing in the chunk for "mtllib".
  EXPECT_EQ(Dump(chunk_), "");
}

// The requested library is kept in the context and not in the chunk, so chunks that share a
// context must agree on it: the second chunk may repeat "a.mtl" but may not ask for "b.mtl". The
// 12 is the length of each statement.
TEST_F(StatementParserTest, MtllibOnSeveralChunksOfOneParse) {
  Chunk other;
  ASSERT_EQ(FeedLine("mtllib a.mtl"), ErrorCode::NoError);
  EXPECT_EQ(ParseLine("mtllib a.mtl", 12, other, context_), ErrorCode::NoError);
  EXPECT_EQ(ParseLine("mtllib b.mtl", 12, other, context_),
            ErrorCode::AmbiguousMaterialLibrary);
}

}  // namespace
}  // namespace korvex::detail

namespace korvex::detail {
namespace {

// The full grammar, line by line: what it reads beyond ParseLine, and that a statement it
// refuses leaves the chunk exactly as it was.
TEST_F(StatementParserTest, FullGrammarLines) {
  full_ = true;
  // The same rows under ParseLine would partly fail or differ. Here a fourth number after a vertex
  // is dropped, a lone "vt" value gets 0 as its second, empty index parts count as absent, and '#'
  // starts a comment only at the beginning of a word. "usemtl" trims the name while its record
  // still keeps the whole line.
  const AcceptedCase cases[] = {
      {"v 1 2 3 # first", "v: 1 2 3"},
      {"v 1 2 3 0.5", "v: 1 2 3"},
      {"v 1 2 3 4 5 6 #c", "v: 1 2 3; c: 4 5 6"},
      {"vt 0.5", "vt: 0.5 0"},
      {"vt 0.5 0.25 0.125\t# w", "vt: 0.5 0.25"},
      {"vn 0 0 1 #n", "vn: 0 0 1"},
      {"f 1// 2// 3//", "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1"},
      {"f 1/1/ 2/2/ 3/3/ # c", "f: 3 | 0/0/-1 1/1/-1 2/2/-1"},
      {"f 1/ 2/ 3/", "f: 3 | 0/-1/-1 1/-1/-1 2/-1/-1"},
      {"f 1//2 2/3/ 3", "f: 3 | 0/-1/1 1/2/-1 2/-1/-1"},
      {"l 1/ 2// 3/4", "l: 3 | 0/-1/-1 1/-1/-1 2/3/-1"},
      {"p 1// 2/", "p: 0/-1/-1 1/-1/-1"},
      {"o", "o: '' @0,0,0,0,0"},
      {"g\t  two  words # note", "o: 'two  words' @0,0,0,0,0"},
      {"o a#b", "o: 'a#b' @0,0,0,0,0"},
      {"s 1 # smooth", "s: 1 @0"},
      {"usemtl  red  # paint", "u: 'red' @0 line 1 'usemtl  red  # paint'"},
      {"usemtl mat#1", "u: 'mat#1' @0 line 1 'usemtl mat#1'"},
      {"# v 1 2 3", ""},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.input);
    chunk_ = Chunk();
    ASSERT_EQ(Feed(c.input), ErrorCode::NoError);
    EXPECT_EQ(Dump(chunk_), c.dump);
    ExpectConsistent(chunk_);
  }

  // Fills every element and index buffer with something first, so that a refused line that leaves
  // values behind, or removes too many while undoing its own, changes the dump.
  const char* const before = "v 0 0 0\nvt 1 1\nvn 0 1 0\nf 1 1 1\nl 1 1\np 1";
  // An unknown word gives StatementSkipped, while a known keyword with bad contents gives an
  // error. "fo" and "lod", which ParseLine passes over with NoError, are reported as skipped here.
  // Rows like "f 1 2 3 x" fail after enough good corners for a face, when values may already have
  // been written.
  const RejectedCase rejected[] = {
      {"vp 0.5", ErrorCode::StatementSkipped},
      {"cstype bspline", ErrorCode::StatementSkipped},
      {"fo 1 2 3", ErrorCode::StatementSkipped},
      {"lod 2", ErrorCode::StatementSkipped},
      {"vw 1 0.5", ErrorCode::StatementSkipped},
      {"v 1 2", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 4 5", ErrorCode::ObjectFileParseError},
      {"v 1 2 3 1 1 1 1", ErrorCode::ObjectFileParseError},
      {"v 1 2 3#c", ErrorCode::ObjectFileParseError},
      {"vt 1 2 3 4", ErrorCode::ObjectFileParseError},
      {"vt", ErrorCode::ObjectFileParseError},
      {"vn 1 2 3 4", ErrorCode::ObjectFileParseError},
      {"f 1 2 3 x", ErrorCode::ObjectFileParseError},
      {"f 1/// 2 3", ErrorCode::ObjectFileParseError},
      {"f / 1 2 3", ErrorCode::ObjectFileParseError},
      {"f 1 2 0", ErrorCode::IndexOutOfBounds},
      {"f 1 2", ErrorCode::PolygonTooFewIndices},
      {"l 1 2 x", ErrorCode::ObjectFileParseError},
      {"l 1//1 2", ErrorCode::ObjectFileParseError},
      {"p 1 x", ErrorCode::ObjectFileParseError},
      {"p # none", ErrorCode::PolygonTooFewIndices},
      {"s", ErrorCode::ObjectFileParseError},
      {"s off#x", ErrorCode::ObjectFileParseError},  // '#' inside a word is no comment
  };
  for (const RejectedCase& c : rejected) {
    SCOPED_TRACE(c.line);
    chunk_ = Chunk();
    ASSERT_EQ(Feed(before), ErrorCode::NoError);
    const std::string dump = Dump(chunk_);
    EXPECT_EQ(FeedLine(c.line), c.code);
    EXPECT_EQ(Dump(chunk_), dump);
    // The dump leaves out the element counts, so a count that was raised and not put back is
    // caught here.
    ExpectConsistent(chunk_);
  }
}

// ParseLine refuses a face above 255 corners; the full grammar stores it. The face sits between
// two ordinary ones so that the offsets on both sides are tested.
TEST_F(StatementParserTest, FullGrammarFaceAboveByteSize) {
  full_ = true;
  std::string face = "v 0 0 0\nf 1 1 1\nf";
  for (int i = 0; i < 300; ++i) face += " 1";
  ASSERT_EQ(Feed(face + "\nf 1 1 1 1"), ErrorCode::NoError);
  ASSERT_EQ(chunk_.num_face_vertices.size, 3u);
  // The byte-sized count cannot hold 300, so it is 0 and the real size stands in wide_faces under
  // the face's number, here 1. Code that walks the faces has to look there on a 0, or it will take
  // the wrong corners for every face that follows.
  EXPECT_EQ(chunk_.num_face_vertices.data[1], 0);
  ASSERT_EQ(chunk_.wide_faces.size(), 1u);
  EXPECT_EQ(chunk_.wide_faces[0].face_offset, 1u);
  EXPECT_EQ(chunk_.wide_faces[0].corners, 300u);
  EXPECT_EQ(chunk_.face_indices.size, 3u + 300u + 4u);
}


// The range a chunk covers must equal the extremes of its triples, and whatever it says is
// covered must pass the per-triple check, on every kind of statement and line reader.
TEST_F(StatementParserTest, IndexRangeCoversExactlyTheStoredTriples) {
  // With a fixed seed the standard fixes the generator's output, and pick uses a plain remainder
  // because the results of the library's distributions differ between implementations. A failing
  // round can thus be repeated anywhere.
  std::mt19937 random(2024);
  int covered = 0;  // checks the range passed: the test must reach them
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    // Rounds go through the four readers in turn: 0 is plain, 1 full, 2 padded, 3 full and padded,
    // for 100 rounds each.
    full_ = round % 2 == 1;
    padded_ = round % 4 >= 2;
    chunk_ = Chunk();
    std::string text;
    int counts[3] = {0, 0, 0};
    // An index of kind k: absolute or relative, within the chunk's elements so far or
    // reaching before or beyond them, as a chunk cut from a larger file holds.
    auto index = [&](int k) {
      // The value runs from 1 to the count plus 3 and is never 0, which the parser would reject.
      // With two positions read, "5" points beyond the chunk and "-5" is stored as 2 - 5 = -3.
      const int reach = counts[k] + 3;
      const int n = 1 + pick(reach);
      return std::to_string(pick(2) == 0 ? n : -n);
    };
    for (int statement = 0; statement < 30; ++statement) {
      const int kind = pick(6);
      if (kind < 3) {
        static const char* const kElement[] = {"v 1 2 3\n", "vt 0.5 0.5\n", "vn 0 0 1\n"};
        text += kElement[kind];
        ++counts[kind];
        continue;
      }
      const int form = pick(4);  // v, v/vt, v//vn, v/vt/vn
      const char* keyword = kind == 3 ? "f" : kind == 4 ? "l" : "p";
      // Starts at the smallest count each statement accepts, 3 for a face, 2 for a line and 1 for
      // a point, so no generated line is refused as too short.
      const int corners = kind == 3 ? 3 + pick(3) : kind == 4 ? 2 + pick(3) : 1 + pick(3);
      text += keyword;
      for (int c = 0; c < corners; ++c) {
        text += ' ' + index(0);
        // Points take a position index alone, and further down lines get a texcoord but no normal,
        // because the parser rejects other forms such as "p 1/2" or "l 1//2".
        if (kind == 5) continue;
        if (form == 1 || form == 3) text += '/' + index(1);
        if (kind == 3 && form == 2) text += "//" + index(2);
        if (kind == 3 && form == 3) text += '/' + index(2);
      }
      text += '\n';
    }
    SCOPED_TRACE(text);
    // Covered in two steps, as block processing covers each block's new triples.
    const std::size_t half = text.find('\n', text.size() / 2) + 1;
    // Every statement ends in a line feed, so the search above always finds one. It is left out of
    // the first part, as Feed would otherwise add an empty line.
    ASSERT_EQ(Feed(text.substr(0, half - 1)), ErrorCode::NoError);
    CoverNewTriples(chunk_);
    ASSERT_EQ(Feed(text.substr(half)), ErrorCode::NoError);
    // The second call has to widen the range left by the first and not start over, or extremes
    // found in the first half would be lost.
    CoverNewTriples(chunk_);

    // Starts from the same default values as the chunk's own range, so kinds of index that never
    // occur still compare equal.
    IndexRange expected;
    const ChunkBuffer<VertexIndex>* lists[] = {&chunk_.face_indices, &chunk_.line_indices,
                                               &chunk_.point_indices};
    const ChunkBuffer<std::uint8_t>* flag_lists[] = {
        &chunk_.face_index_flags, &chunk_.line_index_flags, &chunk_.point_index_flags};
    for (int l = 0; l < 3; ++l) {
      for (std::uint64_t i = 0; i < lists[l]->size; ++i) {
        const VertexIndex& v = lists[l]->data[i];
        const std::int32_t values[3] = {v.position_index, v.texcoord_index, v.normal_index};
        for (int k = 0; k < 3; ++k) {
          // The values are compared as stored, including the -1 of absent components, without
          // looking at the flags.
          expected.largest[k] = std::max(expected.largest[k], values[k]);
          expected.smallest[k] = std::min(expected.smallest[k], values[k]);
        }
        // Collects which components were relative anywhere in the chunk. The cast is there because
        // | works on int.
        expected.relative = static_cast<std::uint8_t>(expected.relative | flag_lists[l]->data[i]);
      }
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(chunk_.index_range.largest[k], expected.largest[k]) << k;
      EXPECT_EQ(chunk_.index_range.smallest[k], expected.smallest[k]) << k;
    }
    EXPECT_EQ(chunk_.index_range.relative, expected.relative);

    for (const std::uint64_t base : {0, 1, 3, 50}) {
      for (const std::uint64_t later : {0, 2, 50}) {
        // Sets the chunk in a file with base elements of each kind before it and later elements
        // after it; the last three arguments are the totals for the whole file.
        const IndexCheck check(base, base, base, base + chunk_.position_count + later,
                               base + chunk_.texcoord_count + later,
                               base + chunk_.normal_count + later);
        // Tests one direction: a range that passes must mean no faulty triple. A refusal is
        // skipped, since it merely sends the chunk to the per-triple check and need not mean that
        // an index is wrong.
        if (!check.Covers(chunk_.index_range, chunk_.position_count, chunk_.texcoord_count,
                          chunk_.normal_count)) {
          continue;
        }
        ++covered;
        for (int l = 0; l < 3; ++l) {
          EXPECT_EQ(FaultsOf(check, lists[l]->data.get(), flag_lists[l]->data.get(),
                             lists[l]->size),
                    0)
              << "base " << base << ", later " << later << ", list " << l;
        }
      }
    }
  }
  // Guards against a test that passes by skipping everything. There are 400 rounds with 12
  // combinations of base and later, 4800 in all, and more than 400 of them must get past the range
  // check.
  EXPECT_GT(covered, 400);
}

// Chunks whose every index names an element are told so from the range alone, as they
// lie in a file: the per-triple check is left for the others.
TEST_F(StatementParserTest, IndexRangeCoversChunksInRange) {
  struct Case {
    const char* input;
    std::uint64_t base;   // elements of every kind in the chunks before
    std::uint64_t later;  // and in the chunks after
    bool covered;
  };
  // Absolute indices are held against the file's total: "f 1 2 3" with 5 elements before needs
  // none of its own. Relative ones are moved by base: "f -1 -2 -3" after one vertex is stored as
  // 0, -1, -2, so base 1 still leaves -1 while base 2 gives 2, 1, 0. Elements in later chunks
  // raise the total but cannot help an index that falls before the first element.
  const Case cases[] = {
      {"", 0, 0, true},
      {"v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 3", 0, 0, true},
      {"v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 4", 0, 0, false},
      {"v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 4", 0, 1, true},  // a later chunk defines it
      {"f 1 2 3", 5, 0, true},                             // an earlier chunk does
      {"v 0 0 0\nf -1 -2 -3", 0, 0, false},
      {"v 0 0 0\nf -1 -2 -3", 1, 0, false},
      {"v 0 0 0\nf -1 -2 -3", 2, 0, true},                 // reaching into the chunk before
      {"v 0 0 0\nvn 0 0 1\nf -1//-1 -2//-1 -3//-1", 2, 0, true},
      {"v 0 0 0\nvn 0 0 1\nf -1//-2 -2//-1 -3//-1", 0, 4, false},  // no normal before
      {"v 0 0 0\nvt 0 0\nf 1/1 1/2 1/1", 0, 0, false},
      {"v 0 0 0\nvt 0 0\nf 1/1 1/2 1/1", 0, 1, true},
      {"v 0 0 0\nl 1 1\np 1", 0, 0, true},
      {"v 0 0 0\nl 1 2\np 1", 0, 0, false},
      {"v 0 0 0\nl 1 1\np 2", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (const bool padded : {false, true}) {
      padded_ = padded;
      chunk_ = Chunk();
      ASSERT_EQ(Feed(c.input), ErrorCode::NoError);
      // Has to run after the lines are fed and before the range is read below.
      CoverNewTriples(chunk_);
      const IndexCheck check(c.base, c.base, c.base, c.base + chunk_.position_count + c.later,
                             c.base + chunk_.texcoord_count + c.later,
                             c.base + chunk_.normal_count + c.later);
      // Compares both answers, unlike the random test: a range check that refused everything would
      // be correct but slow, and the rows marked true would catch it.
      EXPECT_EQ(check.Covers(chunk_.index_range, chunk_.position_count, chunk_.texcoord_count,
                             chunk_.normal_count),
                c.covered);
    }
  }
}

}  // namespace
}  // namespace korvex::detail
