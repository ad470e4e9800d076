// The process's CPU time and page faults, for the benchmarks' rows per parse or load.
#pragma once

#include <sys/resource.h>

namespace korvex::bench {

// CPU seconds (user, kernel) and page faults (minor and major) of the whole process, all
// threads included: so far (UsageNow) or between two readings (after - before).
struct CpuUsage {
  double user = 0, kernel = 0;
  long faults = 0;

  CpuUsage& operator+=(const CpuUsage& other) {
    user += other.user;
    kernel += other.kernel;
    faults += other.faults;
    return *this;
  }
};

inline CpuUsage operator-(const CpuUsage& after, const CpuUsage& before) {
  return {after.user - before.user, after.kernel - before.kernel, after.faults - before.faults};
}

inline CpuUsage UsageNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_minflt + usage.ru_majflt};
}

}  // namespace korvex::bench
