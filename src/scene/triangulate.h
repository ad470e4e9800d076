// Triangles of one polygon: the fan from its first corner when the fan tiles it (every
// convex polygon), else ear clipping in the plane of its Newell normal, so that the
// triangles keep the polygon's orientation and their areas add up to its area.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex/result.h"

namespace korvex::detail {

enum class Tiling : std::uint8_t {
  Fan,       // the fan (0, i, i + 1) tiles the polygon
  Clipped,   // the triangles written to `out` tile it
  Fallback,  // degenerate (no area) or self-intersecting: no tiling found, use the fan
};

// Ear clipping takes up to n^3 steps on adversarial input: larger polygons that are not
// convex (only the full grammar has any above 255 corners) count as without a tiling.
inline constexpr std::uint32_t kMaxClippedCorners = 1024;

struct Point3 {
  double x, y, z;
};
struct Point2 {
  double x, y;
};

// Working memory of Triangulate, reused from polygon to polygon.
struct TriangulationScratch {
  std::vector<Point3> local;             // the corners relative to the first
  std::vector<Point2> flat;              // the corners in the polygon's plane
  std::vector<std::uint32_t> links;      // the remaining corners' neighbours
  std::vector<std::uint32_t> triangles;  // the result: 3 * (n - 2) corner numbers

  // Room for polygons of up to n corners. Throws std::bad_alloc.
  void Reserve(std::uint32_t n) {
    local.resize(n);
    flat.resize(n);
    links.resize(2 * static_cast<std::size_t>(n));
    triangles.resize(3 * static_cast<std::size_t>(n));
  }
};

// Polygon of n corners (at least 3; scratch reserved for n) whose position indices name
// vertices of `positions` (x, y, z each, `vertices` of them; a polygon with an index
// outside them has no tiling). For Tiling::Clipped, scratch.triangles starts
// with 3 * (n - 2) corner numbers (0 .. n-1), three per triangle, each triangle in the
// polygon's own order. Does not allocate.
Tiling Triangulate(const float* positions, std::uint64_t vertices, const VertexIndex* corners,
                   std::uint32_t n, TriangulationScratch& scratch) noexcept;

}  // namespace korvex::detail
