// The material library load of a parse (the loader the entry points install).
#pragma once

#include <filesystem>

#include "base/parse_materials_result.h"
#include "korvex/error.h"

namespace korvex::detail {

struct SharedContext;

// The body of the load task: finds and reads the library (or takes the caller's text)
// and parses it. File-system failures other than a missing file propagate as exceptions.
ParseMaterialsResult ParseMaterials(const SharedContext* context);

// The first search path candidate that is a regular file, or an empty path. With a
// material_root, a candidate whose real path (symbolic links resolved) lies outside the
// root counts as missing and the real path of one inside is returned, so the file that
// was checked is the one opened; a root that does not resolve admits nothing.
std::filesystem::path FindMaterialFile(const SharedContext& context);

}  // namespace korvex::detail
