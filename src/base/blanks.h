// Blanks in OBJ and MTL text: a space or a horizontal tab, nothing else (a carriage
// return included).
#pragma once

#include <cstdint>

namespace korvex::detail {

inline bool IsBlank(char c) noexcept {
  // One range test and one bit test instead of two comparisons.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((std::uint64_t{1} << byte) & ((std::uint64_t{1} << ' ') | (1u << '\t'))) != 0;
}

inline const char* SkipBlanks(const char* p, const char* end) noexcept {
  // Most separators are one space: that case takes a single comparison.
  if (p != end && *p == ' ') ++p;
  while (p != end && IsBlank(*p)) ++p;
  return p;
}

// The end of [first, end) without its trailing blanks.
inline const char* TrimTrailingBlanks(const char* first, const char* end) noexcept {
  while (end != first && IsBlank(end[-1])) --end;
  return end;
}

}  // namespace korvex::detail
