// Buffer memory: malloc below kMappedBufferBytes, anonymous mappings above. A mapping grows
// with mremap: its pages move without being copied or faulted in again, from 2 MiB on to
// a place aligned for huge pages, which the rest of it then gets. Released mappings wait
// in one process-wide cache and are handed out again, pages and all: the next parse or
// conversion then skips the page faults and zeroing of fresh memory (and the unmapping,
// which interrupts every core the process runs on). A memory thread gives back what waited
// too long or does not fit (korvex/memory.h). What is not mapped goes to malloc; a parse's
// worker threads are new every time, and malloc would keep large blocks in per-thread pools.
#include "base/buffer_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/huge_pages.h"
#include "korvex/memory.h"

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

using Clock = std::chrono::steady_clock;

// Smaller mappings take normal pages: a small load would pay for zeroing whole 2 MiB pages.
constexpr std::size_t kHugePageAdviceBytes = 4 * kHugePageBytes;

// Kept however long the process is idle: the block buffers, chunk buffers and result
// arrays of a 10 MB load on 15 threads fit, and a loop of small loads with pauses between
// them finds its memory again.
constexpr std::size_t kFloorBytes = std::size_t{64} << 20;
constexpr std::size_t kFloorEntryBytes = std::size_t{16} << 20;
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{4} << 30;
constexpr std::chrono::milliseconds kDefaultDecay{1000};
// Longer decays are this one: release times plus the decay stay within the clock's range.
constexpr std::chrono::seconds kMaxDecay{1000000000};

// A buffer that grows past kGrantFromBytes takes a kept mapping of up to kGrantFactor
// times the size it asks for: such a buffer is likely to grow much further, and a large
// mapping spares it the copies of growing through every size. Smaller ones take the best
// fit: a worker's last buffers give their unused room back (DiscardPages), and room a
// small buffer took in a large mapping would then be faulted in again by the next parse.
constexpr std::size_t kGrantFactor = 16;
constexpr std::size_t kGrantFromBytes = std::size_t{4} << 20;

// The memory thread unmaps this much at a time, so that a thread waiting for the cache's
// lock waits for a slice at most.
constexpr std::size_t kUnmapSliceBytes = std::size_t{32} << 20;

// Mapped bytes handed out and not yet released (live buffers and arrays).
std::atomic<std::size_t> live_mapped_bytes{0};

