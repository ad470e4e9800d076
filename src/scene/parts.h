// Parts: a count of elements cut into near-equal consecutive ranges, run on worker threads.
// A part whose thread cannot be started is run by the calling thread, so running never
// fails for want of a thread and always returns with every part done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/hardware_threads.h"
#include "base/threads.h"

namespace korvex::detail {

// Fewer elements than this per part are not worth a thread.
inline constexpr std::uint64_t kMinPartSize = std::uint64_t{1} << 18;

// The threads a job may keep busy: one per hardware thread, at most max_threads (0: no cap).
inline std::uint64_t ThreadBudget(std::uint64_t max_threads) noexcept {
  const std::uint64_t hardware = HardwareThreads();
  return max_threads == 0 ? hardware : std::min(hardware, max_threads);
}

struct PartPlan {
  std::uint64_t count = 0;  // elements in all
  std::uint64_t parts = 1;  // at least 1, also for count 0

  // First element of part p; Begin(parts) == count.
  std::uint64_t Begin(std::uint64_t p) const noexcept {
    const std::uint64_t base = count / parts, extra = count % parts;
    return base * p + std::min(p, extra);
  }
};

inline PartPlan PlanParts(std::uint64_t count, std::uint64_t threads,
                          std::uint64_t min_part = kMinPartSize) noexcept {
  PartPlan plan;
  plan.count = count;
  plan.parts = std::max<std::uint64_t>(1, std::min(threads, count / std::max<std::uint64_t>(min_part, 1)));
  return plan;
}

// Calls run(p) for every part p of the plan and returns when all have returned; part 0
// runs on the calling thread. run must not throw.
template <class Run>
void RunParts(const PartPlan& plan, const Run& run) {
  if (plan.parts <= 1) {
    run(std::uint64_t{0});
    return;
  }
  std::vector<std::future<void>> started;
  std::uint64_t next = 1;
  try {
    started.reserve(plan.parts - 1);
    for (; next < plan.parts; ++next) started.push_back(StartAsync([&run, next] { run(next); }));
  } catch (...) {
    // No thread (system_error) or no memory for its state (bad_alloc): the parts from
    // `next` on run below instead.
  }
  run(std::uint64_t{0});
  for (std::uint64_t p = next; p < plan.parts; ++p) run(p);
  for (std::future<void>& part : started) part.wait();
}

}  // namespace korvex::detail
