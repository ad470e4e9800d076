// Release of a large parse's chunk memory on the memory thread (buffer_memory.h).
#pragma once

#include <cstdint>
#include <vector>

#include "obj/chunk.h"

namespace korvex::detail {

inline constexpr std::uint64_t kBackgroundReleaseThreshold = 26214400;  // 25 MiB

// Bytes of element data in use (element count times size, not capacity) over the
// twelve element buffers of a chunk; records and the error are not counted.
std::uint64_t EstimatedChunkMemory(const Chunk& chunk) noexcept;
std::uint64_t EstimatedChunkMemory(const std::vector<Chunk>& chunks) noexcept;

// Takes the list over and destroys it on the memory thread, or here when that thread
// cannot run. Throws std::bad_alloc when the list cannot be moved to the heap; it is then
// left to the caller.
void ReleaseChunksInBackground(std::vector<Chunk>&& chunks);

// Destroys chunks here or in the background, by their estimated memory. Returns true
// when they went to the background.
bool ReleaseChunks(std::vector<Chunk>& chunks);

}  // namespace korvex::detail
