// Reading a whole file a block of complete lines at a time, for the scans that only run on
// an error or before a load (the index-bounds scan, the mtllib lookup).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace korvex::detail {

// Calls visit(text) with the file's text in order, in pieces of about 1 MiB that end
// after a line feed (the last piece where the file ends), until visit returns true.
// Returns whether it did; a file that cannot be read gives no piece.
template <class Visit>
bool ForEachCompleteBlock(const std::filesystem::path& path, Visit&& visit) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::ifstream file(path, std::ios::binary);
  std::string text;  // the unfinished last line so far, then the next block after it
  while (file) {
    const std::size_t kept = text.size();
    text.resize(kept + kBlock);
    file.read(text.data() + kept, static_cast<std::streamsize>(kBlock));
    text.resize(kept + static_cast<std::size_t>(file.gcount()));
    const bool at_end = !file;
    const std::size_t newline = text.rfind('\n');
    const std::size_t complete =
        at_end ? text.size() : (newline == std::string::npos ? 0 : newline + 1);
    if (visit(std::string_view(text.data(), complete))) return true;
    text.erase(0, complete);
  }
  return false;
}

}  // namespace korvex::detail
