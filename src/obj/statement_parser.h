// ParseLine: recognises one OBJ line and appends what it states to the worker's chunk.
#pragma once

#include <cstdint>

#include "korvex/error.h"
#include "obj/chunk.h"

namespace korvex::detail {

struct SharedContext;

// text[0, length) is one line without its line feed (and without one carriage return
// before it). Returns NoError when the line was accepted, else the line's failure; it
// writes neither chunk.error nor chunk.text_lines. After a failure the chunk's other
// content is unspecified: the worker stops and the chunk is never merged.
// Throws only std::bad_alloc and the thread start failure of a material load.
ErrorCode ParseLine(const char* text, std::uint64_t length, Chunk& chunk,
                    SharedContext& context);

}  // namespace korvex::detail
