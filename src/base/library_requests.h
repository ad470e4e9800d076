// LibraryRequests: the "mtllib" statements one parse worker met, for the driver to put in
// input order once every worker is done.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvex::detail {

// One distinct "mtllib" value of a chunk, at its first statement.
struct LibraryRequest {
  std::string name;             // the statement's value, trimmed (may hold any byte)
  std::string line;             // the whole statement
  std::uint64_t line_num = 0;   // 1-based, within the worker's chunk
};

struct LibraryRequests {
  std::vector<LibraryRequest> list;     // in the chunk's order, each value once
  std::unordered_set<std::string> seen;  // the values of list, so repeats cost no scan

  bool empty() const noexcept { return list.empty(); }
};

}  // namespace korvex::detail
