// LoadSceneFiles: LoadSceneFile over a list of paths on one batch. The sizes taken here
// decide each file's thread budget and the bytes in flight; the loads themselves open and
// check every file again, so a size that cannot be had only costs scheduling precision.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "korvex/batch.h"
#include "korvex/render.h"
#include "korvex/scene.h"

namespace korvex {
namespace {

// Files up to this size are parsed on one thread.
constexpr std::uint64_t kSmallFile = 1048576;
// The window of files started ahead of the consumer. In input order it must cover the
// time a large file at the head takes: while it loads on one thread, the others go on
// with the files behind it; once the window is full they join its parse, which takes more
// thread time than loading other files. Measured on 2,000 files of 20 kB to 20 MB on 15
// threads: with 3 files per thread and 8 of the largest, a quarter of the workers' time
// went into other files' parses (5% out of order); with 8 per thread and 16 of the
// largest, 2%, but the peak memory rose by half. So: 6 files per thread (which only small
// files reach) and the bytes of 3/4 x (threads + 1) of the largest file, at least 8 of
// them; the results waiting then hold about that many of the largest result.
constexpr std::uint64_t kLargestFiles = 8;
constexpr std::uint64_t kPendingPerThread = 6;

// The size of a regular file, else 0: a FIFO is not opened here (that would wait for its
// writer), and what cannot be asked is reported by the load itself.
std::uint64_t RegularFileSize(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

Batch<Scene> LoadSceneFiles(std::vector<std::filesystem::path> paths, const SceneOptions& options,
                            const BatchOptions& batch_options, const RenderOptions& render) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(paths.size());
  for (const std::filesystem::path& path : paths) sizes.push_back(RegularFileSize(path));

  BatchOptions batch = batch_options;
  const std::uint64_t thread_cap = detail::ResolveThreads(batch.max_threads);
  if (batch.max_pending == 0) batch.max_pending = kPendingPerThread * thread_cap;
  if (batch.max_pending_bytes == 0) {
    const std::uint64_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    batch.max_pending_bytes =
        std::max({kLargestFiles * largest, 3 * (thread_cap + 1) / 4 * largest,
                  4 * thread_cap * kSmallFile});
  }
  // Shared with the jobs, which outlive this call.
  auto shared = std::make_shared<const std::pair<std::vector<std::filesystem::path>, SceneOptions>>(
      std::move(paths), options);
  return Batch<Scene>(std::move(sizes), batch,
                      [shared, render](std::size_t index, std::uint64_t threads) {
                        SceneOptions job_options = shared->second;
                        job_options.max_threads = threads;
                        Scene scene = LoadSceneFile(shared->first[index], job_options);
                        MakeRenderReady(scene, render, threads);
                        return scene;
                      });
}

}  // namespace korvex
