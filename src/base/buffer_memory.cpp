// Buffer memory: malloc below kMappedBufferBytes, anonymous mappings above. A mapping grows
// with mremap: its pages move without being copied or faulted in again, from 2 MiB on to
// a place aligned for huge pages, which the rest of it then gets. Released mappings
// of moderate size wait in a small process-wide cache and are handed out again, pages and
// all: the next parse or conversion then skips the page faults and zeroing of fresh memory
// (and the unmapping, which interrupts every core the process runs on), which otherwise
// cost as much as parsing a small file. What the cache does not keep goes back to the
// system at once; malloc would keep it in per-thread pools, and a parse's worker threads
// are new every time.
#include "base/buffer_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Huge pages for the whole mapping once it is large enough (from bytes) to gain from them.
// Advising all of it, not only its aligned 2 MiB pages, keeps it one mapping that mremap
// can move.
void AdviseWholeMapping(void* memory, std::size_t length, std::size_t from) noexcept {
#ifdef MADV_HUGEPAGE
  if (length >= from) (void)::madvise(memory, length, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)length;
  (void)from;
#endif
}

// The largest mapping the cache keeps.
constexpr std::size_t kMaxKeptBytes = std::size_t{16} << 20;


// Set while a ReleaseToSystem lives on this thread.
thread_local bool release_to_system = false;

// Released mappings waiting to be used again, oldest first, at most limit_ bytes in all.
// Only moderate ones are kept: what a large load frees costs little beside its parse and
// would hold much memory. A request takes the smallest kept mapping that fits, unless that
// is over twice its size; the part beyond the request is unmapped.
class MappingCache {
 public:
  // A mapping of at least length bytes, or nullptr when none is kept.
  void* Take(std::size_t length) noexcept {
    void* memory = nullptr;
    std::size_t found = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t best = count_;
      for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t size = entries_[i].length;
        if (size >= length && size / 2 <= length &&
            (best == count_ || size < entries_[best].length)) {
          best = i;
        }
      }
      if (best == count_) return nullptr;
      memory = entries_[best].memory;
      found = entries_[best].length;
      bytes_ -= found;
      for (std::size_t i = best + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
      --count_;
    }
    if (found > length) (void)::munmap(static_cast<char*>(memory) + length, found - length);
    return memory;
  }

  // Keeps the mapping, or unmaps it when it is too large to keep; older ones make room.
  void Keep(void* memory, std::size_t length) noexcept {
    if (length > kMaxKeptBytes) {
      (void)::munmap(memory, length);
      return;
    }
    Evicted evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Under an allowance the parses in flight reuse even a large parse's buffers.
      const bool keep = !release_to_system || limit_ > kBaseBytes;
      if (keep && (count_ == kEntries || bytes_ + length > limit_)) {
        Evict(length, limit_, evicted);
      }
      if (keep && bytes_ + length <= limit_) {
        entries_[count_++] = Entry{memory, length};
        bytes_ += length;
        memory = nullptr;
      }
    }
    if (memory != nullptr) (void)::munmap(memory, length);
    evicted.Unmap();
  }

  void Widen(std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ += bytes;
  }

  void Narrow(std::size_t bytes) noexcept {
    Evicted evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      limit_ -= bytes;
      Evict(0, limit_, evicted);
    }
    evicted.Unmap();
  }

  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockAfterFork() noexcept { mutex_.unlock(); }

 private:
  // The base limit holds the block buffers, chunk buffers and result arrays of a 10 MB
  // load on 15 threads. Emptying it before a large load would cost more time than it
  // saves (unmapping 64 MiB at once slowed a 300 MB parse on 15 threads by a quarter);
  // a large parse's chunks go back to the system instead (ReleaseToSystem). An allowance
  // widens the limit for many parses at once.
  static constexpr std::size_t kBaseBytes = std::size_t{64} << 20;
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    void* memory;
    std::size_t length;
  };
  // Mappings taken out under the lock, unmapped after it: unmapping takes long (the pages
  // are freed and every core the process runs on is interrupted), other threads would wait.
  struct Evicted {
    Entry entries[kEntries];
    std::size_t count = 0;
    void Unmap() noexcept {
      for (std::size_t i = 0; i < count; ++i) (void)::munmap(entries[i].memory, entries[i].length);
    }
  };

  // Takes out the oldest mappings until room is left for one more of length bytes within
  // limit.
  void Evict(std::size_t length, std::size_t limit, Evicted& evicted) noexcept {
    std::size_t drop = 0;
    while (drop < count_ && (count_ - drop >= kEntries || bytes_ + length > limit)) {
      evicted.entries[evicted.count++] = entries_[drop];
      bytes_ -= entries_[drop].length;
      ++drop;
    }
    for (std::size_t i = drop; i < count_; ++i) entries_[i - drop] = entries_[i];
    count_ -= drop;
  }

  std::mutex mutex_;
  Entry entries_[kEntries];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t limit_ = kBaseBytes;
};

