// Giving a parse's chunk memory back before the parse returns, for a caller that is about
// to fill as much fresh memory (the scene's packing).
#pragma once

#include <cstdint>
#include <vector>

#include "obj/chunk.h"

namespace korvex::detail {

// Gives the pages of every mapped buffer the chunks own back to the system, on up to
// `threads` threads at once, and leaves the mappings in place (they read as zeros): the
// chunks' release then only unmaps. Page discards run side by side where unmappings wait
// for one another, so this takes a fraction of what the release of the same memory on one
// thread would. Buffers below the mapped size (malloc memory) are left as they are.
void DiscardChunkPages(std::vector<Chunk>& chunks, std::uint64_t threads) noexcept;

}  // namespace korvex::detail
