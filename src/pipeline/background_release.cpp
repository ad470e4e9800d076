// Destroys the chunk list of a large parse on a detached thread, so the caller does not
// wait for hundreds of megabytes of buffers to be freed.
#include "pipeline/background_release.h"

#include <utility>

#include "base/buffer_memory.h"
#include "base/threads.h"
#include "base/timeline.h"

namespace korvex::detail {
namespace {

template <class T>
std::uint64_t BytesInUse(const ChunkBuffer<T>& buffer) noexcept {
  return buffer.size * sizeof(T);
}

}  // namespace

std::uint64_t EstimatedChunkMemory(const Chunk& chunk) noexcept {
  return BytesInUse(chunk.positions) + BytesInUse(chunk.texcoords) + BytesInUse(chunk.normals) +
         BytesInUse(chunk.colors) + BytesInUse(chunk.face_indices) +
         BytesInUse(chunk.face_index_flags) + BytesInUse(chunk.num_face_vertices) +
         BytesInUse(chunk.line_indices) + BytesInUse(chunk.line_index_flags) +
         BytesInUse(chunk.num_line_vertices) + BytesInUse(chunk.point_indices) +
         BytesInUse(chunk.point_index_flags);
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
