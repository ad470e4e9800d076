// ParseMaterialsResult: what one material library load produces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korvex/material.h"
#include "korvex/result.h"

namespace korvex::detail {

// A soft problem of a library load that did not fail it (full grammar only): a statement or
// texture option skipped, a material name defined again.
struct MaterialNotice {
  std::filesystem::path path;  // the library file, empty for a caller's text
  std::string message;         // one sentence for the user
  std::string keyword;         // the statement's keyword (or the option), else empty
  std::string line;            // the statement, else empty
  std::uint64_t line_num = 0;  // its 1-based line in that library, else 0
};

// On failure both the map and the materials are empty. Moved, never copied.
struct ParseMaterialsResult {
  // Name to index into materials; a name defined twice keeps its first definition.
  // std::string compares byte-wise (as unsigned char).
  std::map<std::string, std::int32_t> material_ids_by_name;
  std::vector<Material> materials;  // one per "newmtl " statement, in text order
  ParseError error;                 // a statement error carries its line and number
  std::filesystem::path error_path;  // the library file the error is about, when known
  std::vector<std::filesystem::path> paths;  // the library files read, in order
  std::vector<MaterialNotice> notices;       // in order of occurrence
};

}  // namespace korvex::detail
