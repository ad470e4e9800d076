// ParseLine: one scan per OBJ line, dispatched on its first non-blank character.
// Only "o", "g" and "usemtl" allocate (their strings); every other statement appends to
// chunk buffers reserved once per statement, and commits only after the whole line parsed.
// ParseFullLine: the same scan for the common statements, then the full grammar's slower
// reading of whatever that scan refused; every failure there leaves the chunk unchanged.
#include "obj/statement_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/blanks.h"
#include "base/number_parser.h"
#include "base/number_readers.h"
#include "base/shared_context.h"

namespace korvex::detail {
namespace {

constexpr ErrorCode kOk = ErrorCode::NoError;
constexpr ErrorCode kParseError = ErrorCode::ObjectFileParseError;

constexpr std::uint64_t kMaxFaceIndices = 255;
constexpr std::uint64_t kMaxLineIndices = 1000;
constexpr std::uint64_t kMaxPointIndices = 1000;

// The statements of most lines are inlined into both line parsers, which each call them
// from two places at most; a call per line costs a few percent of a parse.
#define KORVEX_HOT_STATEMENT __attribute__((always_inline)) inline

inline std::string_view Trim(const char* first, const char* last) noexcept {
  first = SkipBlanks(first, last);
  last = TrimTrailingBlanks(first, last);
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

// "v x y z" or "v x y z r g b"; with weight_allowed (the full grammar) also "v x y z w",
// w read and dropped. Colours are kept per chunk: once one vertex has a colour, every
// vertex of the chunk has one, earlier and later ones white.
template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseVertex(const char* p, const char* end, Chunk& chunk,
                                           bool weight_allowed = false) {
  float values[6];
  const char* const text = p;
  const int count = number_reading::ReadFloats<kEnd>(text, p, end, values, 6,
                                                     number_reading::DirectMantissaLimit());
  if (count < 3) return kParseError;
  int colour_values = count - 3;
  if (colour_values == 1 && weight_allowed) colour_values = 0;
  if (colour_values == 1 || colour_values == 2) return kParseError;
  if (number_reading::SkipBlanksIn<kEnd>(p, end) != end) return kParseError;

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

// Drops what a failed statement appended, so that the statement can be skipped.
template <class T>
inline void TruncateTo(ChunkBuffer<T>& buffer, std::uint64_t size) noexcept {
  buffer.free += buffer.size - size;
  buffer.size = size;
}

// "vt u v [w]"; with minimum 1 (the full grammar) also "vt u", v = 0. w is dropped.
template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseTexcoord(const char* p, const char* end, Chunk& chunk,
                                             std::uint64_t minimum = 2) {
  const std::uint64_t before = chunk.texcoords.size;
  const std::uint64_t n = number_reading::ReadFloatList<kEnd>(
      p, static_cast<std::uint64_t>(end - p), 3, chunk.texcoords,
      number_reading::DirectMantissaLimit());
  if (n < minimum) {
    TruncateTo(chunk.texcoords, before);
    return kParseError;
  }
  if (n == 1) chunk.texcoords.Append(0.0f);  // ParseFloats reserved room for three
  if (n == 3) chunk.texcoords.RemoveLast();
  ++chunk.texcoord_count;
  return kOk;
}

template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseNormal(const char* p, const char* end, Chunk& chunk) {
  const std::uint64_t before = chunk.normals.size;
  const std::uint64_t n = number_reading::ReadFloatList<kEnd>(
      p, static_cast<std::uint64_t>(end - p), 3, chunk.normals,
      number_reading::DirectMantissaLimit());
  if (n < 3) {
    TruncateTo(chunk.normals, before);
    return kParseError;
  }
  ++chunk.normal_count;
  return kOk;
}

// The components of the three index statements.
constexpr std::uint8_t kFaceComponents = kPositionComponent | kTexcoordComponent | kNormalComponent;
constexpr std::uint8_t kPolylineComponents = kPositionComponent | kTexcoordComponent;
constexpr std::uint8_t kPointComponents = kPositionComponent;

// A statement's limits, with the chunk's element counts so far.
inline IndexLimits LimitsOf(const Chunk& chunk, std::uint64_t minimum, std::uint64_t maximum,
                            std::uint8_t allowed) noexcept {
  return {chunk.position_count, chunk.texcoord_count, chunk.normal_count, minimum, maximum,
          allowed};
}

// "f" or "l": the triples, then their count appended to sizes and the statement counted.
template <BodyEnd kEnd, std::uint8_t kAllowed, class Size>
KORVEX_HOT_STATEMENT ErrorCode ParseSizedIndices(const char* p, const char* end,
                                                 const IndexLimits& limits,
                                                 ChunkBuffer<VertexIndex>& indices,
                                                 ChunkBuffer<std::uint8_t>& flags,
                                                 ChunkBuffer<Size>& sizes,
                                                 std::uint64_t& statements) {
  const auto length = static_cast<std::uint64_t>(end - p);
  IndexParseResult parsed;
  if constexpr (kAllowed == kFaceComponents) {
    parsed = number_reading::ReadIndexTriples<kEnd, kAllowed>(p, length, limits, indices, flags);
  } else {
    parsed = ParseIndices<kEnd>(p, length, limits, indices, flags);  // rare: not inlined
  }
  if (parsed.code != kOk) return parsed.code;
  sizes.Reserve(1);
  sizes.Append(static_cast<Size>(parsed.count));
  ++statements;
  return kOk;
}

template <BodyEnd kEnd>
ErrorCode ParseFace(const char* p, const char* end, Chunk& chunk) {
  return ParseSizedIndices<kEnd, kFaceComponents>(p, end, LimitsOf(chunk, 3, kMaxFaceIndices, kFaceComponents),
                           chunk.face_indices, chunk.face_index_flags, chunk.num_face_vertices,
                           chunk.face_count);
}

template <BodyEnd kEnd>
ErrorCode ParsePolyline(const char* p, const char* end, Chunk& chunk) {
  return ParseSizedIndices<kEnd, kPolylineComponents>(p, end, LimitsOf(chunk, 2, kMaxLineIndices, kPolylineComponents),
                           chunk.line_indices, chunk.line_index_flags, chunk.num_line_vertices,
                           chunk.polyline_count);
}

template <BodyEnd kEnd>
ErrorCode ParsePoints(const char* p, const char* end, Chunk& chunk) {
  // All "p" statements of a chunk form one flat list; no count per statement.
  return ParseIndices<kEnd>(p, static_cast<std::uint64_t>(end - p),
                      LimitsOf(chunk, 1, kMaxPointIndices, kPointComponents),
                      chunk.point_indices, chunk.point_index_flags)
      .code;
}

// The most corners a body of length bytes can hold: each takes a digit, and all but the
// last a blank after it. ParseIndices reserves this many, so memory follows the line.
inline std::uint64_t MostCorners(std::uint64_t length) noexcept { return length / 2 + 1; }

// The triples of a full-grammar "f", "l" or "p": any number of them up to most (what the
// statement's counts can hold). On failure the buffers are as they were.
template <BodyEnd kEnd>
KORVEX_HOT_STATEMENT IndexParseResult ParseAnyIndices(const char* p, const char* end,
                                                      const Chunk& chunk, std::uint64_t minimum,
                                                      std::uint8_t allowed, std::uint64_t most,
                                                      ChunkBuffer<VertexIndex>& indices,
                                                      ChunkBuffer<std::uint8_t>& flags) {
  const std::uint64_t before = indices.size;
  const auto length = static_cast<std::uint64_t>(end - p);
  IndexParseResult parsed = ParseIndices<kEnd>(
      p, length, LimitsOf(chunk, minimum, MostCorners(length), allowed), indices, flags);
  if (parsed.code == kOk && parsed.count > most) {
    parsed = {0, ErrorCode::PolygonTooManyIndices};
  }
  if (parsed.code != kOk) {
    TruncateTo(indices, before);
    TruncateTo(flags, before);
  }
  return parsed;
}

// A face above 255 corners stores 0 in num_face_vertices and its count in wide_faces.
template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseAnyFace(const char* p, const char* end, Chunk& chunk) {
  const IndexParseResult parsed = ParseAnyIndices<kEnd>(p, end, chunk, 3, kFaceComponents, UINT32_MAX,
                                                  chunk.face_indices, chunk.face_index_flags);
  if (parsed.code != kOk) return parsed.code;
  chunk.num_face_vertices.Reserve(1);
  if (parsed.count <= kMaxFaceIndices) {
    chunk.num_face_vertices.Append(static_cast<std::uint8_t>(parsed.count));
  } else {
    chunk.wide_faces.push_back({chunk.num_face_vertices.size, parsed.count});
    chunk.num_face_vertices.Append(0);
  }
  ++chunk.face_count;
  return kOk;
}

template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseAnyPolyline(const char* p, const char* end, Chunk& chunk) {
  const IndexParseResult parsed =
      ParseAnyIndices<kEnd>(p, end, chunk, 2, kPolylineComponents, INT32_MAX, chunk.line_indices,
                      chunk.line_index_flags);
  if (parsed.code != kOk) return parsed.code;
  chunk.num_line_vertices.Reserve(1);
  chunk.num_line_vertices.Append(static_cast<std::int32_t>(parsed.count));
  ++chunk.polyline_count;
  return kOk;
}

template <BodyEnd kEnd = BodyEnd::kExact>
KORVEX_HOT_STATEMENT ErrorCode ParseAnyPoints(const char* p, const char* end, Chunk& chunk) {
  return ParseAnyIndices<kEnd>(p, end, chunk, 1, kPointComponents, UINT64_MAX, chunk.point_indices,
                         chunk.point_index_flags)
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

// Where a line's statement begins, for both line parsers.
struct StatementStart {
  const char* p;            // the first non-blank byte, or the line's end
  std::uint64_t available;  // bytes from p to the line's end
  bool single;              // the keyword is p[0] alone (a blank follows it)
};
inline StatementStart StartOfStatement(const char* text, const char* end) noexcept {
  const char* const p = SkipBlanks(text, end);
  const auto available = static_cast<std::uint64_t>(end - p);
  return {p, available, available >= 2 && IsBlank(p[1])};
}

// The commonest statements of a padded line, told by its first bytes for both line
// parsers. The terminator matches no byte compared, so a match lies within the line.
enum class CommonHead { kOther, kVertex, kFace, kNormal, kTexcoord };
inline CommonHead CommonHeadOf(const char* text) noexcept {
  const auto head = static_cast<std::uint32_t>(number_reading::LoadEightBytes(text));
  constexpr std::uint32_t kV = 'v' | ' ' << 8, kF = 'f' | ' ' << 8;
  constexpr std::uint32_t kVn = 'v' | 'n' << 8 | ' ' << 16, kVt = 'v' | 't' << 8 | ' ' << 16;
  if ((head & 0xFFFFu) == kV) return CommonHead::kVertex;
  if ((head & 0xFFFFu) == kF) return CommonHead::kFace;
  if ((head & 0xFFFFFFu) == kVn) return CommonHead::kNormal;
  if ((head & 0xFFFFFFu) == kVt) return CommonHead::kTexcoord;
  return CommonHead::kOther;
}

// The statements of most lines, each a function of its own, so that ParseLine only tells
// them apart and jumps to one: a line then saves and restores registers once, not twice.
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode VertexStatement(const char* p, const char* end,
                                                    Chunk& chunk) {
  return ParseVertex<kEnd>(p, end, chunk);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode NormalStatement(const char* p, const char* end,
                                                    Chunk& chunk) {
  return ParseNormal<kEnd>(p, end, chunk);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode TexcoordStatement(const char* p, const char* end,
                                                      Chunk& chunk) {
  return ParseTexcoord<kEnd>(p, end, chunk);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode FaceStatement(const char* p, const char* end, Chunk& chunk) {
  return ParseFace<kEnd>(p, end, chunk);
}

// ParseLine for any line: dispatched on its first non-blank character.
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode ParseAnyLine(const char* text, std::uint64_t length,
                                                 Chunk& chunk, SharedContext& context) {
  const char* const end = text + length;
  const auto [p, available, single] = StartOfStatement(text, end);
  if (p == end) return kOk;

  switch (*p) {
    case '#':
      return kOk;
    case 'v':
      if (single) return VertexStatement<kEnd>(p + 2, end, chunk);
      if (available >= 3 && IsBlank(p[2])) {
        if (p[1] == 't') return TexcoordStatement<kEnd>(p + 3, end, chunk);
        if (p[1] == 'n') return NormalStatement<kEnd>(p + 3, end, chunk);
      }
      return kParseError;
    // Other words beginning with 'f', 'l' or 'p' (such as "lod" or "parm") are
    // statements this parser does not model; they are passed over.
    case 'f':
      return single ? FaceStatement<kEnd>(p + 2, end, chunk) : kOk;
    case 'l':
      return single ? ParsePolyline<kEnd>(p + 2, end, chunk) : kOk;
    case 'p':
      return single ? ParsePoints<kEnd>(p + 2, end, chunk) : kOk;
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

}  // namespace

template <BodyEnd kEnd>
ErrorCode ParseLine(const char* text, std::uint64_t length, Chunk& chunk,
                    SharedContext& context) {
  if constexpr (kEnd == BodyEnd::kPadded) {
    // The commonest statements first, as ParseAnyLine would tell them.
    const char* const end = text + length;
    switch (CommonHeadOf(text)) {
      case CommonHead::kVertex: return VertexStatement<kEnd>(text + 2, end, chunk);
      case CommonHead::kFace: return FaceStatement<kEnd>(text + 2, end, chunk);
      case CommonHead::kNormal: return NormalStatement<kEnd>(text + 3, end, chunk);
      case CommonHead::kTexcoord: return TexcoordStatement<kEnd>(text + 3, end, chunk);
      case CommonHead::kOther: break;
    }
  }
  return ParseAnyLine<kEnd>(text, length, chunk, context);
}

template ErrorCode ParseLine<BodyEnd::kExact>(const char*, std::uint64_t, Chunk&, SharedContext&);
template ErrorCode ParseLine<BodyEnd::kPadded>(const char*, std::uint64_t, Chunk&,
                                               SharedContext&);

namespace {

// The first '#' that begins a word (at the start or after a blank), or end.
const char* FindComment(const char* p, const char* end) noexcept {
  for (const char* at = p; at != end;) {
    const auto* hash =
        static_cast<const char*>(std::memchr(at, '#', static_cast<std::size_t>(end - at)));
    if (hash == nullptr) return end;
    if (hash == p || IsBlank(hash[-1])) return hash;
    at = hash + 1;
  }
  return end;
}

// A corner's empty trailing slots mean the attribute is absent: "1/", "1//" and "2/2/"
// lose them, so ParseIndices reads "1" and "2/2". Any other use of '/' stays as written
// and fails there.
void DropEmptyTrailingSlots(const char* p, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(end - p));
  while (p != end) {
    const char* word_end = p;
    while (word_end != end && !IsBlank(*word_end)) ++word_end;
    const auto word = std::string_view(p, static_cast<std::size_t>(word_end - p));
    std::size_t keep = word.size();
    const std::size_t first_slash = word.find('/');
    if (first_slash != std::string_view::npos && first_slash != 0 && word.back() == '/') {
      const std::size_t second_slash = word.find('/', first_slash + 1);
      if (second_slash == std::string_view::npos) {
        keep = first_slash;  // "1/"
      } else if (second_slash + 1 == word.size()) {
        // "1//" or "2/2/"; a third slash ("1///") is left to fail.
        keep = second_slash == first_slash + 1 ? first_slash : second_slash;
      }
    }
    out.append(word.data(), keep);
    p = word_end;
    while (p != end && IsBlank(*p)) out.push_back(*p++);
  }
}

// The statement at p (a non-blank, not a comment) in the full grammar, once the line
// has lost its comment and trailing blanks. text[0, length) is the whole line.
__attribute__((noinline)) ErrorCode ParseFullStatement(const char* text, std::uint64_t length,
                                                      const char* p, Chunk& chunk,
                                                      SharedContext& context) {
  const char* end = TrimTrailingBlanks(p, FindComment(p, text + length));
  const char* keyword_end = p;
  while (keyword_end != end && !IsBlank(*keyword_end)) ++keyword_end;
  const auto keyword = std::string_view(p, static_cast<std::size_t>(keyword_end - p));
  const char* body = SkipBlanks(keyword_end, end);

  if (keyword == "v") return ParseVertex(body, end, chunk, /*weight_allowed=*/true);
  if (keyword == "vt") return ParseTexcoord(body, end, chunk, /*minimum=*/1);
  if (keyword == "vn") return ParseNormal(body, end, chunk);
  if (keyword == "f" || keyword == "l" || keyword == "p") {
    DropEmptyTrailingSlots(body, end, chunk.scratch);
    const char* first = chunk.scratch.data();
    const char* last = first + chunk.scratch.size();
    if (keyword == "f") return ParseAnyFace(first, last, chunk);
    if (keyword == "l") return ParseAnyPolyline(first, last, chunk);
    return ParseAnyPoints(first, last, chunk);
  }
  if (keyword == "o" || keyword == "g") return ParseShapeName(body, end, chunk);
  if (keyword == "s") return ParseSmoothingGroup(body, end, chunk);
  if (keyword == "mtllib") {
    if (context.material_library == nullptr || body == end) return kOk;
    return RequestMaterialLibrary(context, chunk.library_requests, Trim(body, end),
                                  std::string_view(text, length), chunk.text_lines);
  }
  if (keyword == "usemtl") {
    if (context.material_library == nullptr) return kOk;
    MaterialRecord& record = chunk.material_records.emplace_back();
    record.name.assign(body, static_cast<std::size_t>(end - body));
    record.line.assign(text, static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxNoticeLine)));
    record.line_num = chunk.text_lines;
    record.face_offset = chunk.num_face_vertices.size;
    return kOk;
  }
  // Free-form geometry (vp, cstype, curv, surf, ...), render attributes (mg, lod, usemap,
  // ...) and other tools' extensions: not part of a polygon mesh.
  return ErrorCode::StatementSkipped;
}

// The common statements as the full grammar reads them, each a function of its own as
// ParseLine's are. text[0, length) is the line, p its keyword. A line the first reading
// refuses (a comment after the values, "v" with w, an empty slot, a face over 255
// corners, ...) has left the chunk as it was and is read again, always exactly, by
// ParseFullStatement, which also gives every error.
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode FullVertexStatement(const char* text, std::uint64_t length,
                                                        const char* p, Chunk& chunk,
                                                        SharedContext& context) {
  if (ParseVertex<kEnd>(p + 2, text + length, chunk, /*weight_allowed=*/true) == kOk) {
    return kOk;
  }
  return ParseFullStatement(text, length, p, chunk, context);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode FullTexcoordStatement(const char* text,
                                                          std::uint64_t length, const char* p,
                                                          Chunk& chunk, SharedContext& context) {
  if (ParseTexcoord<kEnd>(p + 3, text + length, chunk, /*minimum=*/1) == kOk) return kOk;
  return ParseFullStatement(text, length, p, chunk, context);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode FullNormalStatement(const char* text, std::uint64_t length,
                                                        const char* p, Chunk& chunk,
                                                        SharedContext& context) {
  if (ParseNormal<kEnd>(p + 3, text + length, chunk) == kOk) return kOk;
  return ParseFullStatement(text, length, p, chunk, context);
}
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode FullFaceStatement(const char* text, std::uint64_t length,
                                                      const char* p, Chunk& chunk,
                                                      SharedContext& context) {
  const std::uint64_t before = chunk.face_indices.size;
  if (ParseSizedIndices<kEnd, kFaceComponents>(
          p + 2, text + length, LimitsOf(chunk, 3, kMaxFaceIndices, kFaceComponents),
          chunk.face_indices, chunk.face_index_flags, chunk.num_face_vertices,
          chunk.face_count) == kOk) {
    return kOk;
  }
  TruncateTo(chunk.face_indices, before);
  TruncateTo(chunk.face_index_flags, before);
  return ParseFullStatement(text, length, p, chunk, context);
}

// ParseFullLine for any line: dispatched on its first non-blank character.
template <BodyEnd kEnd>
__attribute__((noinline)) ErrorCode ParseOtherFullLine(const char* text, std::uint64_t length,
                                                       Chunk& chunk, SharedContext& context) {
  const char* const end = text + length;
  const auto [p, available, single] = StartOfStatement(text, end);
  if (p == end || *p == '#') return kOk;

  switch (*p) {
    case 'v':
      if (single) return FullVertexStatement<kEnd>(text, length, p, chunk, context);
      if (available >= 3 && IsBlank(p[2])) {
        if (p[1] == 't') return FullTexcoordStatement<kEnd>(text, length, p, chunk, context);
        if (p[1] == 'n') return FullNormalStatement<kEnd>(text, length, p, chunk, context);
      }
      break;
    case 'f':
      if (single) return FullFaceStatement<kEnd>(text, length, p, chunk, context);
      break;
    case 'l':
      if (single && ParseAnyPolyline<kEnd>(p + 2, end, chunk) == kOk) return kOk;
      break;
    case 'p':
      if (single && ParseAnyPoints<kEnd>(p + 2, end, chunk) == kOk) return kOk;
      break;
    default:
      break;
  }
  return ParseFullStatement(text, length, p, chunk, context);
}

}  // namespace

template <BodyEnd kEnd>
ErrorCode ParseFullLine(const char* text, std::uint64_t length, Chunk& chunk,
                        SharedContext& context) {
  if constexpr (kEnd == BodyEnd::kPadded) {
    switch (CommonHeadOf(text)) {
      case CommonHead::kVertex:
        return FullVertexStatement<kEnd>(text, length, text, chunk, context);
      case CommonHead::kFace:
        return FullFaceStatement<kEnd>(text, length, text, chunk, context);
      case CommonHead::kNormal:
        return FullNormalStatement<kEnd>(text, length, text, chunk, context);
      case CommonHead::kTexcoord:
        return FullTexcoordStatement<kEnd>(text, length, text, chunk, context);
      case CommonHead::kOther: break;
    }
  }
  return ParseOtherFullLine<kEnd>(text, length, chunk, context);
}

template ErrorCode ParseFullLine<BodyEnd::kExact>(const char*, std::uint64_t, Chunk&,
                                                  SharedContext&);
template ErrorCode ParseFullLine<BodyEnd::kPadded>(const char*, std::uint64_t, Chunk&,
                                                   SharedContext&);

std::string_view StatementKeyword(const char* text, std::uint64_t length) noexcept {
  const char* const end = text + length;
  const char* first = SkipBlanks(text, end);
  const char* last = first;
  while (last != end && !IsBlank(*last) &&
         static_cast<std::uint64_t>(last - first) < kMaxKeywordLength) {
    ++last;
  }
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

}  // namespace korvex::detail

#undef KORVEX_HOT_STATEMENT
