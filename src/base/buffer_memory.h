// Memory of block buffers, chunk buffers and result arrays. Small arrays come from malloc;
// large ones are mapped, and when released kept for a while for the next request, pages
// and all, then given back to the system by one memory thread (korvex/memory.h states the
// policy). A parse's worker threads are new every time: memory that malloc kept in
// per-thread pools for later would pile up over many parses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex::detail {

// Buffers that grow are mapped from this size on (page-aligned); below it they grow by
// realloc. Mapping them from 128 KiB on made a 300 MB parse on 12 threads 10-20% slower
// (more mapping changes, each of which makes the other threads' page faults wait).
inline constexpr std::size_t kMappedBufferBytes = std::size_t{1} << 20;

// Memory allocated once at its final size (block buffers, result arrays) is mapped from
// this size on, so that it can be kept and reused whole.
inline constexpr std::size_t kMappedOnceBytes = std::size_t{128} << 10;

// Memory and its usable size, at least what was asked for: a buffer that grows into a
// kept mapping uses all of it.
struct BufferGrant {
  void* memory = nullptr;
  std::size_t bytes = 0;
};

// Uninitialised memory for bytes (> 0) bytes. Throws std::bad_alloc.
void* AllocateBufferMemory(std::size_t bytes);
// The same, for a buffer that can use more room than it asks for.
BufferGrant AllocateBufferMemoryAtLeast(std::size_t bytes);

// Memory allocated once at its final size: mapped (page-aligned) from kMappedOnceBytes on,
// and then kept for reuse when released with ReleaseOnceMemory and the same size. Throws
// std::bad_alloc.
void* AllocateOnceMemory(std::size_t bytes);
void ReleaseOnceMemory(void* memory, std::size_t bytes) noexcept;

// Grows memory from AllocateBufferMemory (or null, with old_bytes 0) of old_bytes to
// new_bytes, keeping its first used_bytes. The old memory is gone afterwards; on failure
// it is unchanged and std::bad_alloc is thrown.
void* GrowBufferMemory(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                       std::size_t used_bytes);
// The same, for a buffer that can use more room than new_bytes.
BufferGrant GrowBufferMemoryAtLeast(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                                    std::size_t used_bytes);

// The bytes of kept mappings that this thread's requests have taken so far: the
// difference across some allocations tells how much of them reused kept memory, which the
// total kept (RetainedMemoryBytes) cannot tell while other threads allocate or kept
// memory goes back.
std::uint64_t KeptBytesTakenOnThisThread() noexcept;

// Releases memory of the given size (as allocated or granted); null is ignored.
void ReleaseBufferMemory(void* memory, std::size_t bytes) noexcept;

// Gives the whole pages inside [memory, memory + bytes) back to the system, for a part of
// a mapped buffer (from kMappedBufferBytes) that is never read again; the mapping stays
// and reads as zeros there.
void DiscardPages(void* memory, std::size_t bytes) noexcept;

// While it lives, released mappings may be kept up to bytes more than the retention
// limit: for work that keeps many parses in flight at once, which would otherwise unmap and
// map memory all the time (each unmapping interrupts every core the process runs on).
// Going, it gives the excess back to the system.
class BufferCacheAllowance {
 public:
  explicit BufferCacheAllowance(std::size_t bytes) noexcept;
  ~BufferCacheAllowance();
  BufferCacheAllowance(const BufferCacheAllowance&) = delete;
  BufferCacheAllowance& operator=(const BufferCacheAllowance&) = delete;

 private:
  std::size_t bytes_;
};

// The allowance per parse in flight that keeps a batch of small and mid-size files from
// mapping memory afresh for each.
inline constexpr std::size_t kBufferCacheBytesPerParse = std::size_t{16} << 20;

// Mapped memory at one moment, for benchmarks: handed out and not yet released, kept for
// reuse, and on its way back to the system.
struct MappedMemory {
  std::size_t live = 0;
  std::size_t kept = 0;
  std::size_t doomed = 0;
};
MappedMemory MappedMemoryNow() noexcept;

// The deleter of a chunk buffer's array: it knows the array's size in bytes. Size 0 is
// memory the buffer borrowed and does not free.
struct BufferMemoryRelease {
  std::size_t bytes = 0;
  void operator()(void* memory) const noexcept {
    if (bytes != 0) ReleaseBufferMemory(memory, bytes);
  }
};

}  // namespace korvex::detail
