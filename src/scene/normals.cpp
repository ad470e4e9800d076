// Face and vertex normals. A face's normal is its Newell vector (exact for a triangle,
// the mean plane's for a bent polygon), taken in double relative to its first corner. A
// vertex gathers the corners that use it: their lists are built with atomic counters and
// then sorted, so each sum runs in corner order and the result does not depend on the
// threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvex/render.h"
#include "base/output_array.h"
#include "base/threads.h"

namespace korvex {
namespace {

using detail::AllocateOutputArray;
using detail::PartPlan;
using detail::PlanParts;
using detail::RunParts;

// Computes unit normals per face or per vertex from a scene's corner and position arrays,
// splitting the loops into parallel parts. MakeRenderReady decides whether vertex normals are
// needed, ReplaceNormals installs them and redirects the corners' normal indices, and single
// indexing follows. Position indices and face offsets are used unchecked, so they must already be
// in range.
constexpr std::uint64_t kMinPerPart = std::uint64_t{1} << 15;

struct Vec3 {
  double x, y, z;
};
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }

std::uint64_t FaceCount(const Scene& scene) {
  // The offsets hold one entry more than there are faces; testing for an empty array keeps the
  // unsigned subtraction from wrapping.
  return scene.face_offsets.size == 0 ? 0 : scene.face_offsets.size - 1;
}

Vec3 Position(const Scene& scene, std::int64_t corner) {
  // A negative position index would become a huge unsigned offset here, so every corner needs a
  // real position.
  const float* p = scene.attributes.positions.begin() +
                   3 * static_cast<std::uint64_t>(scene.corner_position_idx[static_cast<std::uint64_t>(corner)]);
  return {p[0], p[1], p[2]};
}

// Newell vector of face f: twice its area along its normal.
Vec3 Newell(const Scene& scene, std::uint64_t f) {
  const std::int64_t begin = scene.face_offsets[f], end = scene.face_offsets[f + 1];
  // Read before the loop, so a face must have at least one corner.
  const Vec3 origin = Position(scene, begin);
  Vec3 sum{0, 0, 0};
  Vec3 previous{0, 0, 0};
  for (std::int64_t c = begin + 1; c < end; ++c) {
    const Vec3 at = Sub(Position(scene, c), origin);
    // The origin is the first corner, so the terms of the two edges touching it vanish. For
    // (0,0,0), (1,0,0), (0,1,0) the first term is zero and the second is (0,0,1): length 1, twice
    // the area of 0.5.
    const Vec3 term = Cross(previous, at);
    sum = {sum.x + term.x, sum.y + term.y, sum.z + term.z};
    previous = at;
  }
  return sum;
}

Vec3 Unit(Vec3 v) {
  const double length = Length(v);
  // The negated comparison also catches NaN. Degenerate or overflowing input gives a zero vector
  // instead of dividing into NaN.
  if (!(length > 0) || !std::isfinite(length)) return {0, 0, 0};
  return {v.x / length, v.y / length, v.z / length};
}

void Store(float* out, Vec3 v) {
  out[0] = static_cast<float>(v.x);
  out[1] = static_cast<float>(v.y);
  out[2] = static_cast<float>(v.z);
}

// The angle of the face at corner c, between the edges to its neighbours.
double CornerAngle(const Scene& scene, std::int64_t begin, std::int64_t end, std::int64_t c) {
  // Neighbours wrap around within the face: the first corner's predecessor is the last one, and
  // the last corner's successor is the first.
  const std::int64_t prev = c == begin ? end - 1 : c - 1;
  const std::int64_t next = c + 1 == end ? begin : c + 1;
  const Vec3 at = Position(scene, c);
  const Vec3 a = Sub(Position(scene, prev), at), b = Sub(Position(scene, next), at);
  // atan2 needs no normalised edges and covers 0 to pi; perpendicular unit edges give atan2(1, 0),
  // a right angle. A zero-length edge gives 0, so that corner adds no weight.
  return std::atan2(Length(Cross(a, b)), Dot(a, b));
}

}  // namespace

Array<float> ComputeFaceNormals(const Scene& scene, std::uint64_t max_threads) {
  const std::uint64_t faces = FaceCount(scene);
  Array<float> normals = AllocateOutputArray<float>(3 * faces);
  const PartPlan plan = PlanParts(faces, detail::ResolveThreads(max_threads), kMinPerPart);
  float* out = normals.begin();
  RunParts(plan, [&](std::uint64_t p) {
    for (std::uint64_t f = plan.Begin(p); f < plan.Begin(p + 1); ++f) {
      Store(out + 3 * f, Unit(Newell(scene, f)));
    }
  });
  return normals;
}

