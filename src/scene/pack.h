// The packing behind MakeScene, with the thread count given, for tests.
#pragma once

#include <cstdint>

#include "korvex/result.h"
#include "korvex/scene.h"

namespace korvex::detail {

// Faces or polylines per part below which no further part is made (points: 4 times as many).
inline constexpr std::uint64_t kMinFacesPerPart = std::uint64_t{1} << 16;

// MakeScene with up to `threads` parts per array (0 is read as 1), whatever the hardware,
// and parts of at least min_part elements, so that multi-part packing can be tested on
// any machine and on small inputs.
Scene PackScene(ParseResult&& result, bool triangulate, std::uint64_t threads,
                std::uint64_t min_part = kMinFacesPerPart);

}  // namespace korvex::detail
