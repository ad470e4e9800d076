// The entry points ParseFile and ParseStream: argument checks, the material library in
// effect, the block range plan, starting and awaiting the workers, the earliest chunk
// error, the merge and the release of chunk memory.
#include "pipeline/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/shared_context.h"
#include "base/threads.h"
#include "korvex/error.h"
#include "korvex/parse.h"
#include "merge/merge.h"
#include "mtl/material_loader.h"
#include "obj/chunk.h"
#include "pipeline/background_release.h"
#include "pipeline/block_processor.h"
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
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// A started material load reads the record in effect (possibly the driver's own) and the
// caller's text; it must have finished before the entry point returns, on every path.
// Runs once all workers have signalled, so material_future no longer changes.
class MaterialLoadAwaiter {
 public:
  explicit MaterialLoadAwaiter(SharedContext& context) : context_(context) {}
  ~MaterialLoadAwaiter() {
    if (context_.material_future.valid()) context_.material_future.wait();
  }
  MaterialLoadAwaiter(const MaterialLoadAwaiter&) = delete;
  MaterialLoadAwaiter& operator=(const MaterialLoadAwaiter&) = delete;

 private:
  SharedContext& context_;
};

// The input's descriptor and status, taken from the opened descriptor so that it describes
// the file that is read. A FIFO is opened without blocking and stays so: its reads then wait
// for a writer as cat's open does, but in steps that let the caller give up
// (base/cancel.h); other files are read in blocking mode.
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
      (!S_ISFIFO(file.status.st_mode) &&
       ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    file.error = LastSystemError();
    ::close(file.fd);
    file.fd = -1;
  }
  return file;
}

// A regular file with a size is cut into block ranges by that size. Anything else (a
// FIFO, a character device such as /dev/zero, a pipe behind /dev/stdin, or a regular
// file that reports size 0 while it has content, as /proc files do) is read to its end
// as one range, like a stream.
bool HasKnownSize(const InputFile& file) {
  return S_ISREG(file.status.st_mode) && file.status.st_size > 0;
}

// Sets context.material_library to the record in effect: the driver's default record for
// Default, none for Ignore, the caller's record otherwise. A stream has no directory to
// resolve relative search paths against and takes no policy with Default.
std::error_code ChooseMaterialLibrary(const MaterialLibrary& caller,
                                      const MaterialLibrary& default_record, bool stream,
                                      SharedContext& context) {
  context.material_loader = ParseMaterials;
  switch (caller.kind) {
    case MaterialLibraryKind::Default:
      if (stream && caller.policy.has_value()) return ErrorCode::InvalidArguments;
      context.material_library = &default_record;
      return {};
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

// end_block is UINT64_MAX for an input of unknown size: read until it ends.
void ParseSingleThreaded(const InputFile& file, std::uint64_t end_block,
                         std::vector<Chunk>& chunks,
                         const std::shared_ptr<SharedContext>& context) {
  context->thread_count = 1;
  context->pending_tasks.exchange(1);
  chunks.resize(1);
  RunWorker(InputSource{&file, nullptr}, 0, end_block, false, chunks[0], context);
}

// Ranges that shrink as the file is handed out (each a share of what is left), taken by
// the threads in order as they become free: a thread whose text parses faster (faces
// against floats) takes more ranges, and the small last ones let all finish together.
// Equal ranges per thread left threads idle for a third of the parse.
std::vector<BlockRange> PlanGuidedRanges(std::uint64_t blocks, std::uint64_t threads) {
  if (threads <= 1) return PlanRanges(blocks, 1);
  constexpr std::uint64_t kMinRangeBlocks = 4;  // 1 MiB: each range also reads one block more
  std::vector<std::uint64_t> starts;
  for (std::uint64_t s = 0; s < blocks;) {
    starts.push_back(s);
    const std::uint64_t share = (blocks - s) / (2 * threads);
    s += share > kMinRangeBlocks ? share : kMinRangeBlocks;
  }
  return RangesFromStarts(starts, blocks);
}

void ParseMultiThreaded(const InputFile& file, std::vector<Chunk>& chunks,
                        const std::shared_ptr<SharedContext>& context, std::uint64_t threads) {
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  const std::vector<BlockRange> plan = PlanGuidedRanges(BlockCount(size), threads);
  const std::uint64_t ranges = plan.size();

  chunks.resize(ranges);
  context->thread_count = threads == 0 ? 1 : threads;
  context->pending_tasks.exchange(ranges);

  // Each loop takes the next range until none is left. A thread that cannot start is
  // thrown as its failure once the started loops have returned (they take every range
  // left), so no worker touches the chunks or the file after that.
  std::atomic<std::uint64_t> next{0};
  auto loop = [&](std::uint64_t) {
    for (std::uint64_t i = next.fetch_add(1); i < ranges; i = next.fetch_add(1)) {
      RunWorker(InputSource{&file, nullptr}, plan[i].first, plan[i].end, plan[i].has_next,
                chunks[i], context);
    }
  };
  RunParts(threads < ranges ? threads : ranges, loop, WhenNoThread::Throw);
}

// Returns the error of the earliest failing chunk, its line number made absolute by the
// text lines of the chunks before it (when absolute is set).
// A resource failure that a worker caught (memory, a thread that could not start) is
// rethrown here, on the caller's thread, before any input error is looked at.
bool FindChunkError(const std::vector<Chunk>& chunks, bool absolute, ParseResult& result) {
  for (const Chunk& chunk : chunks) {
    if (chunk.exception) std::rethrow_exception(chunk.exception);
  }
  std::uint64_t lines_before = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.error.code.value() != 0) {
      result = ErrorResult(chunk.error.code, chunk.error.line,
                           chunk.error.line_num + (absolute ? lines_before : 0));
      return true;
    }
    lines_before += chunk.text_lines;
  }
  return false;
}

