// Number and index parsing for OBJ and MTL statement bodies.
//
// All routines read the byte range [first, last) only (no terminating NUL is needed),
// make one forward pass, never allocate and report failure through their result.
#pragma once

#include <cstdint>

#include "base/chunk_buffer.h"
#include "base/index_flags.h"
#include "korvex/error.h"
#include "korvex/result.h"

namespace korvex::detail {

// Where a statement body text[0, length) ends. kExact: nothing past text + length is read.
// kPadded: text[length] is the line's terminator (a line feed or a carriage return, which
// no number runs into) and the kBodyPadding bytes from it may be read, which spares the
// readers most end tests; what lies beyond the terminator never changes a result.
enum class BodyEnd : std::uint8_t { kExact, kPadded };
inline constexpr std::uint64_t kBodyPadding = 16;

// Converts the decimal number that begins exactly at first to the nearest 32-bit float
// (fixed or scientific notation, '.' as decimal point, nan/inf words). A leading blank or
// '+' fails. Overflow gives infinity and underflow zero, both successes.
// Returns the position after the number, or nullptr on failure (value not written).
const char* ParseFloat(const char* first, const char* last, float& value) noexcept;

// ParseFloat where the bytes of [text, first) may be read too (text <= first): a number
// near last is then read a word at a time. Same results as ParseFloat.
const char* ParseFloatInText(const char* text, const char* first, const char* last,
                             float& value) noexcept;

// Up to maximum floats from p on, each after optional blanks, into values; stops at the
// first text that does not convert. Returns how many were read and leaves p after the last
// one. Bytes of [text, p) may be read too (text <= p).
template <BodyEnd kEnd = BodyEnd::kExact>
int ReadFloatsInText(const char* text, const char*& p, const char* end, float* values,
                     int maximum) noexcept;

// Converts decimal digits at first (no sign, no blank) to an unsigned 32-bit value.
// Returns the position after the digits, or nullptr when there is no digit at first or
// the value exceeds 4294967295.
const char* ParseUnsigned(const char* first, const char* last, std::uint32_t& value) noexcept;

// Reads up to maximum blank-separated floats of text[0, length) into buffer (after
// reserving maximum). Returns how many were appended, or 0 when a number does not convert
// or anything but blanks follows the numbers. Values appended before a failure stay.
template <BodyEnd kEnd = BodyEnd::kExact>
std::uint64_t ParseFloats(const char* text, std::uint64_t length, std::uint64_t maximum,
                          ChunkBuffer<float>& buffer);

struct IndexParseResult {
  std::uint64_t count;  // triples appended; 0 on failure
  ErrorCode code;       // NoError, ObjectFileParseError, IndexOutOfBounds,
                        // PolygonTooFewIndices or PolygonTooManyIndices
};

// What the index triples of one statement are read against.
struct IndexLimits {
  // Elements of each kind before the statement (in its chunk): what a negative index
  // counts back from.
  std::uint64_t position_count;
  std::uint64_t texcoord_count;
  std::uint64_t normal_count;
  std::uint64_t minimum;  // fewest triples the statement holds
  std::uint64_t maximum;  // most triples the statement holds
  std::uint8_t allowed;   // IndexComponents the statement may write
};

// Reads the index triples of an "f", "l" or "p" body. Positive n is stored as n - 1;
// negative -k as (the element count given) - k in 32-bit two's complement, with its
// IndexFlags bit set in the flag byte appended beside the triple; an absent texcoord or
// normal as -1. Reserves limits.maximum + 1 triples and flag bytes first.
template <BodyEnd kEnd = BodyEnd::kExact>
IndexParseResult ParseIndices(const char* text, std::uint64_t length, const IndexLimits& limits,
                              ChunkBuffer<VertexIndex>& indices,
                              ChunkBuffer<std::uint8_t>& flags);

}  // namespace korvex::detail
