// Number and index parsing: one forward pass over a statement body, no allocation.
// Results are written straight through the buffer pointers after one Reserve per call;
// the buffer sizes are committed once, on success and failure alike. The readers
// themselves are in number_readers.h.
#include "base/number_parser.h"

#include <charconv>
#include <system_error>

#include "base/number_readers.h"

namespace korvex::detail {

using number_reading::ConvertFloat;
using number_reading::DirectMantissaLimit;
using number_reading::ReadIndexTriples;

// Passing first as the floor as well forbids any read before the number. With fewer than eight
// bytes in all, as in "1.5", no word can be loaded and the digits are taken one by one.
const char* ParseFloat(const char* first, const char* last, float& value) noexcept {
  return ConvertFloat<BodyEnd::kExact>(first, last, first, DirectMantissaLimit(), value);
}

// With text as the floor, a number near last can be loaded as the word at last - 8 and shifted
// down. Four bytes left after at least four earlier ones are shifted by 32 bits.
const char* ParseFloatInText(const char* text, const char* first, const char* last,
                             float& value) noexcept {
  return ConvertFloat<BodyEnd::kExact>(first, last, text, DirectMantissaLimit(), value);
}

template <BodyEnd kEnd>
int ReadFloatsInText(const char* text, const char*& p, const char* end, float* values,
                     int maximum) noexcept {
  // The rounding mode is looked up once here for the whole run of numbers, not once per number.
  return number_reading::ReadFloats<kEnd>(text, p, end, values, maximum, DirectMantissaLimit());
}

const char* ParseUnsigned(const char* first, const char* last, std::uint32_t& value) noexcept {
  // Parsed apart from value, so a failure such as "4294967296" leaves the caller's variable
  // untouched.
  std::uint32_t parsed;
  const std::from_chars_result result = std::from_chars(first, last, parsed, 10);
  if (result.ec != std::errc()) return nullptr;
  value = parsed;
  return result.ptr;
}

// The template bodies are defined in this source file, so callers elsewhere link against these two
// instantiations.
template int ReadFloatsInText<BodyEnd::kExact>(const char*, const char*&, const char*, float*,
                                                int) noexcept;
template int ReadFloatsInText<BodyEnd::kPadded>(const char*, const char*&, const char*, float*,
                                                 int) noexcept;

template <BodyEnd kEnd>
std::uint64_t ParseFloats(const char* text, std::uint64_t length, std::uint64_t maximum,
                          ChunkBuffer<float>& buffer) {
  // A return of 0 does not mean the buffer is unchanged: with a maximum of 3, "1 2 3 4" appends
  // three floats, then fails on the leftover 4. A blank body also returns 0.
  return number_reading::ReadFloatList<kEnd>(text, length, maximum, buffer,
                                             DirectMantissaLimit());
}

template std::uint64_t ParseFloats<BodyEnd::kExact>(const char*, std::uint64_t, std::uint64_t,
                                                    ChunkBuffer<float>&);
template std::uint64_t ParseFloats<BodyEnd::kPadded>(const char*, std::uint64_t, std::uint64_t,
                                                     ChunkBuffer<float>&);

template <BodyEnd kEnd>
IndexParseResult ParseIndices(const char* text, std::uint64_t length, const IndexLimits& limits,
                              ChunkBuffer<VertexIndex>& indices,
                              ChunkBuffer<std::uint8_t>& flags) {
  // The components of "f", "l" and "p".
  constexpr std::uint8_t kAll = kPositionComponent | kTexcoordComponent | kNormalComponent;
  constexpr std::uint8_t kNoNormal = kPositionComponent | kTexcoordComponent;
  // Turns the run-time set into a template argument, so the loop for each common set is compiled
  // without tests of the allowed components. With 8 positions before it, "-1/2" is stored as 7, 1,
  // -1 with the RelativePosition bit set.
  switch (limits.allowed) {
    case kAll:
      return ReadIndexTriples<kEnd, kAll>(text, length, limits, indices, flags);
    case kNoNormal:
      return ReadIndexTriples<kEnd, kNoNormal>(text, length, limits, indices, flags);
    case kPositionComponent:
      return ReadIndexTriples<kEnd, kPositionComponent>(text, length, limits, indices, flags);
    // The argument 0 makes the reader take the set from limits.allowed, so another combination,
    // such as position with normal, is still honoured, with its tests made at run time.
    default:
      return ReadIndexTriples<kEnd, 0>(text, length, limits, indices, flags);
  }
}

template IndexParseResult ParseIndices<BodyEnd::kExact>(const char*, std::uint64_t,
                                                        const IndexLimits&,
                                                        ChunkBuffer<VertexIndex>&,
                                                        ChunkBuffer<std::uint8_t>&);
template IndexParseResult ParseIndices<BodyEnd::kPadded>(const char*, std::uint64_t,
                                                         const IndexLimits&,
                                                         ChunkBuffer<VertexIndex>&,
                                                         ChunkBuffer<std::uint8_t>&);

}  // namespace korvex::detail
