// The hardware thread count, asked of the system once per process.
#pragma once

#include <thread>

namespace korvex::detail {

// std::thread::hardware_concurrency(), at least 1, read once: glibc answers it by reading
// /sys/devices/system/cpu/online, about 10 us a time, which was a third of the cost of
// loading a 250-byte file (asked three times per load).
inline unsigned HardwareThreads() noexcept {
  static const unsigned count = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : n;
  }();
  return count;
}

}  // namespace korvex::detail