void AddLive(std::size_t bytes) noexcept {
  live_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
}
void SubtractLive(std::size_t bytes) noexcept {
  live_mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t PageSize() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t MappedSize(std::size_t bytes) {
  const std::size_t page = PageSize();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

bool IsMapped(std::size_t bytes) { return bytes >= kMappedBufferBytes; }

std::uint64_t DefaultMaxBytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return kFloorBytes;
  const std::uint64_t eighth = static_cast<std::uint64_t>(pages) * PageSize() / 8;
  return eighth < kDefaultMaxBytes ? eighth : kDefaultMaxBytes;
}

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

// What a mapping was released from: buffers that grow, or memory allocated once at its
// final size.
enum class Use : bool { kGrowing, kOnce };

struct Span {
  void* memory = nullptr;
  std::size_t length = 0;
};

// Released mappings waiting to be used again, oldest first, and the ones on their way back
// to the system ("doomed"). Every unmapping of memory the cache held happens under its
// lock, so that a forked child, which unmaps what its copy of the cache lists, never
// unmaps a place that the parent had given back and mapped again since.
class MappingCache {
 public:
  // A kept mapping of at least min_length bytes: the largest of at most max_length bytes,
  // else the smallest larger one, cut to max_length (the rest stays kept); of equal ones
  // the newest, whose pages are the likeliest to be in the processor's caches. Mappings
  // released by the same use come first: a loop of loads then finds each size where the
  // last load left it, rather than buffers cutting up the arrays the next result needs.
  // Of the others only min_length is taken: room beyond it in a kept array is resident,
  // and a buffer's unused room goes back to the system at the end of its parse.
  // Empty when none.
  Span Take(std::size_t min_length, std::size_t max_length, Use use) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t best = count_;
    for (const bool any : {false, true}) {
      if (any) max_length = min_length;
      bool within = false;
      for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t size = entries_[i].length;
        if (size < min_length || (!any && entries_[i].use != use)) continue;
        const bool fits = size <= max_length;
        if (best == count_ || (fits && (!within || size >= entries_[best].length)) ||
            (!fits && !within && size <= entries_[best].length)) {
          best = i;
          within = fits;
        }
      }
      if (best != count_) break;
    }
    if (best == count_) return {};
    Entry& entry = entries_[best];
    Span taken{entry.memory, entry.length < max_length ? entry.length : max_length};
    const std::size_t live = live_mapped_bytes.load(std::memory_order_relaxed) + taken.length;
    if (live > live_peak_) live_peak_ = live;
    const std::size_t rest = entry.length - taken.length;
    bytes_ -= taken.length;
    if (rest >= kMappedOnceBytes) {
      entry.memory = static_cast<char*>(entry.memory) + taken.length;
      entry.length = rest;
    } else {
      if (rest != 0) {
        bytes_ -= rest;
        Doom(Entry{static_cast<char*>(entry.memory) + taken.length, rest, entry.released,
                   entry.use});
      }
      for (std::size_t i = best + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
      --count_;
    }
    return taken;
  }

  // Keeps the mapping; what goes beyond the limit, oldest first, goes back to the system.
  void Keep(void* memory, std::size_t length, Use use) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == kEntries) DoomOldest();
    entries_[count_++] = Entry{memory, length, Clock::now(), use};
    bytes_ += length;
    while (bytes_ > limit_) DoomOldest();
    Notify();
  }

  // length bytes are about to be mapped afresh for want of a kept mapping that fits. Kept
  // memory goes back first, oldest first, as far as all mapped memory would otherwise
  // exceed the most that was live at once by more than the slack: then kept memory cannot
  // raise the peak further however long a stream of loads of varied sizes runs (the decay
  // alone let it grow for a decay's worth of releases). With large, at least length goes
  // back: a large array (a result's conversion after its parse) would otherwise add to the
  // peak whatever the parse released that it does not fit in. Unmapped here, after the
  // lock: a forked child no longer lists these, so it never unmaps them either.
  void MakeRoom(std::size_t length, bool large) noexcept {
    Entry freed[kEntries];
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t live = live_mapped_bytes.load(std::memory_order_relaxed) + length;
      if (live > live_peak_) live_peak_ = live;
      if (bytes_ == 0) return;
      const std::size_t bound = live_peak_ + Slack();
      const std::size_t mapped = live + bytes_ + doomed_bytes_;
      std::size_t length_freed = mapped > bound ? mapped - bound : 0;
      if (large && length_freed < length) length_freed = length;
      if (length_freed == 0) return;
      length = length_freed;
      std::size_t bytes = 0;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count_; ++i) {
        if (bytes < length) {
          bytes += entries_[i].length;
          bytes_ -= entries_[i].length;
          freed[count++] = entries_[i];
          continue;
        }
        entries_[kept++] = entries_[i];
      }
      count_ = kept;
    }
    for (std::size_t i = 0; i < count; ++i) (void)::munmap(freed[i].memory, freed[i].length);
  }

  void Widen(std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ += bytes;
    limit_ = Limit();
  }

  void Narrow(std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ -= bytes;
    limit_ = Limit();
    while (bytes_ > limit_) DoomOldest();
    Notify();
  }

  MemoryRetention Retention() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return MemoryRetention{max_bytes_, decay_};
  }

  MemoryRetention SetRetention(const MemoryRetention& retention) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const MemoryRetention before{max_bytes_, decay_};
    max_bytes_ = retention.max_bytes;
    decay_ = std::clamp(retention.decay, std::chrono::milliseconds(0),
                        std::chrono::milliseconds(kMaxDecay));
    limit_ = Limit();
    while (bytes_ > limit_) DoomOldest();
    if (sleeping_) wake_.notify_one();  // the decay may have shortened
    Notify();
    return before;
  }

  // Unmaps every kept mapping here; the most live at once starts again from what is live.
  std::uint64_t ReleaseAll() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t released = doomed_bytes_ + bytes_;
    while (count_ > 0) DoomOldest();
    UnmapDoomed();
    live_peak_ = live_mapped_bytes.load(std::memory_order_relaxed);
    return released;
  }

  std::uint64_t Bytes() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_ + doomed_bytes_;
  }

  MappedMemory Now() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return MappedMemory{live_mapped_bytes.load(std::memory_order_relaxed), bytes_, doomed_bytes_};
  }

  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockAfterFork() noexcept { mutex_.unlock(); }

  // In the child, only the forking thread runs: the memory thread is gone. The child gives
  // back what its copy of the cache holds rather than keep the parent's memory alive with
  // no thread to release it, and the thread starts again when needed.
  void ResetInChild() noexcept {
    while (count_ > 0) DoomOldest();
    UnmapDoomed();
    thread_started_ = false;
    sleeping_ = false;
    untimed_ = false;
    // The parent's memory thread left its wait's marks in the condition variable.
    new (&wake_) std::condition_variable();
    mutex_.unlock();
  }

 private:
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    void* memory;
    std::size_t length;
    Clock::time_point released;
    Use use;
  };
  // How far kept memory may raise all mapped memory above the most live at once: what
  // stays kept while idle, and the allowances of the batches running.
  std::size_t Slack() const noexcept {
    const std::uint64_t slack = kFloorBytes + allowance_;
    return slack > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(slack);
  }
  std::size_t Limit() const noexcept {
    const std::uint64_t limit = max_bytes_ + allowance_;
    return limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit);
  }

  // Under the lock from here on.

  void Doom(const Entry& entry) noexcept {
    if (doomed_count_ == kEntries) {
      (void)::munmap(entry.memory, entry.length);
      return;
    }
    doomed_[doomed_count_++] = entry;
    doomed_bytes_ += entry.length;
  }

  void DoomOldest() noexcept {
    bytes_ -= entries_[0].length;
    Doom(entries_[0]);
    for (std::size_t i = 1; i < count_; ++i) entries_[i - 1] = entries_[i];
    --count_;
  }

  void UnmapDoomed() noexcept {
    for (std::size_t i = 0; i < doomed_count_; ++i) {
      (void)::munmap(doomed_[i].memory, doomed_[i].length);
    }
    doomed_count_ = 0;
    doomed_bytes_ = 0;
  }

  // Marks the entries that stay however long they wait: the newest ones of at most
  // kFloorEntryBytes, up to kFloorBytes (or the limit) in all.
  void MarkFloor(bool* stays) const noexcept {
    std::size_t floor = max_bytes_ < kFloorBytes ? static_cast<std::size_t>(max_bytes_)
                                                 : kFloorBytes;
    for (std::size_t i = count_; i-- > 0;) {
      stays[i] = entries_[i].length <= kFloorEntryBytes && entries_[i].length <= floor;
      if (stays[i]) floor -= entries_[i].length;
    }
  }

  // Dooms the entries that waited out the decay; returns when the next one will have, or
  // Clock::time_point::max() when none will.
  Clock::time_point DoomDecayed(Clock::time_point now) noexcept {
    bool stays[kEntries];
    MarkFloor(stays);
    Clock::time_point next = Clock::time_point::max();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!stays[i] && entries_[i].released + decay_ <= now) {
        bytes_ -= entries_[i].length;
        Doom(entries_[i]);
        continue;
      }
      if (!stays[i] && entries_[i].released + decay_ < next) next = entries_[i].released + decay_;
      entries_[kept++] = entries_[i];
    }
    count_ = kept;
    return next;
  }

  bool HasDecaying() const noexcept {
    bool stays[kEntries];
    MarkFloor(stays);
    for (std::size_t i = 0; i < count_; ++i) {
      if (!stays[i]) return true;
    }
    return false;
  }

  // Wakes the memory thread when it has work it is not waiting to do; starts it the first
  // time. Without a thread, what it would do is done here and nothing decays.
  void Notify() noexcept {
    const bool work = doomed_count_ > 0;
    if (!work && !(sleeping_ && untimed_) && thread_started_) return;
    if (!work && !HasDecaying()) return;
    if (!StartThread()) {
      UnmapDoomed();
      return;
    }
    if (sleeping_) wake_.notify_one();
  }

  bool StartThread() noexcept {
    if (thread_started_) return true;
    if (thread_failed_) return false;
    try {
      std::thread([this] { Run(); }).detach();
      thread_started_ = true;
    } catch (...) {
      thread_failed_ = true;
    }
    return thread_started_;
  }

  void Run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (doomed_count_ > 0) {
        Entry& last = doomed_[doomed_count_ - 1];
        const std::size_t slice = last.length < kUnmapSliceBytes ? last.length : kUnmapSliceBytes;
        last.length -= slice;
        doomed_bytes_ -= slice;
        (void)::munmap(static_cast<char*>(last.memory) + last.length, slice);
        if (last.length == 0) --doomed_count_;
        lock.unlock();  // let waiting threads in between slices
        lock.lock();
        continue;
      }
      const Clock::time_point next = DoomDecayed(Clock::now());
      if (doomed_count_ > 0) continue;
      sleeping_ = true;
      untimed_ = next == Clock::time_point::max();
      if (untimed_) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
      sleeping_ = false;
      untimed_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // the memory thread: work, or a shorter decay
  Entry entries_[kEntries];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  Entry doomed_[kEntries];
  std::size_t doomed_count_ = 0;
  std::size_t doomed_bytes_ = 0;
  std::size_t live_peak_ = 0;  // the most mapped memory live at once
  std::uint64_t max_bytes_ = DefaultMaxBytes();
  std::chrono::milliseconds decay_ = kDefaultDecay;
  std::uint64_t allowance_ = 0;
  std::size_t limit_ = Limit();
  bool thread_started_ = false;
  bool thread_failed_ = false;
  bool sleeping_ = false;
  bool untimed_ = false;
};

