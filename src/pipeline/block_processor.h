// RunWorker: one parse worker over one block range of the input.
#pragma once

#include <cstdint>
#include <memory>

#include "base/shared_context.h"
#include "korvex/parse.h"
#include "obj/chunk.h"
#include "pipeline/reader.h"

namespace korvex::detail {

inline constexpr std::uint64_t kBlockSize = 262144;     // unit of reading

// Parses blocks [first_block, end_block) of source into chunk. With has_next_range set,
// the last block belongs to the next range and only finishes the line that crosses into
// it (under Grammar::Full a logical line of any length: the worker reads on until it
// ends). Records the first failure in chunk.error (line_num relative to the chunk), then
// decrements context->pending_tasks and fulfils parse_done when it took it from 1 to 0.
// Always signals completion, also when it fails or runs out of memory.
void RunWorker(InputSource source, std::uint64_t first_block, std::uint64_t end_block,
               bool has_next_range, Chunk& chunk, std::shared_ptr<SharedContext> context);

// The block loop of RunWorker, over a reader that is ready for use.
void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context);

}  // namespace korvex::detail
