// DiscardChunkPages: the chunks' mapped buffers, largest first, dealt to the parts in turn.
#include "pipeline/chunk_pages.h"

#include <algorithm>
#include <cstddef>

#include "base/buffer_memory.h"
#include "base/threads.h"
#include "base/timeline.h"

namespace korvex::detail {

void DiscardChunkPages(std::vector<Chunk>& chunks, std::uint64_t threads) noexcept {
  struct Mapping {
    void* memory;
    std::size_t bytes;
  };
  std::vector<Mapping> mappings;
  try {
    for (Chunk& chunk : chunks) {
      ForEachElementBuffer(
          [&mappings](auto& buffer) {
            // A borrowed buffer (bytes 0) lies in the mapping of the one it continues.
            if (buffer.data == nullptr) return;
            const std::size_t bytes = buffer.data.get_deleter().bytes;
            if (bytes >= kMappedBufferBytes) mappings.push_back({buffer.data.get(), bytes});
          },
          chunk);
    }
  } catch (...) {
    return;  // no memory for the list: the release frees the pages as it always did
  }
  std::sort(mappings.begin(), mappings.end(),
            [](const Mapping& a, const Mapping& b) { return a.bytes > b.bytes; });
  const std::uint64_t parts = std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, mappings.size()));
  RunParts(parts, [&](std::uint64_t p) {
    const TimelinePhase phase("discard chunk pages");
    for (std::size_t i = p; i < mappings.size(); i += parts) {
      DiscardPages(mappings[i].memory, mappings[i].bytes);
    }
  });
}

}  // namespace korvex::detail
