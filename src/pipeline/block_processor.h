// RunRange: one block range of the input, parsed into one chunk.
#pragma once

#include <cstdint>

#include "base/shared_context.h"
#include "korvex/parse.h"
#include "obj/chunk.h"
#include "pipeline/reader.h"

namespace korvex::detail {

inline constexpr std::uint64_t kBlockSize = 262144;     // unit of reading

// The two block buffers of a worker, mapped by the first range that reads into them and
// kept for its later ranges: a thread that parses many ranges reads into the same two
// buffers, still in its cache, rather than into whichever a release left. Used by one
// thread at a time.
class BlockBuffers {
 public:
  BlockBuffers() noexcept = default;
  ~BlockBuffers();
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;

  // Buffer 0 or 1, allocated on first use. Throws std::bad_alloc.
  char* Get(int which);

 private:
  char* buffers_[2] = {nullptr, nullptr};
};

// Parses blocks [first_block, end_block) of the input through reader into chunk, on the
// calling thread. With has_next_range set, the last block belongs to the next range and
// only finishes the line that crosses into it (under Grammar::Full a logical line of any
// length: the worker reads on until it ends). Records the first failure in chunk.error
// (line_num relative to the chunk). Nothing escapes: on a pool thread an exception would
// end the process, so a caught one fails the chunk and is kept in chunk.exception for the
// driver to rethrow on its own thread.
void RunRange(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
              bool has_next_range, Chunk& chunk, SharedContext& context) noexcept;

// RunRange reading into the given buffers.
void RunRange(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
              bool has_next_range, Chunk& chunk, SharedContext& context,
              BlockBuffers& buffers) noexcept;

// The block loop of RunRange, over a reader that is ready for use.
void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context);
void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context,
                   BlockBuffers& buffers);

}  // namespace korvex::detail
