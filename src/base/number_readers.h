// The readers behind number_parser.h, inline, so that the line parser's statements read
// their bodies without a call per body; the rare forms go to readers kept out of line.
// Everything here is a detail of number_parser.h: callers outside the statement parser use
// the declarations there.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <fast_float/fast_float.h>

#include "base/blanks.h"
#include "base/number_parser.h"

#define KORVEX_NUMBER_INLINE __attribute__((always_inline)) inline

namespace korvex::detail::number_reading {


inline bool IsDigit(char c) noexcept {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Whether the byte at p (p <= end) is c, which it never is at end: a padded body's
// terminator is no character the readers look for, so it needs no end test.
template <BodyEnd kEnd>
inline bool At(const char* p, const char* end, char c) noexcept {
  return (kEnd == BodyEnd::kPadded || p != end) && *p == c;
}

// SkipBlanks; the terminator of a padded body is no blank, so the loop stops there.
template <BodyEnd kEnd>
inline const char* SkipBlanksIn(const char* p, const char* end) noexcept {
  if constexpr (kEnd == BodyEnd::kPadded) {
    if (*p == ' ') ++p;
    while (IsBlank(*p)) ++p;
    return p;
  }
  return SkipBlanks(p, end);
}

// The characters a number may begin with: a digit, '-', '.', or the first letter of
// "nan", "inf" or "infinity". Checking this ourselves keeps '+' and leading white space
// failures even when fast_float is built with FASTFLOAT_ALLOWS_LEADING_PLUS or
// FASTFLOAT_SKIP_WHITE_SPACE.
inline bool CanBeginNumber(char c) noexcept {
  if (IsDigit(c) || c == '-' || c == '.') return true;
  const char lower = static_cast<char>(c | 0x20);
  return lower == 'n' || lower == 'i';
}

// The eight bytes at p, the first in the lowest byte whatever the machine's byte order.
inline std::uint64_t LoadEightBytes(const char* p) noexcept {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  bytes = __builtin_bswap64(bytes);
#endif
  return bytes;
}

// Up to eight bytes from p on, first in the lowest byte, zero bytes past end. Only
// [floor, end) is read: near end the word is read at end - 8 and shifted, which needs
// eight bytes from floor to end. Returns false when neither read fits. A padded body
// (BodyEnd::kPadded, p <= end) is read at p: what follows its terminator is never used.
template <BodyEnd kEnd>
inline bool LoadUpToEightBytes(const char* p, const char* end, const char* floor,
                               std::uint64_t& bytes) noexcept {
  if constexpr (kEnd == BodyEnd::kPadded) {
    bytes = LoadEightBytes(p);
    return true;
  }
  const auto left = end - p;
  if (left >= 8) {
    bytes = LoadEightBytes(p);
    return true;
  }
  if (left == 0 || end - floor < 8) return false;
  bytes = LoadEightBytes(end - 8) >> (8 * (8 - left));
  return true;
}

// The run of digits that eight bytes (first in the lowest byte) begin with: its length and
// the bytes less '0'. Subtracting '0' borrows only out of a byte below it, a non-digit, and
// a byte of 0 to 9 plus 0x76 stays below 0x80, so every byte up to the first non-digit is
// judged right; those after it may not be, which does not matter.
struct DigitRun {
  unsigned count;
  std::uint64_t values;
};
inline DigitRun LeadingDigits(std::uint64_t bytes) noexcept {
  const std::uint64_t values = bytes - 0x3030303030303030u;
  const std::uint64_t not_digit = (values | (values + 0x7676767676767676u)) & 0x8080808080808080u;
  return {not_digit == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(not_digit)) / 8u, values};
}

// The number that the first run.count (1 to 8) digits of a run spell.
inline std::uint32_t DigitRunValue(const DigitRun& run) noexcept {
  // Only the digits are kept, moved up so that zero bytes (leading zeros) come first.
  std::uint64_t digits = run.values << (8 * (8 - run.count));
  digits = (digits * 2561) >> 8;
  digits = ((digits & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  return static_cast<std::uint32_t>(((digits & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32);
}

inline const char* ConvertFloatInFull(const char* first, const char* last, float& value) noexcept {
  if (first == last || !CanBeginNumber(*first)) return nullptr;
  float parsed;
  // auto: the result type is a template (from_chars_result_t<char>) in fast_float 8.x.
  const auto result =
      fast_float::from_chars(first, last, parsed, fast_float::chars_format::general);
  // fast_float 8.x reports overflow and underflow as result_out_of_range while storing
  // infinity or zero; 3.9 reports success with the same value. Both are successes here.
  if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range) return nullptr;
  value = parsed;
  return result.ptr;
}


inline constexpr std::uint64_t kPowersOfTen[9] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};

// Integers up to 2^24 and powers of ten up to 10^10 are exact floats.
inline constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << 24;
inline constexpr float kExactPowersOfTen[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f,  1e5f,
                                         1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// Whether float arithmetic rounds to nearest (the default): only then is one division the
// correctly rounded quotient. The volatile load keeps the test from being folded away.
inline bool RoundsToNearest() noexcept {
  static volatile float smallest = std::numeric_limits<float>::min();
  const float tiny = smallest;
  return tiny + 1.0f == 1.0f - tiny;
}

// The largest mantissa converted by one operation: kMaxExactMantissa under round-to-nearest,
// else 0 (zero is exact in every mode). One integer the loops keep, where a flag of the
// rounding mode would be tested again for every number.
inline std::uint64_t DirectMantissaLimit() noexcept {
  return RoundsToNearest() ? kMaxExactMantissa : 0;
}

// The most decimal digits whose value always fits in 64 bits.
inline constexpr int kMaxMantissaDigits = 19;

// Appends the digits at p to mantissa and counts them in digits; returns the position after
// them. Stops early, with digits above kMaxMantissaDigits, when the mantissa would overflow.
template <BodyEnd kEnd>
inline const char* AddDigits(const char* p, const char* end, const char* floor,
                             std::uint64_t& mantissa, int& digits) noexcept {
  std::uint64_t bytes;
  while (LoadUpToEightBytes<kEnd>(p, end, floor, bytes)) {
    const DigitRun run = LeadingDigits(bytes);
    const unsigned count = run.count;
    if (count == 0) return p;
    digits += static_cast<int>(count);
    if (digits > kMaxMantissaDigits) return p;
    mantissa = mantissa * kPowersOfTen[count] + DigitRunValue(run);
    p += count;
    if (count < 8) return p;
  }
  for (; p != end && IsDigit(*p); ++p) {
    if (++digits > kMaxMantissaDigits) return p;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return p;
}

// The common form digits[.digits] with fewer than eight whole digits: up to eight digits
// in all are gathered into one word and converted in one step, more in one step per run
// (a fraction of eight or more digits by AddDigits). Returns false, with nothing changed,
// for anything else.
template <BodyEnd kEnd>
inline bool ReadShortDecimal(const char*& p, const char* end, const char* floor,
                             std::uint64_t& mantissa, int& digits,
                             std::int64_t& exponent) noexcept {
  std::uint64_t bytes;
  if (!LoadUpToEightBytes<kEnd>(p, end, floor, bytes)) return false;
  const DigitRun whole = LeadingDigits(bytes);
  if (whole.count == 8) return false;
  const unsigned after = static_cast<unsigned>(bytes >> (8 * whole.count)) & 0xFFu;
  if (after != '.') {
    // An integer; a zero byte past end is never '.'.
    if (whole.count == 0) return false;
    mantissa = DigitRunValue(whole);
    digits = static_cast<int>(whole.count);
    p += whole.count;
    return true;
  }
  const char* const fraction = p + whole.count + 1;
  if (!LoadUpToEightBytes<kEnd>(fraction, end, floor, bytes)) {
    if (fraction != end || whole.count == 0) return false;
    // "digits." at the end of the text.
    mantissa = DigitRunValue(whole);
    digits = static_cast<int>(whole.count);
    p = fraction;
    return true;
  }
  const DigitRun part = LeadingDigits(bytes);
  if (part.count == 8) {
    // A long fraction: the digit loop goes on from the whole digits read here.
    mantissa = whole.count == 0 ? 0 : DigitRunValue(whole);
    digits = static_cast<int>(whole.count);
    p = AddDigits<kEnd>(fraction, end, floor, mantissa, digits);
    exponent = fraction - p;
    return true;
  }
  const unsigned count = whole.count + part.count;
  if (count == 0) return false;
  if (count <= 8) {
    // The whole digits in the low bytes, the fraction digits above them; DigitRunValue
    // drops what lies beyond count.
    const std::uint64_t low = whole.values & ((std::uint64_t{1} << (8 * whole.count)) - 1);
    mantissa = DigitRunValue(DigitRun{count, low | (part.values << (8 * whole.count))});
  } else {
    // Nine to fourteen digits, both runs at least two long: one step for each run.
    mantissa = std::uint64_t{DigitRunValue(whole)} * kPowersOfTen[part.count] +
               DigitRunValue(part);
  }
  digits = static_cast<int>(count);
  exponent = -static_cast<std::int64_t>(part.count);
  p = fraction + part.count;
  return true;
}

// The plain decimal form, [-]digits[.digits][e[+|-]digits] with at most 19 digits before
// the exponent and at most four in it, is scanned here once; its mantissa and exponent go
// straight to fast_float's exact conversion (the same one its own parser ends in). Every
// other text, and the rare value that conversion cannot settle, goes to the full parser.
// Inlined into its loops: a call per number costs more than the rest of a short number.
// direct_limit: DirectMantissaLimit(), asked once per call of the loops (the rounding mode
// belongs to the thread and nothing here changes it).
template <BodyEnd kEnd>
__attribute__((always_inline)) inline const char* ConvertFloat(const char* first,
                                                              const char* last,
                                                              const char* floor,
                                                              std::uint64_t direct_limit,
                                                              float& value) noexcept {
  const char* p = first;
  const bool negative = At<kEnd>(p, last, '-');
  p += negative;
  std::uint64_t mantissa = 0;
  int digits = 0;
  std::int64_t exponent = 0;
  if (!ReadShortDecimal<kEnd>(p, last, floor, mantissa, digits, exponent)) {
    p = AddDigits<kEnd>(p, last, floor, mantissa, digits);
    if (At<kEnd>(p, last, '.')) {
      const char* const fraction = p + 1;
      p = AddDigits<kEnd>(fraction, last, floor, mantissa, digits);
      exponent = fraction - p;
    }
  }
  if (digits == 0 || digits > kMaxMantissaDigits) return ConvertFloatInFull(first, last, value);
  if ((kEnd == BodyEnd::kPadded || p != last) && (*p | 0x20) == 'e') {
    const char* q = p + 1;
    const bool negative_exponent = q != last && *q == '-';
    q += q != last && (*q == '-' || *q == '+');
    const char* const exponent_digits = q;
    std::int64_t written = 0;
    for (; q != last && IsDigit(*q); ++q) {
      if (q - exponent_digits == 4) return ConvertFloatInFull(first, last, value);
      written = written * 10 + (*q - '0');
    }
    if (q == exponent_digits) return ConvertFloatInFull(first, last, value);
    exponent += negative_exponent ? -written : written;
    p = q;
  }
  // Both operands exact in float, so one correctly rounded operation gives the nearest
  // float: what fast_float itself does first for such numbers.
  if (mantissa <= direct_limit && static_cast<std::uint64_t>(exponent + 10) <= 20) {
    const float exact = static_cast<float>(mantissa);
    value = exponent < 0 ? exact / kExactPowersOfTen[-exponent] : exact * kExactPowersOfTen[exponent];
    if (negative) value = -value;
    return p;
  }
  const fast_float::adjusted_mantissa rounded =
      fast_float::compute_float<fast_float::binary_format<float>>(exponent, mantissa);
  if (rounded.power2 < 0) return ConvertFloatInFull(first, last, value);
  fast_float::to_float(negative, rounded, value);
  return p;
}

// ConvertFloat out of line, for what ReadFloat leaves to it: rare forms whose code, inlined
// into the loops, would cost the common form registers.
template <BodyEnd kEnd>
__attribute__((noinline)) const char* ConvertFloatOutOfLine(const char* first,
                                                            const char* last,
                                                            const char* floor,
                                                            std::uint64_t direct_limit,
                                                            float& value) noexcept {
  return ConvertFloat<kEnd>(first, last, floor, direct_limit, value);
}

// The nearest float to [-]mantissa x 10^exponent for a mantissa the direct division does
// not take, as ConvertFloat finishes such a number; text[first, last) is the number, for
// the full parser when that conversion cannot settle it.
inline __attribute__((noinline)) const char* ConvertScaled(bool negative, std::uint64_t mantissa,
                                                   std::int64_t exponent, const char* first,
                                                   const char* last, const char* next,
                                                   float& value) noexcept {
  const fast_float::adjusted_mantissa rounded =
      fast_float::compute_float<fast_float::binary_format<float>>(exponent, mantissa);
  if (rounded.power2 < 0) return ConvertFloatInFull(first, last, value);
  fast_float::to_float(negative, rounded, value);
  return next;
}

// -magnitude when negative, else magnitude (not negative itself), without a branch: the
// signs of coordinates follow no pattern a predictor could learn.
inline float WithSign(float magnitude, bool negative) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  bits |= static_cast<std::uint32_t>(negative) << 31;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ConvertFloat, with the commonest form of a padded body read first: [-]digits[.digits]
// of one to eight digits in all and no exponent, gathered from two words (what
// ConvertFloat would make of it, with fewer tests). Every other text goes to ConvertFloat.
template <BodyEnd kEnd>
__attribute__((always_inline)) inline const char* ReadFloat(const char* first, const char* last,
                                                           const char* floor,
                                                           std::uint64_t direct_limit,
                                                           float& value) noexcept {
  if constexpr (kEnd == BodyEnd::kPadded) {
    const bool negative = *first == '-';
    const char* const p = first + negative;
    const std::uint64_t bytes = LoadEightBytes(p);
    const DigitRun whole = LeadingDigits(bytes);
    if (whole.count < 8) {
      const unsigned after = static_cast<unsigned>(bytes >> (8 * whole.count)) & 0xFFu;
      std::uint32_t mantissa = 0;
      unsigned fraction_digits = 0;
      const char* next = nullptr;
      if (after == '.') {
        const char* const fraction = p + whole.count + 1;
        const std::uint64_t fraction_bytes = LoadEightBytes(fraction);
        const DigitRun part = LeadingDigits(fraction_bytes);
        const unsigned count = whole.count + part.count;
        // A run of eight has no end byte here (the test below refuses it); the mask keeps
        // its shift defined.
        const unsigned end_byte =
            static_cast<unsigned>(fraction_bytes >> ((8 * part.count) & 63)) & 0xFFu;
        if ((part.count < 8) & (count - 1 < 8) & ((end_byte | 0x20) != 'e')) {
          const std::uint64_t low = whole.values & ((std::uint64_t{1} << (8 * whole.count)) - 1);
          mantissa = DigitRunValue(DigitRun{count, low | (part.values << (8 * whole.count))});
          fraction_digits = part.count;
          next = fraction + part.count;
        }
      } else if (whole.count != 0 && (after | 0x20) != 'e') {
        mantissa = DigitRunValue(whole);
        next = p + whole.count;
      }
      if (next != nullptr) {
        if (mantissa <= direct_limit) {
          const float exact = static_cast<float>(mantissa) / kExactPowersOfTen[fraction_digits];
          value = WithSign(exact, negative);
          return next;
        }
        return ConvertScaled(negative, mantissa, -static_cast<std::int64_t>(fraction_digits),
                             first, last, next, value);
      }
    }
    return ConvertFloatOutOfLine<kEnd>(first, last, floor, direct_limit, value);
  }
  return ConvertFloat<kEnd>(first, last, floor, direct_limit, value);
}

// One index number as read: on NoError, magnitude and sign, and end after its digits.
struct IndexNumber {
  const char* end;
  std::uint32_t magnitude;
  bool negative;
  ErrorCode code;
};

// The general form of ReadIndexNumber below, from p on. Returned by value, so that the
// caller's position and result stay in registers.
inline __attribute__((noinline)) IndexNumber ReadIndexNumberSlow(const char* p,
                                                          const char* end) noexcept {
  IndexNumber number{p, 0, false, ErrorCode::ObjectFileParseError};
  if (p != end && *p == '-') {
    number.negative = true;
    ++p;
    if (p == end) return number;
  }
  bool zero = false;
  while (p != end && *p == '0') {
    zero = true;
    ++p;
  }
  if (p == end || !IsDigit(*p)) {
    if (zero) number.code = ErrorCode::IndexOutOfBounds;
    return number;
  }
  std::uint64_t value = 0;
  int digits = 0;
  do {
    if (++digits > 10) return number;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  } while (p != end && IsDigit(*p));
  if (value > (number.negative ? 2147483648u : 2147483647u)) return number;
  number.end = p;
  number.magnitude = static_cast<std::uint32_t>(value);
  number.code = ErrorCode::NoError;
  return number;
}

// Reads one index number at p: an optional '-', leading zeros (not counted), then at most
// ten significant digits. On NoError, magnitude is in 1..2147483647 (positive) or
// 1..2147483648 (negative). A number written as zero gives IndexOutOfBounds; no digit,
// more than ten significant digits or a value outside the signed 32-bit range give
// ObjectFileParseError. end is the first character after the digits.
// Up to eight digits take one word-wide step where eight bytes of [floor, end) can be
// read around them; anything else takes the digit loop.
// In a padded body q[8] may be read whenever eight digits follow q (the terminator stops
// them at end).
template <BodyEnd kEnd>
inline IndexNumber ReadIndexNumber(const char* p, const char* end, const char* floor) noexcept {
  const char* q = p + At<kEnd>(p, end, '-');
  std::uint64_t bytes;
  if (LoadUpToEightBytes<kEnd>(q, end, floor, bytes)) {
    const DigitRun run = LeadingDigits(bytes);
    const unsigned count = run.count;
    // Up to eight digits cannot overflow; a ninth digit takes the loop. Digits that are
    // all zeros (the slow path's answer too) are told before their value is formed.
    if (count != 0 && (count < 8 || (kEnd == BodyEnd::kExact && q + 8 == end) ||
                       !IsDigit(q[8])) &&
        (run.values << (8 * (8 - count))) != 0) {
      return {q + count, DigitRunValue(run), q != p, ErrorCode::NoError};
    }
  }
  return ReadIndexNumberSlow(p, end);
}

// The stored value of one component: n - 1 for a positive n, count - k (32-bit two's
// complement, negative when the element lies in an earlier chunk) for a negative -k.
inline std::int32_t StoredIndex(const IndexNumber& number, std::uint32_t count) noexcept {
  return static_cast<std::int32_t>(number.negative ? count - number.magnitude
                                                   : number.magnitude - 1);
}

// ReadFloatsInText, with the rounding mode's DirectMantissaLimit() given.
template <BodyEnd kEnd>
KORVEX_NUMBER_INLINE int ReadFloats(const char* text, const char*& p, const char* end,
                                    float* values, int maximum,
                                    std::uint64_t direct_limit) noexcept {
  int count = 0;
  while (count < maximum) {
    const char* start = SkipBlanksIn<kEnd>(p, end);
    if (start == end) break;
    const char* next = ReadFloat<kEnd>(start, end, text, direct_limit, values[count]);
    if (next == nullptr) break;
    p = next;
    ++count;
  }
  return count;
}

// ParseFloats, with the rounding mode's DirectMantissaLimit() given.
template <BodyEnd kEnd>
KORVEX_NUMBER_INLINE std::uint64_t ReadFloatList(const char* text, std::uint64_t length,
                                                 std::uint64_t maximum, ChunkBuffer<float>& buffer,
                                                 std::uint64_t direct_limit) {
  buffer.Reserve(maximum);
  float* const out = buffer.data.get() + buffer.size;
  const char* const end = text + length;
  const char* p = SkipBlanksIn<kEnd>(text, end);
  std::uint64_t taken = 0;
  bool ok = true;
  while (taken < maximum && p != end) {
    p = ReadFloat<kEnd>(p, end, text, direct_limit, out[taken]);
    if (p == nullptr) {
      ok = false;
      break;
    }
    ++taken;
    p = SkipBlanksIn<kEnd>(p, end);
  }
  buffer.size += taken;
  buffer.free -= taken;
  // Anything left over (a number beyond the maximum, a trailing word) fails the body.
  if (!ok || SkipBlanksIn<kEnd>(p, end) != end) return 0;
  return taken;
}

// ParseIndices with the allowed components known at compile time (kAllowed; 0 reads
// them from limits.allowed), which frees the loop of their tests.
template <BodyEnd kEnd, std::uint8_t kAllowed>
KORVEX_NUMBER_INLINE IndexParseResult ReadIndexTriples(const char* text, std::uint64_t length,
                                  const IndexLimits& limits, ChunkBuffer<VertexIndex>& indices,
                                  ChunkBuffer<std::uint8_t>& flags) {
  const std::uint8_t allowed = kAllowed != 0 ? kAllowed : limits.allowed;
  const std::uint64_t minimum = limits.minimum;
  const std::uint64_t maximum = limits.maximum;
  // The triple that takes the count past the maximum is stored before the comparison.
  indices.Reserve(maximum + 1);
  flags.Reserve(maximum + 1);
  VertexIndex* const out = indices.data.get() + indices.size;
  std::uint8_t* const flag_out = flags.data.get() + flags.size;

  // Relative indices are computed modulo 2^32, so only the low 32 bits of a count matter.
  const auto positions = static_cast<std::uint32_t>(limits.position_count);
  const auto texcoords = static_cast<std::uint32_t>(limits.texcoord_count);
  const auto normals = static_cast<std::uint32_t>(limits.normal_count);
  const bool position_allowed = (allowed & kPositionComponent) != 0;
  const bool texcoord_allowed = (allowed & kTexcoordComponent) != 0;
  const bool normal_allowed = (allowed & kNormalComponent) != 0;

  const char* p = text;
  const char* const end = text + length;
  std::uint64_t count = 0;
  ErrorCode code = ErrorCode::NoError;

  while (true) {
    p = SkipBlanksIn<kEnd>(p, end);
    if (p == end) break;

    const IndexNumber position = ReadIndexNumber<kEnd>(p, end, text);
    code = position.code;
    if (code != ErrorCode::NoError) break;
    if (!position_allowed) {
      code = ErrorCode::ObjectFileParseError;
      break;
    }
    p = position.end;
    VertexIndex triple{StoredIndex(position, positions), -1, -1};
    unsigned flag = position.negative ? unsigned{RelativePosition} : 0u;

    // A slot that ends the body fails. In a padded body no end test is needed for that:
    // the terminator is no digit, so the number read there fails with the same code.
    if (At<kEnd>(p, end, '/')) {
      ++p;
      if (kEnd == BodyEnd::kExact && p == end) {
        code = ErrorCode::ObjectFileParseError;
      } else {
        bool has_normal = *p == '/';
        if (!has_normal) {
          const IndexNumber texcoord = ReadIndexNumber<kEnd>(p, end, text);
          code = texcoord.code;
          if (code == ErrorCode::NoError && !texcoord_allowed) {
            code = ErrorCode::ObjectFileParseError;
          }
          if (code == ErrorCode::NoError) {
            p = texcoord.end;
            triple.texcoord_index = StoredIndex(texcoord, texcoords);
            if (texcoord.negative) flag |= RelativeTexcoord;
            has_normal = At<kEnd>(p, end, '/');
          }
        }
        if (code == ErrorCode::NoError && has_normal) {
          ++p;  // the second '/'
          if (kEnd == BodyEnd::kExact && p == end) {
            code = ErrorCode::ObjectFileParseError;
          } else {
            const IndexNumber normal = ReadIndexNumber<kEnd>(p, end, text);
            code = normal.code;
            if (code == ErrorCode::NoError && !normal_allowed) {
              code = ErrorCode::ObjectFileParseError;
            }
            if (code == ErrorCode::NoError) {
              p = normal.end;
              triple.normal_index = StoredIndex(normal, normals);
              if (normal.negative) flag |= RelativeNormal;
            }
          }
        }
      }
    }

    // A triple whose position was accepted has been appended, even when a later
    // component fails; the failed statement's chunk is discarded anyway.
    out[count] = triple;
    flag_out[count] = static_cast<std::uint8_t>(flag);
    ++count;
    if (code != ErrorCode::NoError || count > maximum) break;
  }

  indices.size += count;
  indices.free -= count;
  flags.size += count;
  flags.free -= count;

  if (code == ErrorCode::NoError) {
    if (count < minimum) {
      code = ErrorCode::PolygonTooFewIndices;
    } else if (count > maximum) {
      code = ErrorCode::PolygonTooManyIndices;
    }
  }
  if (code != ErrorCode::NoError) return {0, code};
  return {count, ErrorCode::NoError};
}

}  // namespace korvex::detail::number_reading

#undef KORVEX_NUMBER_INLINE
