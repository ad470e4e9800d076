// The entry points ParseFile and ParseStream and the scene layer's ParseInput: argument
// checks, the material library in effect, the block range plan, starting and awaiting the
// workers, the earliest chunk error, the material libraries in input order, the merge,
// the release of chunk memory and, for a report, the second pass over one chunk.
#include "pipeline/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/shared_context.h"
#include "base/threads.h"
#include "base/timeline.h"
#include "korvex/error.h"
#include "korvex/memory.h"
#include "korvex/parse.h"
#include "merge/merge.h"
#include "mtl/material_loader.h"
#include "obj/chunk.h"
#include "pipeline/background_release.h"
#include "pipeline/block_processor.h"
#include "pipeline/chunk_pages.h"
#include "pipeline/memory_reader.h"
#include "pipeline/range_plan.h"
#include "pipeline/reader.h"
#include "result/error_result.h"

namespace korvex {
namespace detail {
namespace {

std::error_code LastSystemError() { return {errno, std::system_category()}; }

std::uint64_t BlockCount(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

// Closes the OBJ file on every way out of ParseFile.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ != -1) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// A started material load reads the record in effect (possibly the driver's own) and the
// caller's text; it must have finished before the entry point returns, on every path.
// Runs once every range has been parsed, so material_future no longer changes. A load
// whose result nobody took is released, not waited for: waiting would run one that no
// helper has begun, on this thread, only to drop its result; releasing skips it and
// still waits for one that a helper has begun.
class MaterialLoadAwaiter {
 public:
  explicit MaterialLoadAwaiter(SharedContext& context) : context_(context) {}
  ~MaterialLoadAwaiter() { context_.material_future = {}; }
  MaterialLoadAwaiter(const MaterialLoadAwaiter&) = delete;
  MaterialLoadAwaiter& operator=(const MaterialLoadAwaiter&) = delete;

 private:
  SharedContext& context_;
};

// A regular file with a size is cut into block ranges by that size. Anything else (a
// FIFO, a character device such as /dev/zero, a pipe behind /dev/stdin, or a regular
// file that reports size 0 while it has content, as /proc files do) is read to its end
// as one range, like a stream.
bool HasKnownSize(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_size > 0;
}

// The input's descriptor and status, taken from the opened descriptor so that it describes
// the file that is read. A FIFO is opened without blocking and stays so: its reads then wait
// for a writer as cat's open does, but in steps that let the caller give up
// (base/cancel.h). Devices and files of unknown size are put back in blocking mode, since
// some of them (terminals, /proc/kmsg) honour the flag. A regular file with a size keeps
// it: reads of its content ignore it, and a load saves two system calls (the reader still
// clears it should a read ever answer EAGAIN).
InputFile OpenInput(const std::filesystem::path& path) {
  InputFile file;
  while ((file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) == -1 &&
         errno == EINTR) {
    if ((file.error = StopRequested())) return file;
  }
  if (file.fd == -1) {
    file.error = LastSystemError();
    return file;
  }
  if (::fstat(file.fd, &file.status) != 0 ||
      (!S_ISFIFO(file.status.st_mode) && !HasKnownSize(file.status) &&
       ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    file.error = LastSystemError();
    ::close(file.fd);
    file.fd = -1;
  }
  return file;
}

// Sets context.material_library to the record in effect: for Default the driver's own
// record, built into default_record (next to the file, policy as given, else Mandatory;
// for a stream no search path and Optional), none for Ignore, the caller's record
// otherwise. A stream has no directory to resolve relative search paths against and takes
// no policy with Default.
std::error_code ChooseMaterialLibrary(const MaterialLibrary& caller,
                                      std::optional<MaterialLibrary>& default_record,
                                      bool stream, SharedContext& context) {
  context.material_loader = ParseMaterials;
  switch (caller.kind) {
    case MaterialLibraryKind::Default: {
      if (stream && caller.policy.has_value()) return ErrorCode::InvalidArguments;
      MaterialLibrary& record = default_record.emplace();
      record.kind = MaterialLibraryKind::SearchPaths;
      if (stream) {
        record.policy = LoadPolicy::Optional;
      } else {
        record.search_paths.emplace_back(".");
        record.policy = caller.policy.value_or(LoadPolicy::Mandatory);
      }
      record.material_root = caller.material_root;
      record.max_library_bytes = caller.max_library_bytes;
      context.material_library = &record;
      return {};
    }
    case MaterialLibraryKind::Ignore:
      context.material_library = nullptr;
      return {};
    case MaterialLibraryKind::SearchPaths:
      if (caller.search_paths.empty()) return ErrorCode::InvalidArguments;
      if (stream) {
        for (const std::filesystem::path& search_path : caller.search_paths) {
          if (!search_path.has_root_directory()) return ErrorCode::MaterialFilePathRelative;
        }
      }
      context.material_library = &caller;
      return {};
    case MaterialLibraryKind::String:
      context.material_library = &caller;
      return {};
  }
  return ErrorCode::InternalError;
}

// The whole input as one chunk on the calling thread; range.end is UINT64_MAX for an
// input of unknown size: read until it ends.
void ParseOnCaller(Reader& reader, const BlockRange& range, std::vector<Chunk>& chunks,
                   SharedContext& context) {
  context.thread_count = 1;
  chunks.resize(1);
  chunks[0].index_range_wanted = true;
  RunRange(reader, range.first, range.end, range.has_next, chunks[0], context);
}

// Ranges that shrink as the file is handed out (each a share of what is left), taken by
// the threads in order as they become free: a thread whose text parses faster (faces
// against floats) takes more ranges, and the small last ones let all finish together.
// Equal ranges per thread left threads idle for a third of the parse.
std::vector<BlockRange> PlanGuidedRanges(std::uint64_t blocks, std::uint64_t threads) {
  if (threads <= 1) return PlanRanges(blocks, 1);
  // Ranges of at least 1 MiB (each range also reads one block more), but of one block
  // when the file is too small to give every thread four such ranges: a helper that wakes
  // late (a millisecond, on a machine whose CPUs were idle) then takes little, and the
  // threads already running do not wait for it.
  constexpr std::uint64_t kMinRangeBlocks = 4;
  const std::uint64_t min_blocks =
      std::clamp<std::uint64_t>(blocks / (4 * threads), 1, kMinRangeBlocks);
  std::vector<std::uint64_t> starts;
  for (std::uint64_t s = 0; s < blocks;) {
    starts.push_back(s);
    const std::uint64_t share = (blocks - s) / (2 * threads);
    s += share > min_blocks ? share : min_blocks;
  }
  return RangesFromStarts(starts, blocks);
}

// Returns the plan, for a second pass.
std::vector<BlockRange> ParseMultiThreaded(const InputFile& file, std::vector<Chunk>& chunks,
                                           const std::shared_ptr<SharedContext>& context,
                                           std::uint64_t threads) {
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  const std::vector<BlockRange> plan = PlanGuidedRanges(BlockCount(size), threads);
  const std::uint64_t ranges = plan.size();

  chunks.resize(ranges);
  context->thread_count = threads == 0 ? 1 : threads;

  // Each loop takes the next range until none is left. A thread that cannot start is
  // thrown as its failure once the started loops have returned (they take every range
  // left), so no worker touches the chunks or the file after that.
  // A loop's chunks continue in the buffers of its previous one: a thread fills a few
  // large buffers, not many small ones each faulted in page by page. The first chunk
  // lends to none when the memory kept from earlier parses is less than half the file
  // (a result needs half to once its size): the merge then grows that chunk's buffers
  // into the result's arrays, moving their pages, where fresh arrays would be faulted in
  // and copied into; its successor starts buffers of the same size. Kept memory serves
  // the arrays without faults, and their copy runs on every thread.
  const bool first_keeps_room = RetainedMemoryBytes() < size / 2;
  chunks[0].keeps_room = first_keeps_room;
  chunks[0].index_range_wanted = true;  // the merge may resolve its triples in place
  // A loop's ranges share one reader and its two block buffers.
  std::atomic<std::uint64_t> next{0};
  auto loop = [&](std::uint64_t) {
    Chunk* previous = nullptr;
    std::optional<sys::FileReader> reader;
    BlockBuffers buffers;
    for (std::uint64_t i = next.fetch_add(1); i < ranges; i = next.fetch_add(1)) {
      if (first_keeps_room && previous == &chunks[0]) {
        FollowBuffers(*previous, chunks[i]);
      } else if (previous != nullptr) {
        ContinueBuffers(*previous, chunks[i]);
      }
      if (!reader) reader.emplace(file);
      RunRange(*reader, plan[i].first, plan[i].end, plan[i].has_next, chunks[i], *context,
               buffers);
      previous = &chunks[i];
    }
    if (previous != nullptr) DiscardUnusedRoom(*previous);
  };
  RunParts(threads < ranges ? threads : ranges, loop, WhenNoThread::Throw);
  return plan;
}

// Returns the error of the earliest failing chunk, its line number made absolute by the
// text lines of the chunks before it. Under the specified grammar an "mtllib" whose value
// differs from the first one of the input fails there (AmbiguousMaterialLibrary), before
// anything the chunk met later; a chunk finds its own second value itself.
// A resource failure that a worker caught (memory, a thread that could not start) is
// rethrown here, on the caller's thread, before any input error is looked at.
bool FindChunkError(const std::vector<Chunk>& chunks, Grammar grammar, ParseResult& result) {
  for (const Chunk& chunk : chunks) {
    if (chunk.exception) std::rethrow_exception(chunk.exception);
  }
  std::uint64_t lines_before = 0;
  const std::string* first_library = nullptr;
  for (const Chunk& chunk : chunks) {
    if (grammar != Grammar::Full && !chunk.library_requests.empty()) {
      const LibraryRequest& request = chunk.library_requests.list.front();
      if (first_library == nullptr) {
        first_library = &request.name;
      } else if (request.name != *first_library) {
        result = ErrorResult(make_error_code(ErrorCode::AmbiguousMaterialLibrary), request.line,
                             request.line_num + lines_before);
        return true;
      }
    }
    if (chunk.error.code.value() != 0) {
      result = ErrorResult(chunk.error.code, chunk.error.line, chunk.error.line_num + lines_before);
      return true;
    }
    lines_before += chunk.text_lines;
  }
  return false;
}

// Once every worker is done: the "mtllib" values in input order, each once. When they are
// not what the running load reads (several values, met in another order), that load is
// dropped (skipped unless a helper has begun it, which is then waited for) and replaced by
// one that reads them all, on this thread.
void SettleMaterialLibraries(const std::vector<Chunk>& chunks, SharedContext& context) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Chunk& chunk : chunks) {
    for (const LibraryRequest& request : chunk.library_requests.list) {
      if (seen.insert(request.name).second) names.push_back(request.name);
    }
  }
  if (names.empty() || names == context.material_library_names) {
    if (context.report != nullptr) context.report->material_library_names = std::move(names);
    return;
  }
  context.material_future = {};
  context.material_library_name = names.front();
  context.material_library_names = names;
  if (context.report != nullptr) context.report->material_library_names = std::move(names);
  std::promise<ParseMaterialsResult> load;
  try {
    load.set_value(context.material_loader(&context));
  } catch (...) {
    load.set_exception(std::current_exception());
  }
  context.material_future = load.get_future();
}

// Merges chunks that all parsed, then releases them here or in the background.
ParseResult MergeAndRelease(std::vector<Chunk>& chunks,
                            const std::shared_ptr<SharedContext>& context) {
  ParseResult result = MergeChunksTakingBuffers(chunks, context);
  ParseReport* const report = context->report;
  if (report != nullptr && report->before_release && !result.error.code) {
    report->before_release(result);
  }
  if (report != nullptr && report->discard_chunk_pages) {
    DiscardChunkPages(chunks, context->thread_count);
  }
  ReleaseChunks(chunks);
  return result;
}

// The first statement a parse that skips bad statements skipped for its failure, its line
// number made absolute; nothing when none was.
std::optional<ParseError> FirstSkippedStatement(const std::vector<Chunk>& chunks) {
  std::uint64_t lines_before = 0;
  for (const Chunk& chunk : chunks) {
    const NoticeRecord* first = nullptr;
    for (const NoticeRecord& record : chunk.notice_summary) {
      if (record.code == ErrorCode::StatementSkipped) continue;
      if (first == nullptr || record.line_num < first->line_num) first = &record;
    }
    if (first != nullptr) {
      ParseError error;
      error.code = make_error_code(first->code);
      error.line = first->line;
      error.line_num = first->line_num + lines_before;
      return error;
    }
    lines_before += chunk.text_lines;
  }
  return std::nullopt;
}

// Where a second pass reads: the file again through its descriptor, or bytes in memory.
struct SecondPassInput {
  const InputFile* file = nullptr;
  std::string_view text;
  bool available = false;
};

// Parses range again, with materials ignored, until the statement target looks for;
// returns that statement as an error (line number within the chunk), or no error.
ParseError FindStatement(const SecondPassInput& input, const BlockRange& range,
                         const SharedContext& first, const StatementTarget& target) {
  SharedContext context;
  context.thread_count = 1;
  context.grammar = first.grammar;
  context.skip_bad_statements = first.skip_bad_statements;
  context.statement_target = &target;
  Chunk chunk;
  auto run = [&](Reader& reader) {
    if (!reader.error) ProcessBlocks(reader, range.first, range.end, range.has_next, chunk, context);
  };
  if (input.file != nullptr) {
    sys::FileReader reader(*input.file);
    run(reader);
  } else {
    MemoryReader reader(input.text);
    run(reader);
  }
  if (chunk.error.code != make_error_code(ErrorCode::IndexOutOfBounds)) return {};
  return chunk.error;
}

// The keyword a notice of an index problem carries: the statement's, or for an attribute
// that was dropped from a kept element, the attribute's.
const char* KeywordOf(IndexProblem problem) {
  switch (problem) {
    case IndexProblem::kFacePosition: return "f";
    case IndexProblem::kPolylinePosition: return "l";
    case IndexProblem::kPointPosition: return "p";
    case IndexProblem::kTexcoord: return "vt";
    case IndexProblem::kNormal: return "vn";
    case IndexProblem::kAnyIndex: break;
  }
  return "";
}

// Turns the merge's index problem sites into the error's line or into notices.
void LocateIndexProblems(const SecondPassInput& input, const std::vector<BlockRange>& plan,
                         const std::vector<std::uint64_t>& lines_before,
                         const SharedContext& context, ParseResult& result) {
  ParseReport& report = *context.report;
  for (const IndexProblemSite& site : report.index_problems) {
    ParseError found;
    if (input.available && site.chunk < plan.size()) {
      found = FindStatement(input, plan[site.chunk], context, {site.check, site.problem});
      if (found.code) found.line_num += lines_before[site.chunk];
    }
    if (site.problem == IndexProblem::kAnyIndex) {
      if (result.error.code == make_error_code(ErrorCode::IndexOutOfBounds) && found.code) {
        result.error.line = std::move(found.line);
        result.error.line_num = found.line_num;
      }
      continue;
    }
    if (result.error.code) continue;
    ParseNotice notice;
    notice.code = make_error_code(ErrorCode::IndexOutOfBounds);
    notice.keyword = KeywordOf(site.problem);
    notice.line = std::move(found.line);
    notice.line_num = found.line_num;
    notice.count = site.count;
    auto at = result.notices.begin();
    while (at != result.notices.end() && at->line_num <= notice.line_num) ++at;
    result.notices.insert(at, std::move(notice));
  }
  report.index_problems.clear();
}

}  // namespace

ParseResult ParseInput(const ParseInputSource& input, const MaterialLibrary& materials,
                       const ParseOptions& options, std::uint64_t hardware_threads,
                       ParseReport* report) {
  const bool from_path = input.path != nullptr;
  InputFile file;
  if (from_path) {
    const std::filesystem::path& path = *input.path;
    // A zero byte would end the name the system sees early and open another file.
    if (path.empty() || path.native().find('\0') != std::string::npos) {
      return ErrorResult(std::make_error_code(std::errc::invalid_argument));
    }
    file = OpenInput(path);
    if (file.fd == -1) return ErrorResult(file.error);
  }
  FileCloser closer(file.fd);

  std::optional<MaterialLibrary> default_library;  // built for Default only
  auto context = std::make_shared<SharedContext>();
  context->unknown_materials_as_none = options.unknown_materials_as_none;
  context->grammar = options.grammar;
  // A scene's parse of the full grammar that fails at its first bad statement reads on
  // past them as one that skips them does: an index that names nothing is found only once
  // the whole input is counted, and it may come before the first statement that did not
  // parse. The error then names whichever is first in the input.
  const bool first_bad_line =
      report != nullptr && options.grammar == Grammar::Full && !options.skip_bad_statements;
  context->skip_bad_statements = options.skip_bad_statements || first_bad_line;
  context->max_output_bytes = options.max_output_bytes;
  context->report = report;

  if (std::error_code failure = ChooseMaterialLibrary(materials, default_library,
                                                     /*stream=*/!from_path, *context)) {
    return ErrorResult(failure);
  }
  // Relative search paths resolve against the OBJ file's directory, which only a
  // material load reads.
  if (from_path && context->material_library != nullptr) {
    context->base_path = input.path->parent_path();
  }

  std::vector<Chunk> chunks;
  std::vector<BlockRange> plan{{0, UINT64_MAX, false}};
  std::string kept;  // an input of unknown size, kept for a second pass
  SecondPassInput again;
  MaterialLoadAwaiter awaiter(*context);
  if (from_path) {
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    if (HasKnownSize(file.status) && size > kParallelThreshold) {
      plan = ParseMultiThreaded(file, chunks, context, hardware_threads);
      again.file = &file;
    } else {
      sys::FileReader source(file);
      if (HasKnownSize(file.status)) {
        plan[0].end = BlockCount(size);
        ParseOnCaller(source, plan[0], chunks, *context);
        again.file = &file;
      } else if (report != nullptr) {
        RecordingReader reader(source, kept);
        ParseOnCaller(reader, plan[0], chunks, *context);
        again.text = kept;
      } else {
        ParseOnCaller(source, plan[0], chunks, *context);
      }
    }
    again.available = true;
  } else if (input.text != nullptr) {
    MemoryReader reader(*input.text);
    ParseOnCaller(reader, plan[0], chunks, *context);
    again.text = *input.text;
    again.available = true;
  } else {
    StreamReader reader(*input.stream);
    ParseOnCaller(reader, plan[0], chunks, *context);
  }

  // Every read is done: a file that changed meanwhile fails the parse, whatever its
  // chunks hold (a resource failure of a worker still comes first).
  const std::error_code changed = from_path ? sys::CheckUnchanged(file) : std::error_code();
  ParseResult result;
  if (FindChunkError(chunks, options.grammar, result) && !changed) return result;
  if (changed) return ErrorResult(changed);
  SettleMaterialLibraries(chunks, *context);
  std::optional<ParseError> skipped;
  if (first_bad_line) {
    skipped = FirstSkippedStatement(chunks);
    // Without one the chunks are what a parse that stops would have made.
    if (!skipped) context->skip_bad_statements = false;
  }

  std::vector<std::uint64_t> lines_before;
  if (report != nullptr) {
    lines_before.reserve(chunks.size());
    std::uint64_t lines = 0;
    for (const Chunk& chunk : chunks) {
      lines_before.push_back(lines);
      lines += chunk.text_lines;
    }
  }
  result = MergeAndRelease(chunks, context);
  if (report != nullptr && !report->index_problems.empty()) {
    LocateIndexProblems(again, plan, lines_before, *context, result);
  }
  if (skipped) {
    ParseError first = std::move(*skipped);
    for (const ParseNotice& notice : result.notices) {
      if (notice.code == make_error_code(ErrorCode::IndexOutOfBounds) && notice.line_num != 0 &&
          notice.line_num < first.line_num) {
        first = ParseError{notice.code, notice.line, notice.line_num};
      }
    }
    return ErrorResult(first.code, std::move(first.line), first.line_num);
  }
  return result;
}

ParseResult ParseFileWithThreads(const std::filesystem::path& path,
                                 const MaterialLibrary& materials,
                                 std::uint64_t hardware_threads,
                                 const ParseOptions& options) {
  ParseInputSource input;
  input.path = &path;
  return ParseInput(input, materials, options, hardware_threads, nullptr);
}

std::uint64_t ThreadsFor(const ParseOptions& options) {
  return ResolveThreads(options.max_threads);
}

}  // namespace detail

ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials) {
  return ParseFile(path, materials, ParseOptions{});
}

ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials,
                      const ParseOptions& options) {
  return detail::ParseFileWithThreads(path, materials, detail::ThreadsFor(options), options);
}

ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials) {
  return ParseStream(stream, materials, ParseOptions{});
}

ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials,
                        const ParseOptions& options) {
  detail::ParseInputSource input;
  input.stream = &stream;
  return detail::ParseInput(input, materials, options, 1, nullptr);
}

}  // namespace korvex
