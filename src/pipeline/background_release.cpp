// Destroys the chunk list of a large parse on a detached thread, so the caller does not
// wait for hundreds of megabytes of buffers to be freed.
#include "pipeline/background_release.h"

#include <utility>

#include "base/buffer_memory.h"
#include "base/threads.h"
#include "base/timeline.h"

namespace korvex::detail {

std::uint64_t EstimatedChunkMemory(const Chunk& chunk) noexcept {
  std::uint64_t bytes = 0;
  ForEachElementBuffer(
      [&bytes](const auto& buffer) noexcept { bytes += buffer.size * sizeof(*buffer.data.get()); },
      chunk);
  return bytes;
}

std::uint64_t EstimatedChunkMemory(const std::vector<Chunk>& chunks) noexcept {
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks) total += EstimatedChunkMemory(chunk);
  return total;
}

void ReleaseChunksInBackground(std::vector<Chunk>&& chunks) {
  // The list lives in the thread's callable, which is destroyed on the new thread once
  // the body has run. If the thread cannot start, it dies here while the error unwinds.
  // Its memory goes back to the system, not into the cache of released memory: the next
  // parse would not soon reuse buffers of this size, and kept, they would add to the peak
  // of what follows this parse (the conversion of its result).
  StartDetachedThread([list = std::move(chunks)]() mutable {
    const TimelinePhase phase("background release");
    const ReleaseToSystem to_system;
    std::vector<Chunk> doomed = std::move(list);
  });
}

bool ReleaseChunks(std::vector<Chunk>& chunks) {
  if (EstimatedChunkMemory(chunks) <= kBackgroundReleaseThreshold) return false;
  ReleaseChunksInBackground(std::move(chunks));
  chunks.clear();
  return true;
}

}  // namespace korvex::detail
