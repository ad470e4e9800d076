// The name in an OBJ input's first "mtllib" statement, read the way the parser reads it.
// The parse result does not keep it; the scene needs it to say where its library lies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::detail {

// The argument of the first "mtllib" statement of text, blanks around it removed; nothing
// when there is none.
std::optional<std::string> FindMaterialLibraryName(std::string_view text);

// The same for a file, read line by line until the statement; nothing also when the file
// cannot be read.
std::optional<std::string> FindMaterialLibraryNameInFile(const std::filesystem::path& path);

}  // namespace korvex::detail