// Merges chunks that all parsed, then releases them here or in the background.
ParseResult MergeAndRelease(std::vector<Chunk>& chunks,
                            const std::shared_ptr<SharedContext>& context) {
  ParseResult result = MergeChunksTakingBuffers(chunks, context);
  ReleaseChunks(chunks);
  return result;
}

}  // namespace

ParseResult ParseFileWithThreads(const std::filesystem::path& path,
                                 const MaterialLibrary& materials,
                                 std::uint64_t hardware_threads,
                                 const ParseOptions& options) {
  // A zero byte would end the name the system sees early and open another file.
  if (path.empty() || path.native().find('\0') != std::string::npos) {
    return ErrorResult(std::make_error_code(std::errc::invalid_argument));
  }

  InputFile file = OpenInput(path);
  if (file.fd == -1) return ErrorResult(file.error);
  FileCloser closer(file.fd);

  MaterialLibrary default_library;
  default_library.kind = MaterialLibraryKind::SearchPaths;
  default_library.search_paths.emplace_back(".");
  default_library.policy = materials.policy.value_or(LoadPolicy::Mandatory);
  default_library.material_root = materials.material_root;

  auto context = std::make_shared<SharedContext>();
  context->base_path = path.parent_path();
  context->unknown_materials_as_none = options.unknown_materials_as_none;
  context->grammar = options.grammar;
  context->skip_bad_statements = options.skip_bad_statements;

  if (std::error_code failure = ChooseMaterialLibrary(materials, default_library,
                                                     /*stream=*/false, *context)) {
    return ErrorResult(failure);
  }

  std::vector<Chunk> chunks;
  MaterialLoadAwaiter awaiter(*context);
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  if (!HasKnownSize(file)) {
    ParseSingleThreaded(file, UINT64_MAX, chunks, context);
  } else if (size > kParallelThreshold) {
    ParseMultiThreaded(file, chunks, context, hardware_threads);
  } else {
    ParseSingleThreaded(file, BlockCount(size), chunks, context);
  }

  // Every read is done: a file that changed meanwhile fails the parse, whatever its
  // chunks hold (a resource failure of a worker still comes first).
  const std::error_code changed = sys::CheckUnchanged(file);
  ParseResult result;
  if (FindChunkError(chunks, /*absolute=*/true, result) && !changed) return result;
  if (changed) return ErrorResult(changed);
  return MergeAndRelease(chunks, context);
}

}  // namespace detail

ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials) {
  return ParseFile(path, materials, ParseOptions{});
}

ParseResult ParseFile(const std::filesystem::path& path, const MaterialLibrary& materials,
                      const ParseOptions& options) {
  return detail::ParseFileWithThreads(path, materials,
                                      detail::ResolveThreads(options.max_threads), options);
}

ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials) {
  return ParseStream(stream, materials, ParseOptions{});
}

ParseResult ParseStream(std::istream& stream, const MaterialLibrary& materials,
                        const ParseOptions& options) {
  using detail::ErrorResult;
  auto context = std::make_shared<detail::SharedContext>();
  context->unknown_materials_as_none = options.unknown_materials_as_none;
  context->grammar = options.grammar;
  context->skip_bad_statements = options.skip_bad_statements;
  std::vector<detail::Chunk> chunks(1);

  MaterialLibrary default_library;
  default_library.kind = MaterialLibraryKind::SearchPaths;
  default_library.policy = LoadPolicy::Optional;
  default_library.material_root = materials.material_root;

  if (std::error_code failure = detail::ChooseMaterialLibrary(materials, default_library,
                                                             /*stream=*/true, *context)) {
    return ErrorResult(failure);
  }

  context->thread_count = 1;
  context->pending_tasks.exchange(1);
  detail::MaterialLoadAwaiter awaiter(*context);
  detail::RunWorker(detail::InputSource{nullptr, &stream}, 0, UINT64_MAX, false, chunks[0],
                    context);

  ParseResult result;
  if (detail::FindChunkError(chunks, /*absolute=*/false, result)) return result;
  return detail::MergeAndRelease(chunks, context);
}

}  // namespace korvex
