// Chunk buffer memory: malloc below kMappedBufferBytes, anonymous mappings above, so that
// released memory goes back to the system at once.
#include "base/buffer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/huge_pages.h"

namespace korvex::detail {
namespace {

std::size_t MappedSize(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

bool IsMapped(std::size_t bytes) { return bytes >= kMappedBufferBytes; }

void* Map(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  AdviseHugePages(memory, length);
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
  // A new mapping and one copy of the elements in use. mremap would save the copy, but
  // the thread sanitizer does not follow pages that mremap moves and then reports races
  // on them; measured, the copy costs no time that shows in a parse.
  void* grown = Map(new_bytes);
  std::memcpy(grown, memory, used_bytes);
  ReleaseBufferMemory(memory, old_bytes);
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
