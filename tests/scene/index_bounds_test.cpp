// The statement behind an "Index out of bounds.": found by the scan in text and in files,
// and carried into the error of LoadSceneText and LoadSceneFile.
#include "scene/index_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "korvex/error.h"
#include "korvex/scene.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

constexpr const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// One input and the statement expected to be reported: its text without the line ending but with
// its leading blanks, and its line number counted from 1.
struct Case {
  const char* what;
  std::string text;
  std::string line;  // empty: every index resolves
  std::uint64_t line_num;
};

const Case kCases[] = {
    {"absolute position", std::string(kTriangle) + "f 1 2 3\nf 1 2 4\n", "f 1 2 4", 5},
    {"negative position", std::string(kTriangle) + "f -3 -2 -1\nf -1 -2 -4\n", "f -1 -2 -4", 5},
    {"negative counts only vertices so far", "v 0 0 0\nv 1 0 0\nf 1 -1 -3\nv 0 1 0\n",
     "f 1 -1 -3", 3},
    {"texcoord", std::string(kTriangle) + "vt 0 0\nf 1/1 2/1 3/1\nf 1/1 2/2 3/1\n",
     "f 1/1 2/2 3/1", 6},
    {"texcoord where there are none", std::string(kTriangle) + "f 1/1 2/1 3/1\n",
     "f 1/1 2/1 3/1", 4},
    {"negative texcoord", std::string(kTriangle) + "vt 0 0\nf 1/-1 2/-2 3/-1\n",
     "f 1/-1 2/-2 3/-1", 5},
    {"normal", std::string(kTriangle) + "vn 0 0 1\nf 1//1 2//1 3//2\n", "f 1//1 2//1 3//2", 5},
    {"normal after a texcoord", std::string(kTriangle) + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/1/-2 3/1/1\n",
     "f 1/1/1 2/1/-2 3/1/1", 6},
    {"line statement", std::string(kTriangle) + "l 1 2 3 1\nl 3 5\n", "l 3 5", 5},
    {"point statement", std::string(kTriangle) + "p 1 2\np -4\n", "p -4", 5},
    {"a later vertex makes an absolute index valid",
     "f 1 2 4\n" + std::string(kTriangle) + "v 1 1 0\nf 1 2 5\n", "f 1 2 5", 6},
    {"blanks, tabs and a carriage return", std::string(kTriangle) + "  f\t1 2  3\r\n f 3\t2 7\r\n",
     " f 3\t2 7", 5},
    {"comments and other words are not statements",
     std::string(kTriangle) + "# f 1 2 9\nfo 9\nlod 9\nf 1 2 3\nf 9 1 2", "f 9 1 2", 8},
    {"empty lines count", std::string(kTriangle) + "\n\n\nf 1 2 3 4\n", "f 1 2 3 4", 7},
    {"several shapes", std::string(kTriangle) + "o a\nf 1 2 3\no b\nv 1 1 1\nf -1 -2 -5\n",
     "f -1 -2 -5", 8},
    {"valid input", std::string(kTriangle) + "vt 0 0\nf 3/1 -2/-1 1/1\nl -1 1\np 2\n", "", 0},
};

TEST(FindIndexOutOfBounds, FirstOffendingStatementInTextAndFile) {
  testing::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.Write("model.obj", c.text);
    for (const auto& found : {detail::FindIndexOutOfBounds(c.text),
                              detail::FindIndexOutOfBoundsInFile(path)}) {
      // An expected line that is empty marks valid input, where the scan must find nothing.
      if (c.line.empty()) {
        EXPECT_FALSE(found.has_value());
        continue;
      }
      // Stops the test before an empty optional is dereferenced.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->line, c.line);
      EXPECT_EQ(found->line_num, c.line_num);
    }
  }
}

TEST(FindIndexOutOfBounds, TheLoadReportsTheStatement) {
  testing::TempDir dir;
  for (const Case& c : kCases) {
    // Valid input loads without an error, so there would be no statement to compare.
    if (c.line.empty()) continue;
    SCOPED_TRACE(c.what);
    const auto path = dir.Write("model.obj", c.text);
    for (const Scene& scene : {LoadSceneText(c.text, dir.path()), LoadSceneFile(path)}) {
      EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::IndexOutOfBounds));
      EXPECT_EQ(scene.error.line, c.line);
      EXPECT_EQ(scene.error.line_num, c.line_num);
    }
  }
}

// A file parsed on several threads and scanned over several read blocks.
TEST(FindIndexOutOfBounds, LargeFile) {
  testing::TempDir dir;
  std::string text = kTriangle;
  std::uint64_t lines = 3;
  // Each round adds one vertex and one valid face, two lines in all, until the text reaches 5 MiB.
  while (text.size() < (std::size_t{5} << 20)) {
    text += "v 0.125 0.25 0.5\nf -1 -2 -3\n";
    lines += 2;
  }
  // The line count serves as an index that is out of range: there are 3 + (lines - 3) / 2
  // vertices, fewer than the lines. After one round that is 4 vertices and 5 lines, and -5 points
  // before the first vertex.
  text += "f 1 2 -" + std::to_string(lines) + "\n";
  // A valid face follows, so the reported statement is not simply the last one.
  text += "f 1 2 3\n";
  const auto path = dir.Write("large.obj", text);
  const std::string expected = "f 1 2 -" + std::to_string(lines);
  const Scene scene = LoadSceneFile(path);
  EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::IndexOutOfBounds));
  EXPECT_EQ(scene.error.line, expected);
  // The bad face comes after exactly that many lines.
  EXPECT_EQ(scene.error.line_num, lines + 1);
}

}  // namespace
}  // namespace korvex
