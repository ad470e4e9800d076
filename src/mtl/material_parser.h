// ParseMaterialText: one MTL text into materials, their name map and an error record.
#pragma once

#include <cstdint>

#include "base/parse_materials_result.h"
#include "korvex/parse.h"

namespace korvex::detail {

// Reads text[0, size) only, in place; throws only std::bad_alloc. A statement that fails
// on line 2 or later ends the parse with MaterialFileParseError, the line and its number,
// and no materials; one that fails on line 1 is skipped.
//
// Grammar::Full widens what parses, and reports what it passes over as notices (without
// a path; one per kind, with the first line): a byte order mark at the start; a '#' that
// begins a word starts a comment; a tab after "newmtl"; a statement with an unknown
// keyword and an unknown texture option (with its value) are skipped; a colour of one
// number is grey; "spectral" and "xyz" colours are skipped, the colour keeping its value;
// a material name defined again is noted. A known statement that does not parse still
// ends the parse as above.
ParseMaterialsResult ParseMaterialText(const char* text, std::uint64_t size,
                                       Grammar grammar = Grammar::Specified);

}  // namespace korvex::detail
