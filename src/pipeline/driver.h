// Internals of the entry points, exposed for tests.
#pragma once

#include <cstdint>
#include <filesystem>

#include "korvex/material_library.h"
#include "korvex/parse.h"
#include "korvex/result.h"

namespace korvex::detail {

inline constexpr std::uint64_t kParallelThreshold = 1048576;  // larger files use several threads

// ParseFile with a chosen hardware thread count instead of the platform's, so that
// multi-range plans can be tested on any machine. 0 is read as 1. Of options only
// unknown_materials_as_none is read.
ParseResult ParseFileWithThreads(const std::filesystem::path& path,
                                 const MaterialLibrary& materials,
                                 std::uint64_t hardware_threads,
                                 const ParseOptions& options = {});

}  // namespace korvex::detail
