// Triangulate: the fan where it is a tiling, ear clipping elsewhere. Work is in double on
// coordinates taken relative to the first corner, so that the sign tests of nearly flat
// corners are decided by the input and not by rounding. Quads, the common case, are
// decided in 3D by the signs of their two diagonal splits; larger polygons are projected
// onto the plane of their Newell normal first.
#include "scene/triangulate.h"

#include <cmath>
#include <cstddef>

namespace korvex::detail {
namespace {

using Vec3 = Point3;
using Vec2 = Point2;

Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 Position(const float* positions, const VertexIndex& corner) {
  const float* p = positions + 3 * static_cast<std::size_t>(corner.position_index);
  return {p[0], p[1], p[2]};
}

// Twice the signed area of (a, b, c): positive when counter-clockwise.
double Orient(Vec2 a, Vec2 b, Vec2 c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool Same(Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; }

// A quad (a, b, c, d) is tiled by the split along ac when both halves turn as the whole
// does (normal = the sum of the halves' normals), else by the split along bd.
Tiling TriangulateQuad(const float* positions, const VertexIndex* corners,
                       std::uint32_t* out) noexcept {
  const Vec3 a = Position(positions, corners[0]);
  const Vec3 b = Position(positions, corners[1]) - a;
  const Vec3 c = Position(positions, corners[2]) - a;
  const Vec3 d = Position(positions, corners[3]) - a;
  const Vec3 first = Cross(b, c), second = Cross(c, d);
  const Vec3 normal = first + second;
  if (Dot(normal, normal) == 0) return Tiling::Fallback;
  if (Dot(first, normal) >= 0 && Dot(second, normal) >= 0) return Tiling::Fan;
  // a is the origin: (b, c, d) and (b, d, a).
  const Vec3 third = Cross(c - b, d - b), fourth = Cross(d - b, Vec3{0, 0, 0} - b);
  if (Dot(third, normal) < 0 || Dot(fourth, normal) < 0) return Tiling::Fallback;
  const std::uint32_t split[6] = {1, 2, 3, 1, 3, 0};
  for (int k = 0; k < 6; ++k) out[k] = split[k];
  return Tiling::Clipped;
}

// Proper crossings of two edges that share no corner. Touching edges (a corner on another
// edge, as where a polygon's hole is joined by a cut) are left to the ear clipping.
bool SelfIntersecting(const Vec2* p, std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i < n; ++i) {
    const Vec2 a = p[i], b = p[(i + 1) % n];
    for (std::uint32_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1) continue;  // adjacent through the closing edge
      const Vec2 c = p[j], d = p[(j + 1) % n];
      const double o1 = Orient(a, b, c), o2 = Orient(a, b, d);
      const double o3 = Orient(c, d, a), o4 = Orient(c, d, b);
      if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) &&
          ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) {
        return true;
      }
    }
  }
  return false;
}

// Every turn is to the left and the boundary goes round once.
bool Convex(const Vec2* p, std::uint32_t n) noexcept {
  double turning = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Vec2 a = p[(i + n - 1) % n], b = p[i], c = p[(i + 1) % n];
    const double cross = Orient(a, b, c);
    if (cross < 0) return false;
    const Vec2 e{b.x - a.x, b.y - a.y}, f{c.x - b.x, c.y - b.y};
    turning += std::atan2(cross, e.x * f.x + e.y * f.y);
  }
  constexpr double kTwoPi = 6.283185307179586;
  return std::fabs(turning - kTwoPi) < 1.0;
}

