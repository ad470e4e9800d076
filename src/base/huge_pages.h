// A hint that a large, freshly allocated buffer will be written from end to end soon:
// backing it with transparent huge pages cuts the page faults of filling it by 512.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace korvex::detail {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes); smaller buffers are left
// alone. A hint only: where the kernel takes no advice nothing changes.
inline void AdviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (bytes < 4 * kHugePageBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace korvex::detail