// Never destroyed: the memory thread, and detached threads of the caller's, may release
// memory while the process exits.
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
                     [] { Cache().ResetInChild(); });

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

// A fresh mapping for a buffer that grows: huge pages from 2 MiB on, since such a buffer
// is a worker's for a whole parse and mostly filled.
void* MapGrowingFresh(std::size_t length) {
  if (length >= kHugePageBytes) {
    void* memory = MapAligned(length);
    AdviseWholeMapping(memory, length, kHugePageBytes);
    return memory;
  }
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

// The most of a kept mapping that a request of length bytes takes whole: kGrantFactor
// times it for a buffer that can use more room (at_least) from kGrantFromBytes on.
std::size_t GrantLength(std::size_t length, bool at_least) noexcept {
  return at_least && length >= kGrantFromBytes && length <= SIZE_MAX / kGrantFactor
             ? length * kGrantFactor
             : length;
}

thread_local std::uint64_t t_kept_bytes_taken = 0;

// A kept mapping when one fits (of up to kGrantFactor times the size when at_least), else
// a fresh one of the size.
BufferGrant MapGrowing(std::size_t bytes, bool at_least) {
  const std::size_t length = MappedSize(bytes);
  const std::size_t most = GrantLength(length, at_least);
  const Span kept = Cache().Take(length, most, Use::kGrowing);
  if (kept.memory != nullptr) {
    t_kept_bytes_taken += kept.length;
    AddLive(kept.length);
    return BufferGrant{kept.memory, kept.length};
  }
  Cache().MakeRoom(length, false);
  void* memory = MapGrowingFresh(length);
  AddLive(length);
  return BufferGrant{memory, bytes};
}

void* MapOnceFresh(std::size_t length) {
  if (length >= kHugePageAdviceBytes) {
    void* memory = MapAligned(length);
    AdviseWholeMapping(memory, length, kHugePageAdviceBytes);
    return memory;
  }
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void* Map(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  const Span kept = Cache().Take(length, length, Use::kOnce);
  if (kept.memory != nullptr) {
    t_kept_bytes_taken += kept.length;
    AddLive(length);
    return kept.memory;
  }
  // Only large arrays give back as much kept memory in any case: a loop of mid-size loads
  // would lose the memory that its next load reuses.
  Cache().MakeRoom(length, length > kFloorEntryBytes);
  void* memory = MapOnceFresh(length);
  AddLive(length);
  return memory;
}

BufferGrant Grow(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                 std::size_t used_bytes, bool at_least) {
  if (memory == nullptr) return at_least ? AllocateBufferMemoryAtLeast(new_bytes)
                                         : BufferGrant{AllocateBufferMemory(new_bytes), new_bytes};
  if (!IsMapped(new_bytes)) {
    void* grown = std::realloc(memory, new_bytes);
    if (grown == nullptr) throw std::bad_alloc();
    return BufferGrant{grown, new_bytes};
  }
  // A kept mapping costs less than faulting in the new part: the faults zero pages in the
  // kernel, where the other threads' faults wait for the same locks.
  const std::size_t length = MappedSize(new_bytes);
  const std::size_t most = GrantLength(length, at_least);
  const Span kept = Cache().Take(length, most, Use::kGrowing);
  if (kept.memory != nullptr) {
    t_kept_bytes_taken += kept.length;
    AddLive(kept.length);
    std::memcpy(kept.memory, memory, used_bytes);
    // A large old mapping goes back to the system, not into the cache: kept, the earlier
    // sizes of every buffer would raise the parse's peak by about a result, and the next
    // parse's buffers take a whole large kept mapping at once instead.
    if (MappedSize(old_bytes) > kFloorEntryBytes) {
      (void)::munmap(memory, MappedSize(old_bytes));
      SubtractLive(MappedSize(old_bytes));
    } else {
      ReleaseBufferMemory(memory, old_bytes);
    }
    return BufferGrant{kept.memory, kept.length};
  }
  // Fresh pages beyond what stays kept while idle: as much kept memory goes back first, as
  // for a large array, so that kept memory the parse cannot use does not add to its peak.
  const std::size_t added = length - (IsMapped(old_bytes) ? MappedSize(old_bytes) : 0);
  Cache().MakeRoom(added, added > kFloorEntryBytes);
#ifndef KORVEX_COPY_ON_GROWTH
  if (IsMapped(old_bytes)) {
    const std::size_t old_length = MappedSize(old_bytes);
    if (length < kHugePageBytes) {
      void* grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) throw std::bad_alloc();  // the old mapping is still in place
      AddLive(length - old_length);
      return BufferGrant{grown, new_bytes};
    }
    // The pages move to an aligned place of the new size, which the move replaces: all of
    // the new part can then be huge pages.
    // A failed move may have unmapped the target already, and another thread may have
    // mapped that place since: the target is left as it is (address space, never memory).
    void* target = MapAligned(length);
    void* grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (grown == MAP_FAILED) throw std::bad_alloc();  // the old mapping is still in place
    AdviseWholeMapping(grown, length, kHugePageBytes);
    AddLive(length - old_length);
    return BufferGrant{grown, new_bytes};
  }
#endif
  void* grown = MapGrowingFresh(length);
  AddLive(length);
  std::memcpy(grown, memory, used_bytes);
  ReleaseBufferMemory(memory, old_bytes);
  return BufferGrant{grown, new_bytes};
}

}  // namespace

