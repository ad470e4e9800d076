// Chunk buffer memory: malloc below kMappedBufferBytes, anonymous mappings above, so that
// released memory goes back to the system at once. A mapping grows with mremap: its pages
// move without being copied or faulted in again.
#include "base/buffer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/huge_pages.h"

// ThreadSanitizer does not follow pages that mremap moves and then reports races on them,
// so its builds grow mappings by copying.
#if defined(__SANITIZE_THREAD__)
#define KORVEX_COPY_ON_GROWTH 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEX_COPY_ON_GROWTH 1
#endif
#endif
#if !defined(KORVEX_COPY_ON_GROWTH) && !defined(MREMAP_MAYMOVE)
#define KORVEX_COPY_ON_GROWTH 1
#endif

namespace korvex::detail {
namespace {

// Smaller mappings take normal pages: a small load would pay for zeroing whole 2 MiB pages.
constexpr std::size_t kHugePageAdviceBytes = 4 * kHugePageBytes;

std::size_t MappedSize(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

bool IsMapped(std::size_t bytes) { return bytes >= kMappedBufferBytes; }

// Huge pages for the whole mapping once it is large enough to gain from them. Advising
// all of it, not only its aligned 2 MiB pages, keeps it one mapping that mremap can move.
void AdviseWholeMapping(void* memory, std::size_t length) noexcept {
#ifdef MADV_HUGEPAGE
  if (length >= kHugePageAdviceBytes) (void)::madvise(memory, length, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)length;
#endif
}

void* Map(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  AdviseWholeMapping(memory, length);
  return memory;
}

void* CopyIntoNewMapping(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                         std::size_t used_bytes) {
  void* grown = Map(new_bytes);
  std::memcpy(grown, memory, used_bytes);
  ReleaseBufferMemory(memory, old_bytes);
  return grown;
}

}  // namespace

void* AllocateBufferMemory(std::size_t bytes) {
  if (IsMapped(bytes)) return Map(bytes);
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* GrowBufferMemory(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                       std::size_t used_bytes) {
  if (memory == nullptr) return AllocateBufferMemory(new_bytes);
  if (!IsMapped(new_bytes)) {
    void* grown = std::realloc(memory, new_bytes);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
  }
  if (!IsMapped(old_bytes)) return CopyIntoNewMapping(memory, old_bytes, new_bytes, used_bytes);
#ifdef KORVEX_COPY_ON_GROWTH
  return CopyIntoNewMapping(memory, old_bytes, new_bytes, used_bytes);
#else
  const std::size_t length = MappedSize(new_bytes);
  void* grown = ::mremap(memory, MappedSize(old_bytes), length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();  // the old mapping is still in place
  if (MappedSize(old_bytes) < kHugePageAdviceBytes) AdviseWholeMapping(grown, length);
  return grown;
#endif
}

void ReleaseBufferMemory(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (IsMapped(bytes)) {
    ::munmap(memory, MappedSize(bytes));
  } else {
    std::free(memory);
  }
}

}  // namespace korvex::detail
