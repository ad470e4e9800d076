// Releases the chunk list of a large parse as soon as the merge is done with it.
#include "pipeline/background_release.h"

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

bool ReleaseChunks(std::vector<Chunk>& chunks) {
  if (EstimatedChunkMemory(chunks) <= kBackgroundReleaseThreshold) return false;
  // Released before the result's conversion allocates, so that it reuses this memory
  // rather than add fresh memory to the peak (a release on another thread came too late).
  const TimelinePhase phase("background release");
  std::vector<Chunk>().swap(chunks);
  return true;
}

}  // namespace korvex::detail
