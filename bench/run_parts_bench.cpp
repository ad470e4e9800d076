// Latency of one RunParts call on the process's helper threads: parts that each keep a
// thread busy for a fixed time, run back to back and after pauses in which the helpers go
// idle. Ideal is one part's time when every part finds a thread at once.
//
//   korvex_run_parts_bench [--parts N] [--part-us U] [--calls C] [--pauses 0,0.02,1,5,20]
//
// The pauses (milliseconds, fractions allowed) take turns call by call, so that the machine's load changes
// each row alike. Prints the median, 10th and 90th percentile of the call times in us, and
// the median of the latest part's start after the call began (how late the last helper
// woke up).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

void Busy(std::chrono::microseconds time) {
  const Clock::time_point end = Clock::now() + time;
  while (Clock::now() < end) {
  }
}

std::vector<double> ParseList(const char* text) {
  std::vector<double> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    values.push_back(std::strtod(p, &end));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return values;
}

double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t parts = 4;
  int part_us = 1000;
  int calls = 200;
  std::vector<double> pauses = {0, 1, 5, 20};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--parts") {
      parts = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--part-us") {
      part_us = std::atoi(argv[i + 1]);
    } else if (flag == "--calls") {
      calls = std::atoi(argv[i + 1]);
    } else if (flag == "--pauses") {
      pauses = ParseList(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (parts == 0 || calls <= 0 || pauses.empty()) return 2;

  const std::chrono::microseconds part_time(part_us);
  Clock::time_point call_start;
  std::vector<std::atomic<std::int64_t>> part_start(parts);
  const auto run = [&](std::uint64_t p) {
    part_start[p].store((Clock::now() - call_start).count(), std::memory_order_relaxed);
    Busy(part_time);
  };
  // Starts the helpers, so that no row pays for thread start-up.
  for (int i = 0; i < 10; ++i) korvex::detail::RunParts(parts, run);

  std::vector<std::vector<double>> times(pauses.size()), last_starts(pauses.size());
  for (int call = 0; call < calls; ++call) {
    for (std::size_t row = 0; row < pauses.size(); ++row) {
      if (pauses[row] > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pauses[row]));
      }
      call_start = Clock::now();
      korvex::detail::RunParts(parts, run);
      times[row].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - call_start).count());
      std::int64_t last = 0;
      for (const auto& start : part_start) last = std::max(last, start.load());
      last_starts[row].push_back(
          std::chrono::duration<double, std::micro>(Clock::duration(last)).count());
    }
  }

  std::printf("%llu parts of %d us, %d calls, %llu hardware threads\n",
              static_cast<unsigned long long>(parts), part_us, calls,
              static_cast<unsigned long long>(korvex::detail::HardwareThreads()));
  std::printf("%-10s %10s %10s %10s %14s\n", "pause ms", "median us", "p10 us", "p90 us",
              "last start us");
  for (std::size_t row = 0; row < pauses.size(); ++row) {
    std::printf("%-10g %10.1f %10.1f %10.1f %14.1f\n", pauses[row], Percentile(times[row], 0.5),
                Percentile(times[row], 0.1), Percentile(times[row], 0.9),
                Percentile(last_starts[row], 0.5));
  }
  return 0;
}
