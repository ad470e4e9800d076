// The line feed searches: the wide one answers as the portable one for every start, length
// and position of the line feeds, whatever lies in the padding after the text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "base/line_feeds.h"

namespace korvex::detail {
namespace {

TEST(LineFeeds, SearchesAgreeOnEveryStartAndLength) {
  constexpr std::uint64_t kText = 200;
  std::mt19937 random(99);
  for (int round = 0; round < 40; ++round) {
    // Few line feeds in some rounds, many in others; the padding full of them.
    const unsigned one_in = round % 2 == 0 ? 5u : 60u;
    std::unique_ptr<char[]> buffer(new char[kText + kLineFeedPadding]);
    for (std::uint64_t i = 0; i < kText; ++i) {
      buffer[i] = random() % one_in == 0 ? '\n' : static_cast<char>('a' + random() % 26);
    }
    for (std::uint64_t i = kText; i < kText + kLineFeedPadding; ++i) buffer[i] = '\n';
    for (std::uint64_t start = 0; start <= kText; ++start) {
      for (std::uint64_t length = 0; start + length <= kText; ++length) {
        const char* text = buffer.get() + start;
        const char* portable = FindLineFeedPortable(text, length);
        ASSERT_EQ(FindLineFeedPadded(text, length), portable)
            << "round " << round << ", start " << start << ", length " << length;
#if defined(__SSE2__)
        ASSERT_EQ(FindLineFeedWide(text, length), portable);
#endif
      }
    }
  }
}

TEST(LineFeeds, FindsTheFirstOfSeveralAndNoneInText) {
  struct Case {
    std::string text;
    std::int64_t expected;  // -1 for none
  };
  const Case cases[] = {
      {"", -1},
      {"\n", 0},
      {"abc", -1},
      {"v 1 2 3\nv 4 5 6\n", 7},
      {std::string(15, 'x') + "\n", 15},
      {std::string(16, 'x') + "\n", 16},
      {std::string(17, 'x') + "\n\n", 17},
      {std::string(4096, 'x'), -1},
      {std::string(4095, 'x') + "\n", 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::unique_ptr<char[]> buffer(new char[c.text.size() + kLineFeedPadding]);
    c.text.copy(buffer.get(), c.text.size());
    for (std::uint64_t i = 0; i < kLineFeedPadding; ++i) buffer[c.text.size() + i] = '\n';
    const char* found = FindLineFeedPadded(buffer.get(), c.text.size());
    EXPECT_EQ(found == nullptr ? -1 : found - buffer.get(), c.expected);
  }
}

}  // namespace
}  // namespace korvex::detail
