// The three components of an index triple as bits of one byte. A set of them says which
// components a statement may write; the flag byte stored beside each parsed triple says
// which were written negative (relative to the chunk's counts).
#pragma once

#include <cstdint>

namespace korvex::detail {

enum IndexComponents : std::uint8_t {
  kPositionComponent = 1,
  kTexcoordComponent = 2,
  kNormalComponent = 4,
};

// The flag byte's names for the same bits.
enum IndexFlags : std::uint8_t {
  RelativePosition = kPositionComponent,
  RelativeTexcoord = kTexcoordComponent,
  RelativeNormal = kNormalComponent,
};

}  // namespace korvex::detail
