// ParseMaterialText: one MTL text into materials, their name map and an error record.
#pragma once

#include <cstdint>

#include "base/parse_materials_result.h"

namespace korvex::detail {

// Reads text[0, size) only, in place; throws only std::bad_alloc. A statement that fails
// on line 2 or later ends the parse with MaterialFileParseError, the line and its number,
// and no materials; one that fails on line 1 is skipped.
ParseMaterialsResult ParseMaterialText(const char* text, std::uint64_t size);

}  // namespace korvex::detail