// Never destroyed: detached threads may release memory while the process exits.
MappingCache& Cache() {
  static MappingCache* const cache = new MappingCache();
  return *cache;
}

// A fork taken while another thread holds the cache's lock would leave the child's copy
// locked for ever: the lock is held across fork, then released on both sides. Registered
// when the library is loaded, before any thread can be inside the cache; the handler that
// runs before the fork also waits out another thread's first use of Cache().
[[maybe_unused]] const int kForkHandlers =
    ::pthread_atfork([] { Cache().LockForFork(); }, [] { Cache().UnlockAfterFork(); },
                     [] { Cache().UnlockAfterFork(); });

// A fresh mapping of length bytes whose start is aligned to huge pages, so that every
// whole 2 MiB of it can be one: the system's own placement leaves a mapping's first huge
// page unaligned more often than not. Throws std::bad_alloc.
void* MapAligned(std::size_t length) {
  if (length > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
  const std::size_t span = length + kHugePageBytes;
  void* memory = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t aligned = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned != begin) (void)::munmap(memory, aligned - begin);
  const std::uintptr_t end = aligned + length;
  if (end != begin + span) (void)::munmap(reinterpret_cast<void*>(end), begin + span - end);
  return reinterpret_cast<void*>(aligned);
}

// Mappings of buffers that grow: huge pages from 2 MiB on, since such a buffer is a
// worker's for a whole parse and mostly filled (kept mappings come with their pages).
void* MapGrowing(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  if (length <= kMaxKeptBytes) {
    if (void* kept = Cache().Take(length)) return kept;
  }
  void* memory;
  if (length >= kHugePageBytes) {
    memory = MapAligned(length);
    AdviseWholeMapping(memory, length, kHugePageBytes);
  } else {
    memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
  }
  return memory;
}

void* Map(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  if (length <= kMaxKeptBytes) {
    if (void* kept = Cache().Take(length)) return kept;
  }
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  AdviseWholeMapping(memory, length, kHugePageAdviceBytes);
  return memory;
}

void* CopyIntoNewMapping(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                         std::size_t used_bytes) {
  void* grown = MapGrowing(new_bytes);
  std::memcpy(grown, memory, used_bytes);
  ReleaseBufferMemory(memory, old_bytes);
  return grown;
}

}  // namespace

ReleaseToSystem::ReleaseToSystem() noexcept : outer_(release_to_system) {
  release_to_system = true;
}

ReleaseToSystem::~ReleaseToSystem() { release_to_system = outer_; }

BufferCacheAllowance::BufferCacheAllowance(std::size_t bytes) noexcept : bytes_(bytes) {
  Cache().Widen(bytes_);
}

BufferCacheAllowance::~BufferCacheAllowance() { Cache().Narrow(bytes_); }

void* AllocateOnceMemory(std::size_t bytes) {
  if (bytes >= kMappedOnceBytes) return Map(bytes);
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void ReleaseOnceMemory(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes >= kMappedOnceBytes) {
    Cache().Keep(memory, MappedSize(bytes));
  } else {
    std::free(memory);
  }
}

void* AllocateBufferMemory(std::size_t bytes) {
  if (IsMapped(bytes)) return MapGrowing(bytes);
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
  const std::size_t old_length = MappedSize(old_bytes);
  const std::size_t length = MappedSize(new_bytes);
  if (length < kHugePageBytes) {
    void* grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();  // the old mapping is still in place
    return grown;
  }
  // The pages move to an aligned place of the new size, which the move replaces: all of
  // the new part can then be huge pages.
  // A failed move may have unmapped the target already, and another thread may have mapped
  // that place since: the target is left as it is (address space, never memory).
  void* target = MapAligned(length);
  void* grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (grown == MAP_FAILED) throw std::bad_alloc();  // the old mapping is still in place
  AdviseWholeMapping(grown, length, kHugePageBytes);
  return grown;
#endif
}

void DiscardPages(void* memory, std::size_t bytes) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void ReleaseBufferMemory(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (IsMapped(bytes)) {
    Cache().Keep(memory, MappedSize(bytes));
  } else {
    std::free(memory);
  }
}

}  // namespace korvex::detail
