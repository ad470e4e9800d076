// MergeChunks: all chunks of a parse into the one ParseResult.
#pragma once

#include <memory>
#include <vector>

#include "base/shared_context.h"
#include "korvex/result.h"
#include "obj/chunk.h"

namespace korvex::detail {

// Reads the chunks (in input order, never empty) without changing them, waits for and
// consumes the material load, plans every output array at its exact size and runs the
// copy tasks on context->thread_count workers (serially for 0 or 1). Returns the result,
// or an error result with no data. Throws std::bad_alloc, the thread start failure, and
// an exception that ended the material load.
ParseResult MergeChunks(const std::vector<Chunk>& chunks,
                        const std::shared_ptr<SharedContext>& context);

// MergeChunks with the same result, except that the buffers of a single chunk, or of a
// first chunk that keeps its room (Chunk::keeps_room), grow into the result's arrays that
// begin with them whole (its elements stay where they are, its indices resolved and checked
// in place) and only the other chunks' elements are copied: at one chunk, nothing is. A
// buffer that a later chunk continues in (ContinueBuffers) is copied as before. The chunks
// are then left to be released, not merged again.
ParseResult MergeChunksTakingBuffers(std::vector<Chunk>& chunks,
                                     const std::shared_ptr<SharedContext>& context);

}  // namespace korvex::detail
