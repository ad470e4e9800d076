// Comparison and printing of VertexIndex for test expectations.
#pragma once

#include <ostream>

#include "korvex/result.h"

namespace korvex {

// Found by argument-dependent lookup, so they live beside VertexIndex.
inline bool operator==(const VertexIndex& a, const VertexIndex& b) {
  return a.position_index == b.position_index && a.texcoord_index == b.texcoord_index &&
         a.normal_index == b.normal_index;
}

inline std::ostream& operator<<(std::ostream& out, const VertexIndex& v) {
  return out << '{' << v.position_index << ", " << v.texcoord_index << ", " << v.normal_index
             << '}';
}

}  // namespace korvex
