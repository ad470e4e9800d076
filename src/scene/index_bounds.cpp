// Two passes over the lines: the totals of "v", "vt" and "vn", then every index in turn
// against them and the counts so far. Statements are recognised as the parser does (a
// keyword after blanks, then a blank); the text already parsed, so the index lists are
// well formed and only their values are checked.
#include "scene/index_bounds.h"

#include <array>

#include "base/blanks.h"
#include "scene/file_blocks.h"

namespace korvex::detail {
namespace {

enum Kind : std::size_t { kPosition, kTexcoord, kNormal, kKinds };
using Counts = std::array<std::int64_t, kKinds>;

// The element kind a line defines, if it is a "v", "vt" or "vn" statement.
std::optional<Kind> DefinedKind(const char* p, const char* end) {
  if (p == end || *p != 'v') return std::nullopt;
  if (end - p >= 2 && IsBlank(p[1])) return kPosition;
  if (end - p >= 3 && IsBlank(p[2])) {
    if (p[1] == 't') return kTexcoord;
    if (p[1] == 'n') return kNormal;
  }
  return std::nullopt;
}

// Reads a signed decimal at p; false when there is none.
bool ReadIndex(const char*& p, const char* end, std::int64_t& value) {
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end || *p < '0' || *p > '9') return false;
  std::int64_t magnitude = 0;
  // Beyond 2^40 nothing can resolve; stop growing so the value never overflows.
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < (std::int64_t{1} << 40)) magnitude = magnitude * 10 + (*p - '0');
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// Whether index (as written) of a kind names an element: absolute ones count against the
// total, relative ones back from the elements defined so far.
bool Resolves(std::int64_t index, std::int64_t so_far, std::int64_t total) {
  const std::int64_t resolved = index < 0 ? so_far + index : index - 1;
  return resolved >= 0 && resolved < total;
}

// True when the index list of an "f", "l" or "p" statement (text after the keyword) has
// an index that does not resolve.
bool HasUnresolvedIndex(const char* p, const char* end, const Counts& so_far,
                        const Counts& total) {
  while (true) {
    p = SkipBlanks(p, end);
    if (p == end) return false;
    for (std::size_t kind = kPosition; kind < kKinds; ++kind) {
      std::int64_t index;
      if (ReadIndex(p, end, index) && !Resolves(index, so_far[kind], total[kind])) return true;
      if (p == end || *p != '/') break;
      ++p;
    }
    while (p != end && !IsBlank(*p)) ++p;  // anything the parser would have refused
  }
}

// Line by line over the text of a source; a pass returns true to stop.
class Scan {
 public:
  // Pass 1: totals.
  void Count(std::string_view line) {
    const char* end = line.data() + line.size();
    if (std::optional<Kind> kind = DefinedKind(SkipBlanks(line.data(), end), end)) {
      ++total_[*kind];
    }
  }

  // Pass 2: true at the first offending statement, kept in found.
  bool Check(std::string_view line) {
    ++line_num_;
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* p = SkipBlanks(begin, end);
    if (std::optional<Kind> kind = DefinedKind(p, end)) {
      ++so_far_[*kind];
      return false;
    }
    if (end - p < 2 || !IsBlank(p[1]) || (*p != 'f' && *p != 'l' && *p != 'p')) return false;
    if (!HasUnresolvedIndex(p + 2, end, so_far_, total_)) return false;
    found = OffendingLine{std::string(line), line_num_};
    return true;
  }

  std::optional<OffendingLine> found;

 private:
  Counts total_{};
  Counts so_far_{};
  std::uint64_t line_num_ = 0;
};

std::string_view WithoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls visit for every line of text until it returns true; true when it did. A final
// line feed ends the last line and starts no empty one.
template <class Visit>
bool ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t newline = text.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    if (visit(WithoutCarriageReturn(text.substr(begin, end - begin)))) return true;
    begin = end + 1;
  }
  return false;
}

template <class Visit>
bool ForEachLineInFile(const std::filesystem::path& path, Visit&& visit) {
  return ForEachCompleteBlock(path,
                              [&](std::string_view block) { return ForEachLine(block, visit); });
}

// The two passes over the lines that for_each_line(visit) hands out.
template <class ForEachLineOf>
std::optional<OffendingLine> ScanTwice(ForEachLineOf&& for_each_line) {
  Scan scan;
  for_each_line([&](std::string_view line) {
    scan.Count(line);
    return false;
  });
  for_each_line([&](std::string_view line) { return scan.Check(line); });
  return std::move(scan.found);
}

}  // namespace

std::optional<OffendingLine> FindIndexOutOfBounds(std::string_view text) {
  return ScanTwice([&](auto&& visit) { return ForEachLine(text, visit); });
}

std::optional<OffendingLine> FindIndexOutOfBoundsInFile(const std::filesystem::path& path) {
  return ScanTwice([&](auto&& visit) { return ForEachLineInFile(path, visit); });
}

}  // namespace korvex::detail
