// Triangles of one polygon: the fan from its first corner when the fan tiles it (every
// convex polygon), else ear clipping in the plane of its Newell normal, so that the
// triangles keep the polygon's orientation and their areas add up to its area.
#pragma once

#include <cstdint>

#include "korvex/result.h"

namespace korvex::detail {

enum class Tiling : std::uint8_t {
  Fan,       // the fan (0, i, i + 1) tiles the polygon
  Clipped,   // the triangles written to `out` tile it
  Fallback,  // degenerate (no area) or self-intersecting: no tiling found, use the fan
};

// Polygon of n (3 to 255) corners whose position indices name vertices of `positions`
// (x, y, z each). For Tiling::Clipped, out receives 3 * (n - 2) corner numbers (0 .. n-1),
// three per triangle, each triangle in the polygon's own order; otherwise out is left as
// it was. Does not allocate, does not throw.
Tiling Triangulate(const float* positions, const VertexIndex* corners, std::uint32_t n,
                   std::uint8_t* out) noexcept;

}  // namespace korvex::detail
