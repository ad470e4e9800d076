// Memory the library keeps between parses.
//
// The large buffers of a parse (its block buffers, its chunk buffers) and the large arrays
// of a result (from 128 KiB) are mapped memory. Released, they are kept for a while with
// their pages in place and handed to the next parse or result, which then writes into
// memory the system need not fault in and zero again: in a loop of large loads that was a
// quarter of the CPU time. Memory mapped afresh, for want of a kept mapping that fits,
// first gives back kept memory (oldest first) as far as all mapped memory would otherwise
// exceed the most that was ever live at once by more than 64 MiB (plus the allowance of
// batches running, 16 MiB per thread), and an array over 16 MiB at least as much as it
// maps: what is kept does not raise the peak, however long a stream of loads of many sizes
// runs. ReleaseRetainedMemory starts that measure again from what is live. A
// kept mapping goes back to the system once it has waited `decay` without being reused,
// and the oldest go back at once beyond `max_bytes`; up to 64 MiB of mappings of at most
// 16 MiB each stay however long the process is idle (what back-to-back loads of small
// files reuse), unless `max_bytes` is smaller. The giving back runs on one thread of the
// library's, which sleeps while nothing waits to go back. A forked child gives back what
// its parent kept.
//
// Every function here may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvex {

struct MemoryRetention {
  // At most this many bytes kept in all; 0 keeps nothing. The default is an eighth of the
  // physical memory, at most 4 GiB.
  std::uint64_t max_bytes = 0;
  // How long a kept mapping waits for reuse before it goes back (negative is 0, more than
  // 10^9 s is 10^9 s). The default is 1 s.
  std::chrono::milliseconds decay{0};
};

// The retention in force.
MemoryRetention GetMemoryRetention() noexcept;

// Sets the retention; what is kept beyond the new limit, or has waited longer than the
// new decay, goes back soon after. Returns the retention that was in force.
MemoryRetention SetMemoryRetention(const MemoryRetention& retention) noexcept;

// Gives every kept mapping back to the system now, on the calling thread (as malloc_trim
// does for malloc), and returns their size in bytes. Memory of results still alive is not
// touched.
std::uint64_t ReleaseRetainedMemory() noexcept;

// The bytes kept at this moment.
std::uint64_t RetainedMemoryBytes() noexcept;

}  // namespace korvex
