// FindMaterialLibraryName: the first "mtllib" statement, read as the OBJ parser reads it,
// in text and in files whose statement crosses a read block or ends without a line feed.
#include "scene/material_library_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> name;
};

const Case kCases[] = {
    {"mtllib a.mtl\n", "a.mtl"},
    {"v 1 2 3\n \t mtllib   my file.mtl \t\r\nmtllib other.mtl\n", "my file.mtl"},
    {"mtllib last.mtl", "last.mtl"},
    {"mtllib \n", ""},
    // Not statements: the keyword not first, glued to more letters, or without a blank.
    {"# mtllib a.mtl\nusemtl mtllib\nxmtllib b.mtl\nmtllibc.mtl\nmtllib", std::nullopt},
    {"usemtl mtllib x\nmtllib real.mtl\n", "real.mtl"},
    {"", std::nullopt},
};

TEST(FindMaterialLibraryName, Table) {
  testing::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindMaterialLibraryName(c.text), c.name);
    EXPECT_EQ(FindMaterialLibraryNameInFile(dir.Write("case.obj", c.text)), c.name);
  }
}

TEST(FindMaterialLibraryNameInFile, StatementAcrossBlocksAndMissingFile) {
  testing::TempDir dir;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (const std::size_t before : {kBlock - 3, kBlock - 8, kBlock, 2 * kBlock + 5}) {
    SCOPED_TRACE(before);
    // Comment lines of 63 bytes and a line feed, then one shorter line, up to `before`.
    std::string text;
    while (text.size() + 64 <= before) text += "# " + std::string(61, 'x') + "\n";
    text += std::string(before - text.size(), ' ');
    text += "mtllib crossing.mtl\nmtllib second.mtl\n";
    EXPECT_EQ(FindMaterialLibraryNameInFile(dir.Write("large.obj", text)), "crossing.mtl");
  }
  EXPECT_EQ(FindMaterialLibraryNameInFile(dir.path() / "absent.obj"), std::nullopt);
}

}  // namespace
}  // namespace korvex::detail
