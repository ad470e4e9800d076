// The statement behind an "Index out of bounds." that the merge reports without a line.
// The merge resolves indices after the parse, when lines are no longer known; this scan
// walks the text once more, in order, and is run only on that error path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::detail {

struct OffendingLine {
  std::string line;        // without its line feed and carriage return
  std::uint64_t line_num;  // 1-based
};

// The first "f", "l" or "p" statement with an index naming no element: an absolute index
// beyond the total of its kind in the whole text (a later "v" counts), or a relative one
// reaching before the first element defined so far. Nothing when every index resolves.
std::optional<OffendingLine> FindIndexOutOfBounds(std::string_view text);

// The same for a file, read in blocks (twice: totals first). Nothing also when the file
// cannot be read.
std::optional<OffendingLine> FindIndexOutOfBoundsInFile(const std::filesystem::path& path);

}  // namespace korvex::detail
