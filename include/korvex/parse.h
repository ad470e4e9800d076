// The entry points of the korvex OBJ parser.
//
// Both return every input problem inside ParseResult::error, with the offending line and
// its number where one exists; they throw only when the platform cannot supply memory
// (std::bad_alloc) or a thread (std::system_error, "thread constructor failed: ...").
// Each call is independent: any thread may call them, also several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>

#include "korvex/material_library.h"
#include "korvex/result.h"

namespace korvex {

// The longest line the specified grammar accepts, in bytes without its line feed (and
// carriage return); a longer one fails with LineTooLong. Grammar::Full has no limit.
inline constexpr std::uint64_t kMaxLineLength = 4096;

// Which statements a parse accepts.
enum class Grammar : std::int32_t {
  Specified = 0,  // the grammar ParseFile(path, materials) and ParseStream accept
  Full = 1,       // every valid OBJ file: lines of any length (a backslash at the end
                  // joins the next one), trailing comments, faces of any size, unknown
                  // and free-form statements skipped (reported in ParseResult::notices);
                  // the README lists it
};

// How a parse may use the machine. A value-initialised record is what ParseFile(path,
// materials) does.
struct ParseOptions {
  // Most threads one parse keeps busy at once; 0 means one per hardware thread.
  std::uint64_t max_threads = 0;
  // A "usemtl" naming a material the loaded library does not define (or used without any
  // library) gives its faces material id -1 instead of failing with MaterialNotFound.
  bool unknown_materials_as_none = false;
  // The statements accepted; the full grammar is never the default.
  Grammar grammar = Grammar::Specified;
  // With Grammar::Full only: a statement that would fail the parse (a bad number, too few
  // indices, an index that names no vertex) is skipped instead and counted in
  // ParseResult::notices; I/O and material failures still fail.
  bool skip_bad_statements = false;
  // Most bytes the result's arrays may take; 0 means no limit. An input whose result would
  // need more fails with OutputTooLarge before the memory is allocated.
  std::uint64_t max_output_bytes = 0;
};

// Parses the OBJ file at path. A file larger than 1 MiB is cut into 256 KiB block ranges
// parsed on one thread per hardware thread; smaller files are parsed on the calling thread.
// An empty path fails with value 22 of the generic category; a path that cannot be
// examined or opened with the platform's error number in the system category.
// Anything but a regular file with a size (a FIFO, a character device, a pipe behind
// /dev/stdin, a /proc file) is read to its end on the calling thread, with the results and
// errors of a file holding the same bytes. A FIFO is opened as cat opens it: the call
// waits until a writer opens the other end.
ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials = {});

// ParseFile within the limits of options: the same result for every choice of threads.
ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials,
                      const ParseOptions& options);

// Parses OBJ text read from stream until it ends, on the calling thread. The stream is
// neither rewound nor closed. A stream that is already failed, or fails while being read,
// gives value 1 of the iostream category.
ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials = {});

// ParseStream with options; max_threads has no effect (the stream is read on the calling
// thread).
ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials,
                        const ParseOptions& options);

}  // namespace korvex
