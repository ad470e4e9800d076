// MakeSingleIndex: corners are scattered into buckets by the hash of their (position,
// texcoord, normal) triple, keeping corner order within each bucket; one thread per bucket
// keeps the first corner of every triple in an open-addressing table. Vertices are then
// numbered by a prefix count of those first corners, which is the order of first use
// whatever the thread count, and every corner is rewritten in place.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "korvex/render.h"
#include "base/output_array.h"
#include "scene/parts.h"

namespace korvex {
namespace {

using detail::AllocateOutputArray;
using detail::PartPlan;
using detail::PlanParts;
using detail::RunParts;

constexpr std::uint64_t kMinCornersPerPart = std::uint64_t{1} << 16;

struct Triple {
  std::int64_t position, texcoord, normal;
  bool operator==(const Triple& other) const noexcept {
    return position == other.position && texcoord == other.texcoord && normal == other.normal;
  }
};

// Face corners, then polyline corners, then points, as one sequence of triples.
struct Corners {
  std::int64_t* face_position;
  std::int64_t* face_texcoord;
  std::int64_t* face_normal;
  std::uint64_t faces;  // corners of faces
  std::int64_t* line_position;
  std::int64_t* line_texcoord;
  std::uint64_t lines;  // end of the polyline corners
  std::int64_t* points;
  std::uint64_t total;

  Triple Key(std::uint64_t c) const noexcept {
    if (c < faces) return {face_position[c], face_texcoord[c], face_normal[c]};
    if (c < lines) return {line_position[c - faces], line_texcoord[c - faces], -1};
    return {points[c - lines], -1, -1};
  }
};

std::uint64_t Hash(const Triple& key) noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(key.position) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(key.texcoord) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
  h ^= static_cast<std::uint64_t>(key.normal) * 0x165667B19E3779F9ull + (h >> 31);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// first[c]: the first corner with c's triple. list holds a bucket's corners in increasing
// order; table is scratch of the thread.
template <class Index>
void DedupeBucket(const Corners& corners, const Index* list, std::uint64_t count, Index* first,
                  std::vector<Index>& table) {
  std::uint64_t size = 16;
  while (size < 2 * count) size *= 2;
  const Index empty = std::numeric_limits<Index>::max();
  table.assign(size, empty);
  const std::uint64_t mask = size - 1;
  for (std::uint64_t k = 0; k < count; ++k) {
    const Index c = list ? list[k] : static_cast<Index>(k);
    const Triple key = corners.Key(c);
    std::uint64_t slot = Hash(key) & mask;
    while (true) {
      const Index seen = table[slot];
      if (seen == empty) {
        table[slot] = c;
        first[c] = c;
        break;
      }
      if (corners.Key(seen) == key) {
        first[c] = seen;
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
}

template <class Index>
void FindFirstCorners(const Corners& corners, std::uint64_t threads, Index* first) {
  const std::uint64_t total = corners.total;
  const PartPlan plan = PlanParts(total, threads, kMinCornersPerPart);
  if (plan.parts == 1) {
    std::vector<Index> table;
    DedupeBucket<Index>(corners, nullptr, total, first, table);
    return;
  }
  // A few buckets per thread even out their sizes; the top bits of the hash choose.
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < 4 * plan.parts) ++bits;
  const std::uint64_t buckets = std::uint64_t{1} << bits;
  auto bucket_of = [&corners, bits](std::uint64_t c) { return Hash(corners.Key(c)) >> (64 - bits); };

  std::vector<std::uint64_t> place(plan.parts * buckets, 0);
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t* counts = &place[p * buckets];
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) ++counts[bucket_of(c)];
  });
  // Bucket-major, parts in order within a bucket: each bucket lists its corners in order.
  std::vector<std::uint64_t> start(buckets + 1);
  std::uint64_t running = 0;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    start[b] = running;
    for (std::uint64_t p = 0; p < plan.parts; ++p) {
      const std::uint64_t count = place[p * buckets + b];
      place[p * buckets + b] = running;
      running += count;
    }
  }
  start[buckets] = running;
  Array<Index> order = AllocateOutputArray<Index>(total);
  Index* list = order.begin();
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t* next = &place[p * buckets];
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      list[next[bucket_of(c)]++] = static_cast<Index>(c);
    }
  });
  PartPlan bucket_plan;
  bucket_plan.count = buckets;
  bucket_plan.parts = plan.parts;
  RunParts(bucket_plan, [&](std::uint64_t p) {
    std::vector<Index> table;
    for (std::uint64_t b = bucket_plan.Begin(p); b < bucket_plan.Begin(p + 1); ++b) {
      DedupeBucket<Index>(corners, list + start[b], start[b + 1] - start[b], first, table);
    }
  });
}

struct NewAttributes {
  const Attributes* old;
  float* positions;
  float* texcoords;  // null: none
  float* normals;
  float* colors;
  std::int64_t* source;
};

void WriteVertex(const NewAttributes& out, std::uint64_t id, const Triple& key) noexcept {
  const Attributes& old = *out.old;
  std::memcpy(out.positions + 3 * id, old.positions.begin() + 3 * key.position, 3 * sizeof(float));
  if (out.colors) {
    std::memcpy(out.colors + 3 * id, old.colors.begin() + 3 * key.position, 3 * sizeof(float));
  }
  if (out.texcoords) {
    float* to = out.texcoords + 2 * id;
    if (key.texcoord >= 0) {
      std::memcpy(to, old.texcoords.begin() + 2 * key.texcoord, 2 * sizeof(float));
    } else {
      to[0] = to[1] = 0;
    }
  }
  if (out.normals) {
    float* to = out.normals + 3 * id;
    if (key.normal >= 0) {
      std::memcpy(to, old.normals.begin() + 3 * key.normal, 3 * sizeof(float));
    } else {
      to[0] = to[1] = to[2] = 0;
    }
  }
  out.source[id] = key.position;
}

