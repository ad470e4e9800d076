// ParseMaterialsResult: what one material library load produces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvex/material.h"
#include "korvex/result.h"

namespace korvex::detail {

// On failure both the map and the materials are empty. Moved, never copied.
struct ParseMaterialsResult {
  // Name to index into materials; a name defined twice keeps its first definition.
  // std::string compares byte-wise (as unsigned char).
  std::map<std::string, std::int32_t> material_ids_by_name;
  std::vector<Material> materials;  // one per "newmtl " statement, in text order
  ParseError error;                 // a statement error carries its line and number
};

}  // namespace korvex::detail
