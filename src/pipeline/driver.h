// Internals of the entry points: the one parse behind ParseFile, ParseStream and the scene
// layer, and a thread count chosen for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string_view>

#include "base/parse_report.h"
#include "korvex/material_library.h"
#include "korvex/parse.h"
#include "korvex/result.h"

namespace korvex::detail {

inline constexpr std::uint64_t kParallelThreshold = 1048576;  // larger files use several threads

// What a parse reads: exactly one of the three is set, and stays alive for the call.
struct ParseInputSource {
  const std::filesystem::path* path = nullptr;  // as ParseFile reads it
  std::istream* stream = nullptr;               // as ParseStream reads it
  const std::string_view* text = nullptr;       // text in memory, read as a stream is
};

// The parse of ParseFile (for a path) or ParseStream (for a stream or text), on up to
// hardware_threads threads (0 is read as 1) for a path. With report null the result is
// exactly that entry point's. With a report, the parse also fills it (the material
// library's names, files, failure and notices; the first "usemtl" that named no material)
// and, since the merge resolves indices when lines are no longer known, parses the one
// chunk again that holds the first index naming nothing, to give that statement and its
// line to the error (or, with skip_bad_statements, to the notices of each kind of index
// problem). That second pass reads a regular file's range again through the descriptor
// already open; an input of unknown size is kept as it is read for it (a stream given by
// the caller is not: its index errors keep no line).
ParseResult ParseInput(const ParseInputSource& input, const MaterialLibrary& materials,
                       const ParseOptions& options, std::uint64_t hardware_threads,
                       ParseReport* report);

// ParseFile with a chosen hardware thread count instead of the platform's, so that
// multi-range plans can be tested on any machine. 0 is read as 1; max_threads is not read.
ParseResult ParseFileWithThreads(const std::filesystem::path& path,
                                 const MaterialLibrary& materials,
                                 std::uint64_t hardware_threads,
                                 const ParseOptions& options = {});

// The hardware thread count ParseFile uses with these options.
std::uint64_t ThreadsFor(const ParseOptions& options);

}  // namespace korvex::detail