// Writes vertex id to corner c, keeping -1 where the corner has no texcoord or normal.
void Rewrite(const Corners& corners, std::uint64_t c, std::int64_t id) noexcept {
  if (c < corners.faces) {
    corners.face_position[c] = id;
    if (corners.face_texcoord[c] >= 0) corners.face_texcoord[c] = id;
    if (corners.face_normal[c] >= 0) corners.face_normal[c] = id;
  } else if (c < corners.lines) {
    corners.line_position[c - corners.faces] = id;
    if (corners.line_texcoord[c - corners.faces] >= 0) corners.line_texcoord[c - corners.faces] = id;
  } else {
    corners.points[c - corners.lines] = id;
  }
}

std::int64_t Written(const Corners& corners, std::uint64_t c) noexcept {
  if (c < corners.faces) return corners.face_position[c];
  if (c < corners.lines) return corners.line_position[c - corners.faces];
  return corners.points[c - corners.lines];
}

template <class Index>
void Renumber(Scene& scene, const Corners& corners, std::uint64_t threads) {
  const std::uint64_t total = corners.total;
  Array<Index> first_array = AllocateOutputArray<Index>(total);
  Index* first = first_array.begin();
  FindFirstCorners<Index>(corners, threads, first);

  const PartPlan plan = PlanParts(total, threads, kMinCornersPerPart);
  std::vector<std::uint64_t> ids(plan.parts + 1, 0);
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t count = 0;
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) count += first[c] == c;
    ids[p + 1] = count;
  });
  for (std::uint64_t p = 0; p < plan.parts; ++p) ids[p + 1] += ids[p];
  const std::uint64_t vertices = ids[plan.parts];

  const Attributes& old = scene.attributes;
  Attributes made;
  made.positions = AllocateOutputArray<float>(3 * vertices);
  if (!old.texcoords.empty()) made.texcoords = AllocateOutputArray<float>(2 * vertices);
  if (!old.normals.empty()) made.normals = AllocateOutputArray<float>(3 * vertices);
  if (!old.colors.empty()) made.colors = AllocateOutputArray<float>(3 * vertices);
  Array<std::int64_t> source = AllocateOutputArray<std::int64_t>(vertices);
  const NewAttributes out{&old, made.positions.begin(), made.texcoords.begin(),
                          made.normals.begin(), made.colors.begin(), source.begin()};
  // First corners read their own triple and take the next number; the others then copy
  // the number of their first corner.
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t id = ids[p];
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      if (first[c] != c) continue;
      WriteVertex(out, id, corners.Key(c));
      Rewrite(corners, c, static_cast<std::int64_t>(id));
      ++id;
    }
  });
  RunParts(plan, [&](std::uint64_t p) {
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      if (first[c] != c) Rewrite(corners, c, Written(corners, first[c]));
    }
  });
  scene.attributes = std::move(made);
  scene.source_position_idx = std::move(source);
}

// Segments again from the rewritten polyline corners: n - 1 per polyline of n corners.
void RewriteSegments(Scene& scene, std::uint64_t threads) {
  const std::uint64_t polylines = scene.line_offsets.size == 0 ? 0 : scene.line_offsets.size - 1;
  const std::int64_t* offsets = scene.line_offsets.begin();
  const std::int64_t* position = scene.line_position_idx.begin();
  std::int64_t* segments = scene.segments.begin();
  const PartPlan plan = PlanParts(polylines, threads, kMinCornersPerPart);
  RunParts(plan, [&](std::uint64_t p) {
    for (std::uint64_t j = plan.Begin(p); j < plan.Begin(p + 1); ++j) {
      const auto begin = static_cast<std::uint64_t>(offsets[j]);
      const auto end = static_cast<std::uint64_t>(offsets[j + 1]);
      for (std::uint64_t k = begin + 1; k < end; ++k) {
        const std::uint64_t segment = k - 1 - j;
        segments[2 * segment] = position[k - 1];
        segments[2 * segment + 1] = position[k];
      }
    }
  });
}

}  // namespace

void MakeSingleIndex(Scene& scene, std::uint64_t max_threads) {
  if (scene.error.code || scene.single_index) return;
  const std::uint64_t threads = detail::ThreadBudget(max_threads);
  Corners corners;
  corners.face_position = scene.corner_position_idx.begin();
  corners.face_texcoord = scene.corner_texcoord_idx.begin();
  corners.face_normal = scene.corner_normal_idx.begin();
  corners.faces = scene.corner_position_idx.size;
  corners.line_position = scene.line_position_idx.begin();
  corners.line_texcoord = scene.line_texcoord_idx.begin();
  corners.lines = corners.faces + scene.line_position_idx.size;
  corners.points = scene.points.begin();
  corners.total = corners.lines + scene.points.size;
  if (corners.total < std::numeric_limits<std::uint32_t>::max()) {
    Renumber<std::uint32_t>(scene, corners, threads);
  } else {
    Renumber<std::uint64_t>(scene, corners, threads);
  }
  RewriteSegments(scene, threads);
  scene.single_index = true;
}

}  // namespace korvex
