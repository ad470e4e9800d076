// The plan of a multi-range parse: which blocks each worker reads.
#pragma once

#include <cstdint>
#include <vector>

#include "base/threads.h"

namespace korvex::detail {

// Blocks [first, end) of one worker. Every range but the last reaches one block into the
// next (has_next), where it finishes the line that crosses into that range.
struct BlockRange {
  std::uint64_t first;
  std::uint64_t end;
  bool has_next;
};

// The ranges that begin at the given first blocks (ascending, the first one 0).
inline std::vector<BlockRange> RangesFromStarts(const std::vector<std::uint64_t>& starts,
                                                std::uint64_t blocks) {
  std::vector<BlockRange> ranges;
  ranges.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const bool last = i + 1 == starts.size();
    ranges.push_back({starts[i], last ? blocks : starts[i + 1] + 1, !last});
  }
  return ranges;
}

// min(blocks, threads) nearly equal ranges, cut by the library's one part planner: the
// first (blocks mod threads) get one block more than the others. threads 0 is read as 1.
inline std::vector<BlockRange> PlanRanges(std::uint64_t blocks, std::uint64_t threads) {
  if (blocks == 0) return {};
  const PartPlan plan = PlanParts(blocks, threads, /*min_part=*/1);
  std::vector<std::uint64_t> starts;
  starts.reserve(plan.parts);
  for (std::uint64_t p = 0; p < plan.parts; ++p) starts.push_back(plan.Begin(p));
  return RangesFromStarts(starts, blocks);
}

}  // namespace korvex::detail
