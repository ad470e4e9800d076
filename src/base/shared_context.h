// SharedContext: what the threads of one parse share; InputFile.
//
// The entry point creates the context behind a shared_ptr and hands a reference to every
// worker and the merge; the material load task gets its address only, which is safe
// because destroying material_future waits for a started load. The statement parser
// requests the material library through RequestMaterialLibrary, which runs the loader the
// entry point installed: the parsers never call each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/index_check.h"
#include "base/library_requests.h"
#include "base/parse_materials_result.h"
#include "base/parse_report.h"
#include "korvex/error.h"
#include "korvex/material_library.h"
#include "korvex/parse.h"

namespace korvex::detail {

// The opened OBJ file, owned by ParseFile for the duration of the call.
struct InputFile {
  int fd = -1;
  struct stat status {};  // at open: st_mode and st_size plan the parse, st_mtim checks it
  std::error_code error;  // the failing step's errno in the system category, else 0
};

// What a worker reads from: exactly one of the two is set. The driver keeps both alive
// until every worker has signalled completion.
struct SharedContext;

// Finds, reads and parses the material library of a parse; runs as a pool task
// (StartPoolTask), on an idle helper while the workers go on, or on the thread that needs
// the result first.
using MaterialLoader = ParseMaterialsResult (*)(const SharedContext* context);

// What a second pass over one chunk's range looks for: the first "f", "l" or "p"
// statement whose triples show the problem under check (the bases of that chunk and the
// totals of the first pass). The worker records that statement as its error
// (IndexOutOfBounds) and stops.
struct StatementTarget {
  IndexCheck check;
  IndexProblem problem = IndexProblem::kAnyIndex;
};

struct SharedContext {
  // Set by the driver before any worker starts; read without a lock afterwards.
  std::uint64_t thread_count = 0;  // 1, or the hardware concurrency of a multi-range parse
  const MaterialLibrary* material_library = nullptr;  // null: material statements ignored
  std::filesystem::path base_path;  // directory of the OBJ path; empty for streams
  MaterialLoader material_loader = nullptr;  // required while material_library is set
  bool unknown_materials_as_none = false;    // ParseOptions::unknown_materials_as_none
  Grammar grammar = Grammar::Specified;      // ParseOptions::grammar
  bool skip_bad_statements = false;          // ParseOptions::skip_bad_statements (full grammar)
  std::uint64_t max_output_bytes = 0;        // ParseOptions::max_output_bytes
  const StatementTarget* statement_target = nullptr;  // set only for a second pass
  // Set by a parse that reports beyond its result (the scene's): the merge fills it and
  // looks for where an index that names nothing lies.
  ParseReport* report = nullptr;

  // Set together by the first "mtllib" request of a parse, under material_mutex. The
  // future comes from StartPoolTask: waiting for it runs a load no helper has begun, and
  // releasing it waits for a load that has begun.
  // material_library_names holds the values the load reads: the load started by the first
  // request reads that request's value alone. Once every worker is done, the driver
  // compares it with the values of all "mtllib" statements in input order (each once;
  // several only under Grammar::Full) and, when they differ, waits for that load and
  // starts another one that reads them all; material_library_name is then the first.
  // A loader never sees the list change while it runs.
  std::string material_library_name;
  std::vector<std::string> material_library_names;
  std::future<ParseMaterialsResult> material_future;
  std::mutex material_mutex;
};

// A request of the whole parse, without a chunk: the first request of a parse stores name
// and offers context.material_loader to the pool; a later request with the same name does
// nothing; one with another name returns AmbiguousMaterialLibrary.
ErrorCode RequestMaterialLibrary(SharedContext& context, std::string_view name);

// What the statement parser calls for every "mtllib" statement while a material library
// is in effect. The value is recorded in the chunk's requests (line and line_num say where)
// and, when no load has started yet, starts one for it as above. Under Grammar::Specified a
// chunk's second distinct value returns AmbiguousMaterialLibrary; a value that differs from
// another chunk's is found by the driver in input order, so which statement the error
// names never depends on the threads. Under Grammar::Full every value is accepted.
ErrorCode RequestMaterialLibrary(SharedContext& context, LibraryRequests& requests,
                                 std::string_view name, std::string_view line,
                                 std::uint64_t line_num);

}  // namespace korvex::detail
