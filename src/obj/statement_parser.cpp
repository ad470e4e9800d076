// ParseLine: one scan per OBJ line, dispatched on its first non-blank character.
// Only "o", "g" and "usemtl" allocate (their strings); every other statement appends to
// chunk buffers reserved once per statement, and commits only after the whole line parsed.
#include "obj/statement_parser.h"

#include <cstring>
#include <string_view>

#include "base/blanks.h"
#include "base/number_parser.h"
#include "base/shared_context.h"

namespace korvex::detail {
namespace {

constexpr ErrorCode kOk = ErrorCode::NoError;
constexpr ErrorCode kParseError = ErrorCode::ObjectFileParseError;

constexpr std::uint64_t kMaxFaceIndices = 255;
constexpr std::uint64_t kMaxLineIndices = 1000;
constexpr std::uint64_t kMaxPointIndices = 1000;

inline std::string_view Trim(const char* first, const char* last) noexcept {
  first = SkipBlanks(first, last);
  last = TrimTrailingBlanks(first, last);
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

// "v x y z" or "v x y z r g b". Colours are kept per chunk: once one vertex has a colour,
// every vertex of the chunk has one, earlier and later ones white.
ErrorCode ParseVertex(const char* p, const char* end, Chunk& chunk) {
  float values[6];
  const char* const text = p;
  const int count = ReadFloatsInText(text, p, end, values, 6);
  if (count < 3) return kParseError;
  const int colour_values = count - 3;
  if (colour_values == 1 || colour_values == 2) return kParseError;
  if (SkipBlanks(p, end) != end) return kParseError;

  ChunkBuffer<float>& positions = chunk.positions;
  positions.Reserve(3);
  positions.Append(values[0]);
  positions.Append(values[1]);
  positions.Append(values[2]);
  ++chunk.position_count;

  ChunkBuffer<float>& colors = chunk.colors;
  if (colour_values == 3) {
    if (colors.empty()) {
      // First coloured vertex of the chunk: the vertices before it become white.
      colors.Reserve(positions.size);
      for (std::uint64_t i = 3; i < positions.size; ++i) colors.Append(1.0f);
    } else {
      colors.Reserve(3);
    }
    colors.Append(values[3]);
    colors.Append(values[4]);
    colors.Append(values[5]);
    ++chunk.color_count;
  } else if (!colors.empty()) {
    colors.Reserve(3);
    colors.Append(1.0f);
    colors.Append(1.0f);
    colors.Append(1.0f);
    ++chunk.color_count;
  }
  return kOk;
}

ErrorCode ParseTexcoord(const char* p, const char* end, Chunk& chunk) {
  const std::uint64_t n =
      ParseFloats(p, static_cast<std::uint64_t>(end - p), 3, chunk.texcoords);
  if (n < 2) return kParseError;
  if (n == 3) chunk.texcoords.RemoveLast();  // w is read and dropped
  ++chunk.texcoord_count;
  return kOk;
}

ErrorCode ParseNormal(const char* p, const char* end, Chunk& chunk) {
  const std::uint64_t n = ParseFloats(p, static_cast<std::uint64_t>(end - p), 3, chunk.normals);
  if (n < 3) return kParseError;
  ++chunk.normal_count;
  return kOk;
}

ErrorCode ParseFace(const char* p, const char* end, Chunk& chunk) {
  const IndexParseResult parsed = ParseIndices(
      p, static_cast<std::uint64_t>(end - p), chunk.position_count, chunk.texcoord_count,
      chunk.normal_count, 3, kMaxFaceIndices,
      kPositionComponent | kTexcoordComponent | kNormalComponent, chunk.face_indices,
      chunk.face_index_flags);
  if (parsed.code != kOk) return parsed.code;
  chunk.num_face_vertices.Reserve(1);
  chunk.num_face_vertices.Append(static_cast<std::uint8_t>(parsed.count));
  ++chunk.face_count;
  return kOk;
}

ErrorCode ParsePolyline(const char* p, const char* end, Chunk& chunk) {
  const IndexParseResult parsed = ParseIndices(
      p, static_cast<std::uint64_t>(end - p), chunk.position_count, chunk.texcoord_count,
      chunk.normal_count, 2, kMaxLineIndices, kPositionComponent | kTexcoordComponent,
      chunk.line_indices, chunk.line_index_flags);
  if (parsed.code != kOk) return parsed.code;
  chunk.num_line_vertices.Reserve(1);
  chunk.num_line_vertices.Append(static_cast<std::int32_t>(parsed.count));
  ++chunk.polyline_count;
  return kOk;
}

ErrorCode ParsePoints(const char* p, const char* end, Chunk& chunk) {
  // All "p" statements of a chunk form one flat list; no count per statement.
  return ParseIndices(p, static_cast<std::uint64_t>(end - p), chunk.position_count,
                      chunk.texcoord_count, chunk.normal_count, 1, kMaxPointIndices,
                      kPositionComponent, chunk.point_indices, chunk.point_index_flags)
      .code;
}

ErrorCode ParseShapeName(const char* p, const char* end, Chunk& chunk) {
  const std::string_view name = Trim(p, end);
  ShapeRecord& record = chunk.shape_records.emplace_back();
  record.name.assign(name.data(), name.size());
  record.face_index_offset = chunk.face_indices.size;
  record.face_offset = chunk.num_face_vertices.size;
  record.line_index_offset = chunk.line_indices.size;
  record.polyline_offset = chunk.num_line_vertices.size;
  record.point_index_offset = chunk.point_indices.size;
  return kOk;
}

ErrorCode ParseSmoothingGroup(const char* p, const char* end, Chunk& chunk) {
  const std::string_view group = Trim(p, end);
  if (group.empty()) return kParseError;
  std::uint32_t id = 0;
  if (group != "off") {
    // Only the leading digits count: "s 1 2" and "s 1x" are group 1.
    if (ParseUnsigned(group.data(), group.data() + group.size(), id) == nullptr) {
      return kParseError;
    }
  }
  chunk.smoothing_records.push_back(SmoothingRecord{id, chunk.num_face_vertices.size});
  return kOk;
}

// True when [p, end) begins with the six letters of keyword followed by a blank.
inline bool HasKeyword7(const char* p, std::uint64_t available, const char* keyword) noexcept {
  return available >= 7 && std::memcmp(p, keyword, 6) == 0 && IsBlank(p[6]);
}

}  // namespace

ErrorCode ParseLine(const char* text, std::uint64_t length, Chunk& chunk,
                    SharedContext& context) {
  const char* const end = text + length;
  const char* const p = SkipBlanks(text, end);
  if (p == end) return kOk;
  const std::uint64_t available = static_cast<std::uint64_t>(end - p);
  // Whether the keyword is exactly the first character (it is then followed by a blank).
  const bool single = available >= 2 && IsBlank(p[1]);

  switch (*p) {
    case '#':
      return kOk;
    case 'v':
      if (single) return ParseVertex(p + 2, end, chunk);
      if (available >= 3 && IsBlank(p[2])) {
        if (p[1] == 't') return ParseTexcoord(p + 3, end, chunk);
        if (p[1] == 'n') return ParseNormal(p + 3, end, chunk);
      }
      return kParseError;
    // Other words beginning with 'f', 'l' or 'p' (such as "lod" or "parm") are
    // statements this parser does not model; they are passed over.
    case 'f':
      return single ? ParseFace(p + 2, end, chunk) : kOk;
    case 'l':
      return single ? ParsePolyline(p + 2, end, chunk) : kOk;
    case 'p':
      return single ? ParsePoints(p + 2, end, chunk) : kOk;
    case 'o':
    case 'g':
      return single ? ParseShapeName(p + 2, end, chunk) : kParseError;
    case 's':
      return single ? ParseSmoothingGroup(p + 2, end, chunk) : kParseError;
    case 'm':
      if (!HasKeyword7(p, available, "mtllib")) return kParseError;
      if (context.material_library == nullptr) return kOk;
      return RequestMaterialLibrary(context, chunk.library_requests, Trim(p + 7, end),
                                    std::string_view(text, length), chunk.text_lines);
    case 'u': {
      if (!HasKeyword7(p, available, "usemtl")) return kParseError;
      if (context.material_library == nullptr) return kOk;
      // The name is kept untrimmed; the merge matches it byte for byte.
      MaterialRecord& record = chunk.material_records.emplace_back();
      record.name.assign(p + 7, static_cast<std::size_t>(end - (p + 7)));
      record.line.assign(text, static_cast<std::size_t>(length));
      record.line_num = chunk.text_lines;
      record.face_offset = chunk.num_face_vertices.size;
      return kOk;
    }
    default:
      return kParseError;
  }
}

}  // namespace korvex::detail
