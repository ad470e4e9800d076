// IndexCheck: whether a stored index triple of a chunk names an element of the whole
// input, by the rule the copy tasks apply when they resolve it.
#pragma once

#include <cstdint>
#include <limits>

#include "base/index_flags.h"
#include "base/index_range.h"
#include "korvex/result.h"

namespace korvex::detail {

// Kinds of index that name nothing, as the merge tells them apart. With
// skip_bad_statements each kind is dealt with in its own way; otherwise only kAnyIndex
// is looked for.
enum class IndexProblem : std::uint8_t {
  kFacePosition,     // a face whose position index names nothing: dropped
  kPolylinePosition, // a polyline likewise: dropped
  kPointPosition,    // a point likewise: dropped
  kTexcoord,         // a face or polyline keeps its positions, loses its texture coordinates
  kNormal,           // a face keeps its positions, loses its normals
  kAnyIndex,         // the first "f", "l" or "p" statement with any index that names nothing
};
inline constexpr std::size_t kIndexProblems = 5;  // the kinds before kAnyIndex

// The statements that hold index triples.
enum class IndexStatement : std::uint8_t { kFace, kPolyline, kPoints };

// Bits of what is wrong in a run of triples.
enum IndexFault : std::uint8_t {
  kBadPosition = 1,
  kBadTexcoord = 2,
  kBadNormal = 4,
};

// Whether a statement with these faults shows the problem. An element that is dropped for
// its position is not counted again for its other components.
inline bool ShowsProblem(IndexProblem problem, IndexStatement statement,
                         std::uint8_t faults) noexcept {
  const bool position = (faults & kBadPosition) != 0;
  switch (problem) {
    case IndexProblem::kFacePosition:
      return statement == IndexStatement::kFace && position;
    case IndexProblem::kPolylinePosition:
      return statement == IndexStatement::kPolyline && position;
    case IndexProblem::kPointPosition:
      return statement == IndexStatement::kPoints && position;
    case IndexProblem::kTexcoord:
      return statement != IndexStatement::kPoints && !position && (faults & kBadTexcoord) != 0;
    case IndexProblem::kNormal:
      return statement == IndexStatement::kFace && !position && (faults & kBadNormal) != 0;
    case IndexProblem::kAnyIndex:
      return faults != 0;
  }
  return false;
}

class IndexCheck {
 public:
  IndexCheck() noexcept : base_{0, 0, 0}, limit_{0, 0, 0} {}
  // The counts of the chunks before this one, and the totals of the whole input.
  IndexCheck(std::uint64_t position_base, std::uint64_t texcoord_base, std::uint64_t normal_base,
             std::uint64_t position_total, std::uint64_t texcoord_total,
             std::uint64_t normal_total) noexcept
      : base_{Clamp(position_base), Clamp(texcoord_base), Clamp(normal_base)},
        limit_{Limit(position_total), Limit(texcoord_total), Limit(normal_total)} {}

  bool Position(const VertexIndex& index, std::uint8_t flags) const noexcept {
    return Names(index.position_index, (flags & RelativePosition) != 0, 0, false);
  }
  bool Texcoord(const VertexIndex& index, std::uint8_t flags) const noexcept {
    return Names(index.texcoord_index, (flags & RelativeTexcoord) != 0, 1, true);
  }
  bool Normal(const VertexIndex& index, std::uint8_t flags) const noexcept {
    return Names(index.normal_index, (flags & RelativeNormal) != 0, 2, true);
  }

  // Whether every triple within range, of a chunk that holds these counts of elements
  // (position_count, texcoord_count, normal_count), names an element: then none of its
  // triples needs to be checked one by one. False only means "check them".
  // A component stored as written is n - 1 >= 0 (or -1 when absent, where allowed), so
  // only its largest value is compared. One stored relative to its chunk is
  // count - k for k >= 1, at most the chunk's count - 1, so it names an element once
  // its smallest value plus the base does and the chunk's elements fit below the limit.
  bool Covers(const IndexRange& range, std::uint64_t position_count,
              std::uint64_t texcoord_count, std::uint64_t normal_count) const noexcept {
    const std::uint64_t counts[3] = {position_count, texcoord_count, normal_count};
    for (int kind = 0; kind < 3; ++kind) {
      if (range.largest[kind] >= limit_[kind]) return false;
      if ((range.relative & (1u << kind)) == 0) {
        if (range.smallest[kind] < (kind == 0 ? 0 : -1)) return false;
        continue;
      }
      const auto limit = static_cast<std::uint64_t>(limit_[kind]);
      const auto base = static_cast<std::uint64_t>(base_[kind]);
      if (range.smallest[kind] + base_[kind] < 0 || base > limit ||
          counts[kind] > limit - base) {
        return false;
      }
    }
    return true;
  }

 private:
  // A relative component gets its chunk's base; -1 is "absent" where it was stored as
  // written and the component may be absent.
  bool Names(std::int32_t stored, bool relative, int kind, bool may_be_absent) const noexcept {
    const std::int64_t value = stored + (relative ? base_[kind] : 0);
    const std::int64_t least = (!relative && may_be_absent) ? -1 : 0;
    return value >= least && value < limit_[kind];
  }
  // A resolved index must fit the 32-bit components of VertexIndex.
  static std::int64_t Limit(std::uint64_t total) noexcept {
    constexpr std::uint64_t kLimit = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    return static_cast<std::int64_t>(total < kLimit ? total : kLimit);
  }
  // Any base this large puts every relative index out of range.
  static std::int64_t Clamp(std::uint64_t base) noexcept {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 62;
    return static_cast<std::int64_t>(base < kMax ? base : kMax);
  }

  std::int64_t base_[3];
  std::int64_t limit_[3];
};

// The faults of count triples (and their flag bytes).
inline std::uint8_t FaultsOf(const IndexCheck& check, const VertexIndex* indices,
                             const std::uint8_t* flags, std::uint64_t count) noexcept {
  std::uint8_t faults = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!check.Position(indices[i], flags[i])) faults |= kBadPosition;
    if (!check.Texcoord(indices[i], flags[i])) faults |= kBadTexcoord;
    if (!check.Normal(indices[i], flags[i])) faults |= kBadNormal;
  }
  return faults;
}

}  // namespace korvex::detail
