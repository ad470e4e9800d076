// Release of a large parse's chunk memory once the merge is done with it.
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

// Destroys chunks of more than kBackgroundReleaseThreshold estimated bytes now and returns
// true; smaller lists are left to the caller. Their mappings go to the cache of released
// memory (buffer_memory.h), which the next allocations of this parse's conversion take
// from, and whose memory thread gives back what is not kept: nothing waits for unmapping.
bool ReleaseChunks(std::vector<Chunk>& chunks);

}  // namespace korvex::detail