Array<float> ComputeVertexNormals(const Scene& scene, NormalWeighting weighting,
                                  std::uint64_t max_threads) {
  const std::uint64_t threads = detail::ResolveThreads(max_threads);
  const std::uint64_t vertices = scene.attributes.positions.size / 3;
  const std::uint64_t faces = FaceCount(scene);
  const std::uint64_t corners = scene.corner_position_idx.size;
  const bool by_angle = weighting == NormalWeighting::Angle;

  // Per face its weighted normal, per corner its face (and angle).
  std::unique_ptr<Vec3[]> face_normal(new Vec3[faces]);
  Array<std::uint64_t> corner_face = AllocateOutputArray<std::uint64_t>(corners);
  std::unique_ptr<double[]> angle(by_angle ? new double[corners] : nullptr);
  const PartPlan face_plan = PlanParts(faces, threads, kMinPerPart);
  RunParts(face_plan, [&](std::uint64_t p) {
    for (std::uint64_t f = face_plan.Begin(p); f < face_plan.Begin(p + 1); ++f) {
      const Vec3 newell = Newell(scene, f);
      // With angle weighting the face's size must not count, so its normal is made unit length.
      // Otherwise the Newell length stays as the weight: triangles of area 1 and 3 weigh 2 and 6.
      face_normal[f] = by_angle ? Unit(newell) : newell;
      const std::int64_t begin = scene.face_offsets[f], end = scene.face_offsets[f + 1];
      for (std::int64_t c = begin; c < end; ++c) {
        // Each corner belongs to one face's range, so the parts write separate entries without
        // synchronisation.
        corner_face[static_cast<std::uint64_t>(c)] = f;
        if (by_angle) angle[static_cast<std::uint64_t>(c)] = CornerAngle(scene, begin, end, c);
      }
    }
  });

  // The corners of every vertex, in corner order.
  std::unique_ptr<std::atomic<std::uint64_t>[]> fill(new std::atomic<std::uint64_t>[vertices + 1]());
  const std::int64_t* position = scene.corner_position_idx.begin();
  const PartPlan corner_plan = PlanParts(corners, threads, kMinPerPart);
  RunParts(corner_plan, [&](std::uint64_t p) {
    for (std::uint64_t c = corner_plan.Begin(p); c < corner_plan.Begin(p + 1); ++c) {
      // Counted one slot up, so slot v + 1 holds the count of vertex v. Relaxed order is enough
      // because only the increments themselves must be atomic.
      fill[static_cast<std::uint64_t>(position[c]) + 1].fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::uint64_t> start(vertices + 1, 0);
  // Turns counts into list offsets and reuses fill as write cursors. Step v reads slot v + 1
  // before the next step overwrites it. Counts 2, 0, 3 give starts 0, 2, 2, 5 and cursors 0, 2, 2.
  for (std::uint64_t v = 0; v < vertices; ++v) {
    start[v + 1] = start[v] + fill[v + 1].load(std::memory_order_relaxed);
    fill[v].store(start[v], std::memory_order_relaxed);
  }
  Array<std::uint64_t> list = AllocateOutputArray<std::uint64_t>(corners);
  RunParts(corner_plan, [&](std::uint64_t p) {
    for (std::uint64_t c = corner_plan.Begin(p); c < corner_plan.Begin(p + 1); ++c) {
      const auto v = static_cast<std::uint64_t>(position[c]);
      // fetch_add hands out each slot once, but which corner gets which slot depends on thread
      // timing; the sort below removes that.
      list[fill[v].fetch_add(1, std::memory_order_relaxed)] = c;
    }
  });

  Array<float> normals = AllocateOutputArray<float>(3 * vertices);
  float* out = normals.begin();
  const PartPlan vertex_plan = PlanParts(vertices, threads, kMinPerPart);
  RunParts(vertex_plan, [&](std::uint64_t p) {
    for (std::uint64_t v = vertex_plan.Begin(p); v < vertex_plan.Begin(p + 1); ++v) {
      std::uint64_t* first = list.begin() + start[v];
      std::uint64_t* last = list.begin() + start[v + 1];
      // Vertex ranges do not overlap, so parts can sort them in place at the same time.
      std::sort(first, last);
      Vec3 sum{0, 0, 0};
      for (const std::uint64_t* c = first; c != last; ++c) {
        const Vec3 n = face_normal[corner_face[*c]];
        const double w = by_angle ? angle[*c] : 1.0;
        sum = {sum.x + w * n.x, sum.y + w * n.y, sum.z + w * n.z};
      }
      // A vertex that no corner uses has an empty range and gets a zero normal, as does one whose
      // contributions cancel out.
      Store(out + 3 * v, Unit(sum));
    }
  });
  return normals;
}

void ReplaceNormals(Scene& scene, NormalWeighting weighting, std::uint64_t max_threads) {
  Array<float> normals = ComputeVertexNormals(scene, weighting, max_threads);
  const std::uint64_t corners = scene.corner_position_idx.size;
  const std::int64_t* position = scene.corner_position_idx.begin();
  std::int64_t* normal = scene.corner_normal_idx.begin();
  const PartPlan plan = PlanParts(corners, detail::ResolveThreads(max_threads), kMinPerPart);
  RunParts(plan, [&](std::uint64_t p) {
    // There is one normal per position, in the same order, so the position index serves as the
    // normal index. The normal index array must already be as long as the position index array.
    std::copy(position + plan.Begin(p), position + plan.Begin(p + 1), normal + plan.Begin(p));
  });
  // Replaces the old normals only after every corner has been redirected to the new ones.
  scene.attributes.normals = std::move(normals);
}

void MakeRenderReady(Scene& scene, const RenderOptions& options, std::uint64_t max_threads) {
  if (scene.error.code) return;
  bool compute = options.normals == NormalsSource::Compute;
  if (options.normals == NormalsSource::Auto) {
    const std::int64_t* normal = scene.corner_normal_idx.begin();
    // Auto keeps the existing normals as soon as one corner has a non-negative index; corners
    // without one are then not filled in.
    compute = std::all_of(normal, normal + scene.corner_normal_idx.size,
                          [](std::int64_t n) { return n < 0; });
  }
  if (compute) ReplaceNormals(scene, options.weighting, max_threads);
  // Comes after the normals are settled, because ReplaceNormals rewrites both the normals and
  // their indices.
  if (options.single_index) MakeSingleIndex(scene, max_threads);
}

}  // namespace korvex
