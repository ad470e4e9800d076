// The plan of a multi-range parse: which blocks each worker reads.
#pragma once

#include <cstdint>
#include <vector>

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

// min(blocks, threads) nearly equal ranges: the first (blocks mod threads) get one block
// more than the others. threads 0 is read as 1.
inline std::vector<BlockRange> PlanRanges(std::uint64_t blocks, std::uint64_t threads) {
  if (threads == 0) threads = 1;
  const std::uint64_t base = blocks / threads;
  std::uint64_t extra = blocks % threads;
  std::vector<std::uint64_t> starts;
  starts.reserve(blocks < threads ? blocks : threads);
  for (std::uint64_t s = 0; s < blocks;) {
    starts.push_back(s);
    s += base + (extra > 0 ? 1 : 0);
    if (extra > 0) --extra;
  }
  return RangesFromStarts(starts, blocks);
}

}  // namespace korvex::detail
