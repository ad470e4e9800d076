// ParseReport: what one parse learns beside its ParseResult, for the scene layer, so that
// it never has to read the input again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/index_check.h"
#include "base/parse_materials_result.h"
#include "korvex/result.h"

namespace korvex::detail {

// Where the first problem of a kind lies: the chunk (its first one) and how often it occurred.
struct IndexProblemSite {
  IndexProblem problem = IndexProblem::kAnyIndex;
  std::uint64_t chunk = 0;
  std::uint64_t count = 0;  // faces, polylines or points concerned
  IndexCheck check;         // that chunk's bases and the input's totals
};

struct ParseReport {
  // The "mtllib" values of the input, in input order, each once.
  std::vector<std::string> material_library_names;
  // The library files read, in order (ParseMaterialsResult::paths).
  std::vector<std::filesystem::path> material_paths;
  // A library load that failed: the parse's error under LoadPolicy::Mandatory, a soft
  // status under LoadPolicy::Optional (the parse then goes on without materials).
  ParseError material_error;
  std::filesystem::path material_error_path;
  std::vector<MaterialNotice> material_notices;
  // Under unknown_materials_as_none: the first "usemtl" that named no material (line and
  // whole-input line number), its name as written after the keyword.
  ParseError unknown_material;
  std::string unknown_material_name;

  // Filled by the merge, turned into lines by the driver's second pass over one chunk.
  std::vector<IndexProblemSite> index_problems;

  // When set, called with a merge's result that holds no error before the parse's chunks
  // are released: a layer that allocates for the result (the scene's packing) maps its
  // memory then, as mapping waits for every unmapping of the release in progress. The
  // result is the one the parse returns, with the same shapes.
  std::function<void(const ParseResult&)> before_release;
  // Then the pages of the chunks go back to the system on the parse's threads, before the
  // parse returns, so that a layer that fills fresh memory next does not hold both at once.
  bool discard_chunk_pages = false;
};

}  // namespace korvex::detail
