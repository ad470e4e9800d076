// SharedContext: what the threads of one parse share; InputFile and InputSource.
//
// The entry point creates the context behind a shared_ptr and hands a reference to every
// worker and the merge; the material load task gets its address only, which is safe
// because destroying material_future waits for a started load. The statement parser
// requests the material library through RequestMaterialLibrary, which runs the loader the
// entry point installed: the parsers never call each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "base/parse_materials_result.h"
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
struct InputSource {
  const InputFile* file = nullptr;
  std::istream* stream = nullptr;
};

struct SharedContext;

// Finds, reads and parses the material library of a parse; runs on a thread of its own.
using MaterialLoader = ParseMaterialsResult (*)(const SharedContext* context);

struct SharedContext {
  // Set by the driver before any worker starts; read without a lock afterwards.
  std::uint64_t thread_count = 0;  // 1, or the hardware concurrency of a multi-range parse
  const MaterialLibrary* material_library = nullptr;  // null: material statements ignored
  std::filesystem::path base_path;  // directory of the OBJ path; empty for streams
  MaterialLoader material_loader = nullptr;  // required while material_library is set
  bool unknown_materials_as_none = false;    // ParseOptions::unknown_materials_as_none
  Grammar grammar = Grammar::Specified;      // ParseOptions::grammar
  bool skip_bad_statements = false;          // ParseOptions::skip_bad_statements (full grammar)

  // Set together, once per parse, by the first "mtllib" request, under material_mutex.
  // The future comes from std::async, so releasing it waits for the load to finish.
  std::string material_library_name;
  std::future<ParseMaterialsResult> material_future;
  std::mutex material_mutex;

  // Parse workers still running; the one that takes it from 1 to 0 fulfils parse_done.
  std::atomic<std::uint64_t> pending_tasks{0};
  std::promise<void> parse_done;
};

// Called for every "mtllib" statement while a material library is in effect. The first
// request of a parse stores name and starts context.material_loader on a thread of its
// own; a later request with the same name does nothing; one with another name returns
// AmbiguousMaterialLibrary. Throws std::system_error when the thread cannot be started.
ErrorCode RequestMaterialLibrary(SharedContext& context, std::string_view name);

}  // namespace korvex::detail