// Ear clipping of a counter-clockwise polygon. An ear is a corner turning left whose
// triangle holds no other remaining corner (on its border counts as inside; a corner at
// the same place as one of the triangle's, as at a cut, does not). When no ear is left, a
// corner in line with its neighbours is cut off (a triangle without area, which changes
// nothing); failing that, the polygon is not simple.
bool ClipEars(const Vec2* p, std::uint32_t n, std::uint32_t* links, std::uint32_t* out) noexcept {
  std::uint32_t* prev = links;
  std::uint32_t* next = links + n;
  for (std::uint32_t i = 0; i < n; ++i) {
    prev[i] = (i + n - 1) % n;
    next[i] = (i + 1) % n;
  }
  // Sizes are compared to the polygon's extent for the "in line" test.
  double extent = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    extent = std::fmax(extent, std::fmax(std::fabs(p[i].x - p[0].x), std::fabs(p[i].y - p[0].y)));
  }
  const double flat = 1e-12 * extent * extent;

  auto is_ear = [&](std::uint32_t i) {
    const std::uint32_t a = prev[i], b = next[i];
    if (Orient(p[a], p[i], p[b]) <= 0) return false;
    for (std::uint32_t j = next[b]; j != a; j = next[j]) {
      const Vec2 q = p[j];
      if (Same(q, p[a]) || Same(q, p[i]) || Same(q, p[b])) continue;
      if (Orient(p[a], p[i], q) >= 0 && Orient(p[i], p[b], q) >= 0 &&
          Orient(p[b], p[a], q) >= 0) {
        return false;
      }
    }
    return true;
  };

  std::uint32_t remaining = n, at = 0, written = 0;
  auto cut = [&](std::uint32_t i) {
    const std::uint32_t a = prev[i], b = next[i];
    out[written++] = a;
    out[written++] = i;
    out[written++] = b;
    next[a] = b;
    prev[b] = a;
    --remaining;
    at = b;
  };
  while (remaining > 3) {
    bool found = false;
    std::uint32_t i = at;
    for (std::uint32_t tried = 0; tried < remaining; ++tried, i = next[i]) {
      if (is_ear(i)) {
        found = true;
        break;
      }
    }
    if (!found) {
      i = at;
      for (std::uint32_t tried = 0; tried < remaining; ++tried, i = next[i]) {
        if (std::fabs(Orient(p[prev[i]], p[i], p[next[i]])) <= flat) {
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
    cut(i);
  }
  out[written++] = prev[at];
  out[written++] = at;
  out[written++] = next[at];
  return true;
}

}  // namespace

Tiling Triangulate(const float* positions, std::uint64_t vertices, const VertexIndex* corners,
                   std::uint32_t n, TriangulationScratch& scratch) noexcept {
  if (n <= 3) return Tiling::Fan;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (corners[i].position_index < 0 ||
        static_cast<std::uint64_t>(corners[i].position_index) >= vertices) {
      return Tiling::Fallback;
    }
  }
  if (n == 4) return TriangulateQuad(positions, corners, scratch.triangles.data());

  Vec3* local = scratch.local.data();
  const Vec3 origin = Position(positions, corners[0]);
  Vec3 normal{0, 0, 0};
  for (std::uint32_t i = 0; i < n; ++i) local[i] = Position(positions, corners[i]) - origin;
  for (std::uint32_t i = 0; i < n; ++i) normal = normal + Cross(local[i], local[(i + 1) % n]);
  const double length = std::sqrt(Dot(normal, normal));
  if (!(length > 0)) return Tiling::Fallback;

  // An orthonormal basis (u, v) of the plane with u x v along the normal: the polygon is
  // counter-clockwise in it.
  const Vec3 w{normal.x / length, normal.y / length, normal.z / length};
  Vec3 axis{1, 0, 0};
  if (std::fabs(w.y) < std::fabs(w.x) && std::fabs(w.y) <= std::fabs(w.z)) {
    axis = {0, 1, 0};
  } else if (std::fabs(w.z) < std::fabs(w.x) && std::fabs(w.z) < std::fabs(w.y)) {
    axis = {0, 0, 1};
  }
  Vec3 u = Cross(w, axis);
  const double u_length = std::sqrt(Dot(u, u));
  u = {u.x / u_length, u.y / u_length, u.z / u_length};
  const Vec3 v = Cross(w, u);
  Vec2* flat = scratch.flat.data();
  for (std::uint32_t i = 0; i < n; ++i) flat[i] = {Dot(local[i], u), Dot(local[i], v)};

  if (Convex(flat, n)) return Tiling::Fan;
  if (n > kMaxClippedCorners || SelfIntersecting(flat, n)) return Tiling::Fallback;
  return ClipEars(flat, n, scratch.links.data(), scratch.triangles.data()) ? Tiling::Clipped
                                                                           : Tiling::Fallback;
}

}  // namespace korvex::detail
