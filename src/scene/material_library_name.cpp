// The first "mtllib" statement of an OBJ text: a line that, after blanks, starts with the
// keyword and a blank; its argument runs to the end of the line, a final carriage return
// and the blanks around it removed.
#include "scene/material_library_name.h"

#include <fstream>

namespace korvex::detail {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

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
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (std::optional<std::string> name = MaterialLibraryNameOf(line)) return name;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> FindMaterialLibraryNameInFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (std::optional<std::string> name = MaterialLibraryNameOf(line)) return name;
  }
  return std::nullopt;
}

}  // namespace korvex::detail
