// IndexRange: the extremes of the index components a chunk stored, gathered while its
// range is read (each block's new triples while they are still in cache), so that the
// merge can tell a chunk whose every triple names an element without testing the triples
// one by one (IndexCheck::Covers).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "korvex/result.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvex::detail {

// Per component (0 position, 1 texture coordinate, 2 normal) over the triples covered
// so far: the largest and smallest stored value, absent components (-1) included, and
// the IndexFlags bits of the components stored relative anywhere.
struct IndexRange {
  std::int32_t largest[3] = {-1, -1, -1};
  std::int32_t smallest[3] = {std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int32_t>::max(),
                              std::numeric_limits<std::int32_t>::max()};
  std::uint8_t relative = 0;
};

namespace index_range_detail {

#if defined(__SSE2__)
inline __m128i Max(__m128i a, __m128i b) noexcept {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}
inline __m128i Min(__m128i a, __m128i b) noexcept {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
}
#endif

inline void Widen(IndexRange& range, int kind, std::int32_t value) noexcept {
  if (value > range.largest[kind]) range.largest[kind] = value;
  if (value < range.smallest[kind]) range.smallest[kind] = value;
}

}  // namespace index_range_detail

// Widens range to cover count triples and their flag bytes.
inline void WidenIndexRange(IndexRange& range, const VertexIndex* triples,
                            const std::uint8_t* flags, std::uint64_t count) noexcept {
  static_assert(sizeof(VertexIndex) == 3 * sizeof(std::int32_t));
  using index_range_detail::Widen;
  const auto* bytes = reinterpret_cast<const char*>(triples);
  std::uint64_t i = 0;
#if defined(__SSE2__)
  using index_range_detail::Max;
  using index_range_detail::Min;
  // Four triples are three vectors, whose lanes hold the components in the order
  // p t n p | t n p t | n p t n.
  if (count >= 4) {
    __m128i high[3], low[3];
    for (int v = 0; v < 3; ++v) {
      high[v] = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
      low[v] = _mm_set1_epi32(std::numeric_limits<std::int32_t>::max());
    }
    for (; i + 4 <= count; i += 4) {
      const char* at = bytes + i * sizeof(VertexIndex);
      for (int v = 0; v < 3; ++v) {
        const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * v));
        high[v] = Max(high[v], lanes);
        low[v] = Min(low[v], lanes);
      }
    }
    std::int32_t highs[12], lows[12];
    for (int v = 0; v < 3; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(highs + 4 * v), high[v]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lows + 4 * v), low[v]);
    }
    for (int lane = 0; lane < 12; ++lane) {
      Widen(range, lane % 3, highs[lane]);
      Widen(range, lane % 3, lows[lane]);
    }
  }
#endif
  for (; i < count; ++i) {
    std::int32_t components[3];
    std::memcpy(components, bytes + i * sizeof(VertexIndex), sizeof components);
    for (int kind = 0; kind < 3; ++kind) Widen(range, kind, components[kind]);
  }
  std::uint64_t any = 0;
  std::uint64_t f = 0;
  for (; f + 8 <= count; f += 8) {
    std::uint64_t word;
    std::memcpy(&word, flags + f, sizeof word);
    any |= word;
  }
  for (; f < count; ++f) any |= flags[f];
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  range.relative = static_cast<std::uint8_t>(range.relative | (any & 0xFF));
}

}  // namespace korvex::detail
