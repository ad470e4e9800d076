// IndexFlags: the byte stored beside each parsed index triple.
#pragma once

#include <cstdint>

namespace korvex::detail {

// One bit per component of a triple, set when that component was written negative.
enum IndexFlags : std::uint8_t {
  RelativePosition = 1,
  RelativeTexcoord = 2,
  RelativeNormal = 4,
};

}  // namespace korvex::detail