MappedMemory MappedMemoryNow() noexcept { return Cache().Now(); }

std::uint64_t KeptBytesTakenOnThisThread() noexcept { return t_kept_bytes_taken; }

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
    SubtractLive(MappedSize(bytes));
    Cache().Keep(memory, MappedSize(bytes), Use::kOnce);
  } else {
    std::free(memory);
  }
}

void* AllocateBufferMemory(std::size_t bytes) {
  if (IsMapped(bytes)) return MapGrowing(bytes, false).memory;
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

BufferGrant AllocateBufferMemoryAtLeast(std::size_t bytes) {
  if (IsMapped(bytes)) return MapGrowing(bytes, true);
  return BufferGrant{AllocateBufferMemory(bytes), bytes};
}

void* GrowBufferMemory(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                       std::size_t used_bytes) {
  return Grow(memory, old_bytes, new_bytes, used_bytes, false).memory;
}

BufferGrant GrowBufferMemoryAtLeast(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                                    std::size_t used_bytes) {
  return Grow(memory, old_bytes, new_bytes, used_bytes, true);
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
    SubtractLive(MappedSize(bytes));
    Cache().Keep(memory, MappedSize(bytes), Use::kGrowing);
  } else {
    std::free(memory);
  }
}

}  // namespace korvex::detail

namespace korvex {

MemoryRetention GetMemoryRetention() noexcept { return detail::Cache().Retention(); }

MemoryRetention SetMemoryRetention(const MemoryRetention& retention) noexcept {
  return detail::Cache().SetRetention(retention);
}

std::uint64_t ReleaseRetainedMemory() noexcept { return detail::Cache().ReleaseAll(); }

std::uint64_t RetainedMemoryBytes() noexcept { return detail::Cache().Bytes(); }

}  // namespace korvex
