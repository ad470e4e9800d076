// The material library of a parse: the "mtllib" request and the asynchronous load.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvex/error.h"
#include "mtl/parse_materials_result.h"

namespace korvex::detail {

struct SharedContext;

// Called for every "mtllib" statement while a material library is in effect. The first
// request of a parse stores name and starts ParseMaterials on a thread of its own; a
// later request with the same name does nothing; one with another name returns
// AmbiguousMaterialLibrary. Throws std::system_error when the thread cannot be started.
ErrorCode RequestMaterialLibrary(SharedContext& context, std::string_view name);

// The body of the load task: finds and reads the library (or takes the caller's text)
// and parses it. File-system failures other than a missing file propagate as exceptions.
ParseMaterialsResult ParseMaterials(const SharedContext* context);

// The first search path candidate that is a regular file, or an empty path.
std::filesystem::path FindMaterialFile(const SharedContext& context);

}  // namespace korvex::detail
