// The thread budget of every entry point, the one way work is cut into parts and run on
// threads, and thread start-up with its one failure: std::system_error whose text begins
// "thread constructor failed".
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvex::detail {

// The threads this process may run on: the CPUs of its affinity mask (what taskset and
// container CPU sets allow), else the hardware threads; at least 1. Asked once per process,
// so a load does not read the system's CPU list again.
inline std::uint64_t HardwareThreads() noexcept {
  static const std::uint64_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int allowed = CPU_COUNT(&set);
      if (allowed > 0) return static_cast<std::uint64_t>(allowed);
    }
    return static_cast<std::uint64_t>(std::max(std::thread::hardware_concurrency(), 1u));
  }();
  return count;
}

// A thread request as every entry point reads it: 0 means one per hardware thread, and a
// larger request is capped to the hardware threads, as more threads than cores only add
// start-up and contention.
inline std::uint64_t ResolveThreads(std::uint64_t requested) noexcept {
  const std::uint64_t hardware = HardwareThreads();
  return requested == 0 || requested > hardware ? hardware : requested;
}

// Rethrows a failed thread start as std::system_error whose text begins
// "thread constructor failed", keeping the platform's error code.
[[noreturn]] inline void ThrowThreadStartFailure(const std::system_error& failure) {
  throw std::system_error(failure.code(), "thread constructor failed");
}

// Starts fn (with args copied into the thread) and detaches it at once.
template <class F, class... Args>
void StartDetachedThread(F&& fn, Args&&... args) {
  try {
    std::thread(std::forward<F>(fn), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& failure) {
    ThrowThreadStartFailure(failure);
  }
}

// std::async launched at once on a thread of its own.
template <class F, class... Args>
auto StartAsync(F&& fn, Args&&... args) {
  try {
    return std::async(std::launch::async, std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& failure) {
    ThrowThreadStartFailure(failure);
  }
}

// Fewer elements than this per part are not worth a thread.
inline constexpr std::uint64_t kMinPartSize = std::uint64_t{1} << 18;

// A count of elements cut into `parts` near-equal consecutive ranges: the first
// (count mod parts) hold one element more than the others.
struct PartPlan {
  std::uint64_t count = 0;  // elements in all
  std::uint64_t parts = 1;  // at least 1, also for count 0

  // First element of part p; Begin(parts) == count. Computed without forming p * count.
  std::uint64_t Begin(std::uint64_t p) const noexcept {
    const std::uint64_t base = count / parts, extra = count % parts;
    return base * p + std::min(p, extra);
  }
  std::uint64_t End(std::uint64_t p) const noexcept { return Begin(p + 1); }
};

// At most `threads` parts (0 is read as 1) of at least min_part elements each (one part
// when there are fewer), never more parts than elements.
inline PartPlan PlanParts(std::uint64_t count, std::uint64_t threads,
                          std::uint64_t min_part = kMinPartSize) noexcept {
  PartPlan plan;
  plan.count = count;
  plan.parts = std::max<std::uint64_t>(
      1, std::min(threads, count / std::max<std::uint64_t>(min_part, 1)));
  return plan;
}

// What RunParts does when a thread cannot be started.
enum class WhenNoThread {
  RunHere,  // the calling thread runs the parts left over: running never fails for want
            // of a thread
  Throw,    // the parts not started are not run; once the started ones have returned, the
            // start failure is thrown ("thread constructor failed")
};

// Calls run(p) for every part p in [0, parts) and returns when all calls have returned:
// part 0 on the calling thread, every other on a thread of its own. run must not throw.
template <class Run>
void RunParts(std::uint64_t parts, const Run& run, WhenNoThread when = WhenNoThread::RunHere) {
  if (parts <= 1) {
    if (parts == 1) run(std::uint64_t{0});
    return;
  }
  std::vector<std::thread> started;
  std::uint64_t next = 1;
  std::system_error failure(std::error_code{});
  bool failed = false;
  try {
    started.reserve(parts - 1);
    for (; next < parts; ++next) started.emplace_back([&run, next] { run(next); });
  } catch (const std::system_error& error) {
    failure = error;
    failed = true;
  } catch (...) {
    // No memory for a thread's state: as a thread that cannot start.
    failure = std::system_error(std::make_error_code(std::errc::not_enough_memory));
    failed = true;
  }
  if (!failed || when == WhenNoThread::RunHere) {
    run(std::uint64_t{0});
    for (std::uint64_t p = next; p < parts; ++p) run(p);
  }
  for (std::thread& thread : started) thread.join();
  if (failed && when == WhenNoThread::Throw) ThrowThreadStartFailure(failure);
}

template <class Run>
void RunParts(const PartPlan& plan, const Run& run, WhenNoThread when = WhenNoThread::RunHere) {
  RunParts(plan.parts, run, when);
}

}  // namespace korvex::detail
