// korvex error codes: the library's own failure values, their error category and messages.
//
// Every library failure travels as a std::error_code. Codes built from ErrorCode carry
// korvex_error_category(); file access failures carry the system category, an empty path
// the generic category, and stream failures the iostream category. A non-zero value of
// any category means failure; the text comes from the code's own category.
#pragma once

#include <cstdint>
#include <system_error>

namespace korvex {

enum class ErrorCode : std::int32_t {
  NoError = 0,                   // "No error."
  ObjectFileParseError = 1,      // a malformed OBJ statement
  MaterialFileNotFound = 2,      // no search path yields the MTL file
  MaterialFileParseError = 3,    // a malformed MTL statement
  MaterialNotFound = 4,          // "usemtl" names a material the library lacks
  MaterialFilePathRelative = 5,  // a stream parse was given a relative search path
  AmbiguousMaterialLibrary = 6,  // a second "mtllib" names another library
  LineTooLong = 7,               // a line longer than kMaxLineLength bytes (parse.h)
  IndexOutOfBounds = 8,          // an index that names no element (or is written as 0)
  InvalidArguments = 9,          // a MaterialLibrary the entry point cannot use
  PolygonTooFewIndices = 10,     // "f" below 3, "l" below 2, "p" without an index
  PolygonTooManyIndices = 11,    // "f" above 255, "l" or "p" above 1000 indices
  TriangulationFailed = 12,      // reserved; never produced
  InternalError = 13,            // a broken internal invariant
  FileChanged = 14,              // a regular file shrank, grew or was modified while read
  OutputTooLarge = 15,           // the output would pass ParseOptions::max_output_bytes
  StatementSkipped = 16,         // a ParseNotice only: a statement the parse did not use
};

// The one process-wide instance of the library's category, named "korvex". Its message
// for a value outside 0..16 (negative ones included) is "Unrecognised error.".
const std::error_category& korvex_error_category() noexcept;

// An error code of the given value in korvex_error_category().
std::error_code make_error_code(ErrorCode code) noexcept;

}  // namespace korvex

template <>
struct std::is_error_code_enum<korvex::ErrorCode> : std::true_type {};
