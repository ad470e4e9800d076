// MakeSingleIndex: corners are scattered with their (position, texcoord, normal) triple
// into buckets by the triple's hash, keeping corner order within each bucket; one thread
// per bucket keeps the first corner of every triple in an open-addressing table. Vertices are then
// numbered by a prefix count of those first corners, which is the order of first use
// whatever the thread count, and every corner is rewritten in place.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "korvex/render.h"
#include "base/output_array.h"
#include "base/threads.h"

namespace korvex {
namespace detail {
namespace {

constexpr std::uint64_t kMinCornersPerPart = std::uint64_t{1} << 16;

struct Triple {
  std::int64_t position, texcoord, normal;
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

// A corner's triple as the parser gives it (indices below 2^31, -1 for none) and the
// corner itself: what the buckets hold, so that deduplicating reads them in sequence.
template <class Index>
struct Entry {
  std::int32_t position, texcoord, normal;
  Index corner;
  bool Same(const Entry& other) const noexcept {
    return position == other.position && texcoord == other.texcoord && normal == other.normal;
  }
};

template <class Index>
Entry<Index> MakeEntry(const Corners& corners, std::uint64_t c) noexcept {
  const Triple key = corners.Key(c);
  return {static_cast<std::int32_t>(key.position), static_cast<std::int32_t>(key.texcoord),
          static_cast<std::int32_t>(key.normal), static_cast<Index>(c)};
}

template <class Index>
std::uint64_t Hash(const Entry<Index>& key) noexcept {
  std::uint64_t h = static_cast<std::uint32_t>(key.position) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.texcoord)) << 32 |
        static_cast<std::uint32_t>(key.normal)) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// first[c]: the first corner with c's triple, for the corners of one bucket (in increasing
// corner order). table is scratch of the thread; it grows to keep at most half its slots
// taken.
template <class Index>
void DedupeBucket(const Entry<Index>* list, std::uint64_t count, Index* first,
                  std::vector<Entry<Index>>& table) {
  const Index empty = std::numeric_limits<Index>::max();
  std::uint64_t size = 1024;
  while (size < count / 2) size *= 2;
  table.assign(size, Entry<Index>{0, 0, 0, empty});
  std::uint64_t mask = size - 1, taken = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const Entry<Index>& key = list[k];
    std::uint64_t slot = Hash(key) & mask;
    while (true) {
      Entry<Index>& seen = table[slot];
      if (seen.corner == empty) {
        seen = key;
        first[key.corner] = key.corner;
        ++taken;
        break;
      }
      if (seen.Same(key)) {
        first[key.corner] = seen.corner;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (2 * taken > size) {
      std::vector<Entry<Index>> old(2 * size, Entry<Index>{0, 0, 0, empty});
      old.swap(table);
      size *= 2;
      mask = size - 1;
      for (const Entry<Index>& entry : old) {
        if (entry.corner == empty) continue;
        std::uint64_t at = Hash(entry) & mask;
        while (table[at].corner != empty) at = (at + 1) & mask;
        table[at] = entry;
      }
    }
  }
}

// first[] for the corners listed (with their triples, in corner order).
template <class Index>
void FindFirstCorners(const Entry<Index>* input, std::uint64_t total, std::uint64_t threads,
                      Index* first) {
  const PartPlan plan = PlanParts(total, threads, kMinCornersPerPart);
  std::vector<Entry<Index>> table;
  if (plan.parts == 1) {
    DedupeBucket<Index>(input, total, first, table);
    return;
  }
  // A few buckets per thread even out their sizes; the top bits of the hash choose.
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < 4 * plan.parts) ++bits;
  const std::uint64_t buckets = std::uint64_t{1} << bits;
  auto bucket_of = [bits](const Entry<Index>& key) { return Hash(key) >> (64 - bits); };

  std::vector<std::uint64_t> place(plan.parts * buckets, 0);
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t* counts = &place[p * buckets];
    for (std::uint64_t k = plan.Begin(p); k < plan.Begin(p + 1); ++k) ++counts[bucket_of(input[k])];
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
  Array<Entry<Index>> order = AllocateOutputArray<Entry<Index>>(total);
  Entry<Index>* list = order.begin();
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t* next = &place[p * buckets];
    for (std::uint64_t k = plan.Begin(p); k < plan.Begin(p + 1); ++k) {
      list[next[bucket_of(input[k])]++] = input[k];
    }
  });
  PartPlan bucket_plan;
  bucket_plan.count = buckets;
  bucket_plan.parts = plan.parts;
  RunParts(bucket_plan, [&](std::uint64_t p) {
    std::vector<Entry<Index>> scratch;
    for (std::uint64_t b = bucket_plan.Begin(p); b < bucket_plan.Begin(p + 1); ++b) {
      DedupeBucket<Index>(list + start[b], start[b + 1] - start[b], first, scratch);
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

// Most positions are used with one (texcoord, normal) pair only. The first corner of every
// position (its head) is found with an atomic minimum; a corner whose pair is its head's
// has the head as first corner, and only the others (the "slow" corners) go through the
// hash buckets, with their triples listed in corner order.
template <class Index>
void Renumber(Scene& scene, const Corners& corners, std::uint64_t threads) {
  const std::uint64_t total = corners.total;
  const std::uint64_t positions = scene.attributes.positions.size / 3;
  const Index none = std::numeric_limits<Index>::max();
  Array<Index> first_array = AllocateOutputArray<Index>(total);
  Index* first = first_array.begin();
  const PartPlan plan = PlanParts(total, threads, kMinCornersPerPart);
  const PartPlan position_plan = PlanParts(positions, threads, kMinCornersPerPart);

  std::unique_ptr<std::atomic<Index>[]> head(new std::atomic<Index>[positions]);
  RunParts(position_plan, [&](std::uint64_t p) {
    for (std::uint64_t v = position_plan.Begin(p); v < position_plan.Begin(p + 1); ++v) {
      head[v].store(none, std::memory_order_relaxed);
    }
  });
  RunParts(plan, [&](std::uint64_t p) {
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      std::atomic<Index>& at = head[static_cast<std::uint64_t>(corners.Key(c).position)];
      Index seen = at.load(std::memory_order_relaxed);
      while (c < seen && !at.compare_exchange_weak(seen, static_cast<Index>(c),
                                                   std::memory_order_relaxed)) {
      }
    }
  });
  std::unique_ptr<std::int64_t[]> head_pair(new std::int64_t[2 * positions]);
  RunParts(position_plan, [&](std::uint64_t p) {
    for (std::uint64_t v = position_plan.Begin(p); v < position_plan.Begin(p + 1); ++v) {
      const Index h = head[v].load(std::memory_order_relaxed);
      if (h == none) continue;
      const Triple key = corners.Key(h);
      head_pair[2 * v] = key.texcoord;
      head_pair[2 * v + 1] = key.normal;
    }
  });
  std::vector<std::uint64_t> slow(plan.parts + 1, 0);
  RunParts(plan, [&](std::uint64_t p) {
    std::uint64_t count = 0;
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      const Triple key = corners.Key(c);
      const auto v = static_cast<std::uint64_t>(key.position);
      if (key.texcoord == head_pair[2 * v] && key.normal == head_pair[2 * v + 1]) {
        first[c] = head[v].load(std::memory_order_relaxed);
      } else {
        first[c] = none;
        ++count;
      }
    }
    slow[p + 1] = count;
  });
  for (std::uint64_t p = 0; p < plan.parts; ++p) slow[p + 1] += slow[p];
  if (slow[plan.parts] != 0) {
    Array<Entry<Index>> list = AllocateOutputArray<Entry<Index>>(slow[plan.parts]);
    RunParts(plan, [&](std::uint64_t p) {
      Entry<Index>* out = list.begin() + slow[p];
      for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
        if (first[c] == none) *out++ = MakeEntry<Index>(corners, c);
      }
    });
    FindFirstCorners<Index>(list.begin(), list.size, threads, first);
  }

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
  // A head is the first corner of its triple: its number, per position, spares the
  // corners that share it a read elsewhere in the corner arrays.
  std::unique_ptr<std::int64_t[]> head_id(new std::int64_t[positions]);
  RunParts(position_plan, [&](std::uint64_t p) {
    for (std::uint64_t v = position_plan.Begin(p); v < position_plan.Begin(p + 1); ++v) {
      const Index h = head[v].load(std::memory_order_relaxed);
      if (h != none) head_id[v] = Written(corners, h);
    }
  });
  RunParts(plan, [&](std::uint64_t p) {
    for (std::uint64_t c = plan.Begin(p); c < plan.Begin(p + 1); ++c) {
      if (first[c] == c) continue;
      const auto v = static_cast<std::uint64_t>(corners.Key(c).position);
      const bool from_head = first[c] == head[v].load(std::memory_order_relaxed);
      Rewrite(corners, c, from_head ? head_id[v] : Written(corners, first[c]));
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

// Every corner of the scene, in the order Corners gives them.
Corners CornersOf(Scene& scene) {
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
  return corners;
}

}  // namespace
}  // namespace detail

void MakeSingleIndex(Scene& scene, std::uint64_t max_threads) {
  if (scene.error.code || scene.single_index) return;
  const std::uint64_t threads = detail::ResolveThreads(max_threads);
  const detail::Corners corners = detail::CornersOf(scene);
  if (corners.total < std::numeric_limits<std::uint32_t>::max()) {
    detail::Renumber<std::uint32_t>(scene, corners, threads);
  } else {
    detail::Renumber<std::uint64_t>(scene, corners, threads);
  }
  detail::RewriteSegments(scene, threads);
  scene.single_index = true;
}

}  // namespace korvex
