// The first "mtllib" statement of an OBJ text: a line that, after blanks, starts with the
// keyword and a blank; its argument runs to the end of the line, a final carriage return
// and the blanks around it removed. Files are read in blocks of 1 MiB.
#include "scene/material_library_name.h"

#include "base/blanks.h"
#include "scene/file_blocks.h"

namespace korvex::detail {
namespace {

std::optional<std::string> MaterialLibraryNameOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t p = 0;
  while (p < line.size() && IsBlank(line[p])) ++p;
  line.remove_prefix(p);
  if (line.size() < 7 || line.substr(0, 6) != "mtllib" || !IsBlank(line[6])) return std::nullopt;
  line.remove_prefix(7);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::optional<std::string> FindMaterialLibraryName(std::string_view text) {
  // Searching for the keyword skips the lines without it at the speed of a byte search.
  for (std::size_t hit = text.find("mtllib"); hit != std::string_view::npos;
       hit = text.find("mtllib", hit + 1)) {
    const std::size_t newline = text.rfind('\n', hit);
    const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t p = line_begin;
    while (p < hit && IsBlank(text[p])) ++p;
    if (p != hit) continue;  // not the line's first word
    const std::size_t line_end = text.find('\n', hit);
    const std::string_view line = text.substr(
        line_begin, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_begin);
    if (std::optional<std::string> name = MaterialLibraryNameOf(line)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> FindMaterialLibraryNameInFile(const std::filesystem::path& path) {
  std::optional<std::string> name;
  ForEachCompleteBlock(path, [&](std::string_view text) {
    name = FindMaterialLibraryName(text);
    return name.has_value();
  });
  return name;
}

}  // namespace korvex::detail
