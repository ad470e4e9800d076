// Blanks in OBJ and MTL text: a space or a horizontal tab, nothing else (a carriage
// return included).
#pragma once

namespace korvex::detail {

inline bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

inline const char* SkipBlanks(const char* p, const char* end) noexcept {
  while (p != end && IsBlank(*p)) ++p;
  return p;
}

// The end of [first, end) without its trailing blanks.
inline const char* TrimTrailingBlanks(const char* first, const char* end) noexcept {
  while (end != first && IsBlank(end[-1])) --end;
  return end;
}

}  // namespace korvex::detail
