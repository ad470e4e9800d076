// Chunk buffer memory: malloc below kMappedBufferBytes, anonymous mappings above, grown
// with mremap so that the elements in use are neither copied nor faulted in again.
#include "obj/buffer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "result/huge_pages.h"

namespace korvex::detail {
namespace {

std::size_t MappedSize(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

bool IsMapped(std::size_t bytes) { return bytes >= kMappedBufferBytes; }

// Advises the whole mapping, not just its 2 MiB-aligned interior: a partial advice would
// split the mapping, and mremap only moves a range that lies in one mapping.
void AdviseMappingHugePages(void* memory, std::size_t length) noexcept {
#ifdef MADV_HUGEPAGE
  if (length >= 4 * kHugePageBytes) (void)::madvise(memory, length, MADV_HUGEPAGE);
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
  AdviseMappingHugePages(memory, length);
  return memory;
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
  if (!IsMapped(old_bytes)) {
    void* grown = Map(new_bytes);
    std::memcpy(grown, memory, used_bytes);
    std::free(memory);
    return grown;
  }
  const std::size_t length = MappedSize(new_bytes);
  void* grown = ::mremap(memory, MappedSize(old_bytes), length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  AdviseMappingHugePages(grown, length);
  return grown;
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
