// IsBlank, SkipBlanks and TrimTrailingBlanks: a space and a horizontal tab are blanks,
// every other byte value is not.
#include <gtest/gtest.h>

#include <string>

#include "base/blanks.h"

namespace korvex::detail {
namespace {

TEST(IsBlank, OnlySpaceAndTabOfAllByteValues) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(IsBlank(static_cast<char>(value)), value == ' ' || value == '\t');
  }
}

TEST(SkipBlanks, StopsAtTheFirstOtherByteOrTheEnd) {
  struct Case {
    std::string text;
    std::size_t skipped;
    std::size_t trimmed_length;
  };
  const Case cases[] = {
      {"", 0, 0},           {" \t \t", 4, 0},     {"x", 0, 1},
      {" \tx\t ", 2, 3},    {"\r x", 0, 3},       {"\n", 0, 1},
      {std::string("\0 ", 2), 0, 1}, {"\x0b\x0c x", 0, 4}, {"\xa0 x", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* first = c.text.data();
    const char* end = first + c.text.size();
    EXPECT_EQ(static_cast<std::size_t>(SkipBlanks(first, end) - first), c.skipped);
    EXPECT_EQ(static_cast<std::size_t>(TrimTrailingBlanks(first, end) - first),
              c.trimmed_length);
  }
}

}  // namespace
}  // namespace korvex::detail
