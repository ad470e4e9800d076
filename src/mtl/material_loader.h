// The material library load of a parse (the loader the entry points install).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/confined_open.h"
#include "base/parse_materials_result.h"
#include "korvex/error.h"

namespace korvex::detail {

struct SharedContext;

// The body of the load task: the libraries that context.material_library_names name (or
// material_library_name alone when the list is empty; or the caller's text), as ParseMaterialLibraries reads them. Throws only std::bad_alloc:
// file-system failures are the result's error.
ParseMaterialsResult ParseMaterials(const SharedContext* context);

// Finds, reads and parses the libraries that the values of "mtllib" statements name, in
// order. Under the specified grammar a value is one file name. Under the full grammar a
// value with blanks is one file when a file of that name is found, else a list of names
// separated by blanks; a name given twice is read once; the materials of all libraries
// are kept in order, a name keeps its first definition and a later one is a notice.
//
// Errors (no materials then; error_path names the file): a name holding a NUL, or one
// that no search path yields, is MaterialFileNotFound; a failing file-system call on the
// way (a name too long, a loop of links, a directory that cannot be searched) is its
// errno, when no later search path yields the file; a library larger than
// max_library_bytes is EFBIG, before it is read; an empty or short read is the iostream
// error; a statement that does not parse is MaterialFileParseError with its line.
//
// With a material_root the libraries are opened beneath it (a link or ".." that leads out
// counts as missing), and every texture path that resolves outside it is marked
// outside_root (never opened) with one notice per library.
ParseMaterialsResult ParseMaterialLibraries(const SharedContext& context,
                                            const std::vector<std::string>& values);

// An opened library file.
struct MaterialFile {
  std::filesystem::path path;  // as found, lexically normal (links not resolved), or where
                               // the search failed
  UniqueFd fd;                 // open for reading when error is 0
  std::uint64_t size = 0;      // the size fd had when it was checked
  std::error_code error;
};

// The first search path candidate for name that opens as a regular file (beneath root,
// when given). Never throws for file-system failures.
MaterialFile OpenMaterialFile(const SharedContext& context, const ConfinedRoot* root,
                              std::string_view name);

// The path OpenMaterialFile finds for context.material_library_name, or an empty path.
std::filesystem::path FindMaterialFile(const SharedContext& context);

}  // namespace korvex::detail
