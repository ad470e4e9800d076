// Checks of arrays restored from a pickle, before any view is handed out over them: each
// one linear pass that touches no Python object.
#pragma once

#include <cstdint>

#include "korvex/array.h"

namespace meshload {

// True when every value lies in [low, high).
inline bool AllWithin(const korvex::Array<std::int64_t>& values, std::int64_t low,
                      std::int64_t high) noexcept {
  bool within = true;
  for (const std::int64_t value : values) within &= value >= low && value < high;
  return within;
}

// True when the offsets start at 0, never decrease and end at total.
inline bool AreOffsets(const korvex::Array<std::int64_t>& offsets, std::uint64_t total) noexcept {
  if (offsets.size == 0 || offsets[0] != 0) return false;
  bool ordered = true;
  for (std::uint64_t i = 1; i < offsets.size; ++i) ordered &= offsets[i - 1] <= offsets[i];
  return ordered && static_cast<std::uint64_t>(offsets[offsets.size - 1]) == total;
}

// A count as the upper bound of an index.
inline std::int64_t Bound(std::uint64_t count) noexcept {
  return count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(count);
}

}  // namespace meshload
