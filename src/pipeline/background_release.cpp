// Destroys the chunk list of a large parse on the memory thread, so the caller does not
// wait for hundreds of megabytes of buffers to be released.
#include "pipeline/background_release.h"

#include <utility>

#include "base/buffer_memory.h"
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
  // The list moves to the heap and is destroyed on the memory thread, which also gives
  // back what the cache of released memory does not keep; a parse starts no thread for it.
  auto* list = new std::vector<Chunk>(std::move(chunks));
  ReleaseOnMemoryThread(
      [](void* doomed) noexcept {
        const TimelinePhase phase("background release");
        delete static_cast<std::vector<Chunk>*>(doomed);
      },
      list);
}

bool ReleaseChunks(std::vector<Chunk>& chunks) {
  if (EstimatedChunkMemory(chunks) <= kBackgroundReleaseThreshold) return false;
  ReleaseChunksInBackground(std::move(chunks));
  chunks.clear();
  return true;
}

}  // namespace korvex::detail
