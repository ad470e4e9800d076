// ParseLine: recognises one OBJ line and appends what it states to the worker's chunk.
// ParseFullLine: the same for the full grammar (ParseOptions::grammar == Grammar::Full).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/number_parser.h"
#include "korvex/error.h"
#include "obj/chunk.h"

namespace korvex::detail {

struct SharedContext;

// text[0, length) is one line without its line feed (and without one carriage return
// before it). Returns NoError when the line was accepted, else the line's failure; it
// writes neither chunk.error nor chunk.text_lines. After a failure the chunk's other
// content is unspecified: the worker stops and the chunk is never merged.
// Throws only std::bad_alloc and the thread start failure of a material load.
// BodyEnd::kPadded is for a line in a block buffer: text[length] is its line feed or
// carriage return and kBodyPadding bytes from there on may be read. Same results.
template <BodyEnd kEnd = BodyEnd::kExact>
ErrorCode ParseLine(const char* text, std::uint64_t length, Chunk& chunk,
                    SharedContext& context);

// The most bytes of a line that a notice, an error or a "usemtl" record of the full grammar
// keeps, and the most bytes of a keyword that tell two kinds of statement apart.
inline constexpr std::uint64_t kMaxNoticeLine = 4096;
inline constexpr std::uint64_t kMaxKeywordLength = 64;
// The most kinds of statement (keyword and code) a parse reports one by one. A parse with
// more reports one notice per code with an empty keyword instead, so that a file of text
// or garbage cannot make a notice of every line.
inline constexpr std::uint64_t kMaxNoticeKinds = 1000;

// text[0, length) is one logical line of any length (continued lines already joined, no
// line feed, no carriage return before it). Beyond ParseLine's grammar it accepts a '#'
// that begins a word as the start of a comment; "v x y z w"; "vt u" and "vt u v w";
// corners with empty trailing slots ("1//", "2/2/"); "f", "l" and "p" of any size (a face
// above 255 corners is recorded in chunk.wide_faces); "o" and "g" without a name; names of
// "o", "g", "usemtl" and "mtllib" trimmed at both ends. Returns NoError, StatementSkipped
// for a statement a polygon loader does not use (free-form geometry, render attributes, an
// unknown keyword), or the line's failure. A failure of the statement itself
// (ObjectFileParseError, IndexOutOfBounds, PolygonTooFewIndices, PolygonTooManyIndices)
// leaves the chunk exactly as it was, so the line can be skipped.
// Throws only std::bad_alloc and the thread start failure of a material load.
// kEnd as for ParseLine.
template <BodyEnd kEnd = BodyEnd::kExact>
ErrorCode ParseFullLine(const char* text, std::uint64_t length, Chunk& chunk,
                        SharedContext& context);

// The keyword of a line: its first word, at most kMaxKeywordLength bytes of it.
std::string_view StatementKeyword(const char* text, std::uint64_t length) noexcept;

}  // namespace korvex::detail
