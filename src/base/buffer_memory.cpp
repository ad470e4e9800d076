// Buffer memory: malloc below kMappedBufferBytes, anonymous mappings above. A mapping grows
// with mremap: its pages move without being copied or faulted in again, from 2 MiB on to
// a place aligned for huge pages, which the rest of it then gets. Released mappings wait
// in one process-wide cache and are handed out again, pages and all: the next parse or
// conversion then skips the page faults and zeroing of fresh memory (and the unmapping,
// which interrupts every core the process runs on). A request that no kept mapping covers
// gathers kept ones side by side in a new place, so that nothing fresh is mapped while
// anything is kept. A memory thread gives back what waited too long or does not fit
// (korvex/memory.h). What is not mapped goes to malloc; a parse's
// worker threads are new every time, and malloc would keep large blocks in per-thread pools.
#include "base/buffer_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// Memory gathered from kept mappings is made of several mappings of the system's, whose
// number per process the system bounds (vm.max_map_count): memory is never gathered into
// one with more than this many places where one mapping meets the next.
constexpr std::uint32_t kMaxSeams = 15;

// Where memory gathered from several mappings passes from one to the next, in pages from
// its start, ascending. Where the system merged two, one is counted too many.
struct Seams {
  std::uint32_t count = 0;
  std::uint32_t at[kMaxSeams] = {};

  // The seams inside the first bytes bytes.
  Seams Head(std::size_t bytes) const noexcept {
    Seams head;
    const std::size_t page = bytes / PageSize();
    for (std::uint32_t i = 0; i < count && at[i] < page; ++i) head.at[head.count++] = at[i];
    return head;
  }

  // The seams after the first bytes bytes, counted from there.
  Seams Tail(std::size_t bytes) const noexcept {
    Seams tail;
    const std::size_t page = bytes / PageSize();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at[i] > page) tail.at[tail.count++] = static_cast<std::uint32_t>(at[i] - page);
    }
    return tail;
  }

  // How many there are once memory with other's seams follows from offset bytes on.
  std::uint32_t Joined(std::size_t offset, const Seams& other) const noexcept {
    return count + (offset != 0 ? 1 : 0) + other.count;
  }

  // Appends a seam at offset (unless 0) and then other's, from there. Within kMaxSeams.
  void Join(std::size_t offset, const Seams& other) noexcept {
    const auto page = static_cast<std::uint32_t>(offset / PageSize());
    if (page != 0 && count < kMaxSeams) at[count++] = page;
    for (std::uint32_t i = 0; i < other.count && count < kMaxSeams; ++i) {
      at[count++] = page + other.at[i];
    }
  }
};

struct Span {
  void* memory = nullptr;
  std::size_t length = 0;
  Seams seams;
};

// The memory in use that was gathered from several mappings, by its start, with its
// seams, so that it comes back to the cache with them. At most half of the slots are ever
// taken (TakePieces gathers nothing beyond): each such memory holds two or more of the
// process's at most 65530 mappings.
class SeamTable {
 public:
  bool Full() const noexcept { return used_ >= kSlots / 2; }

  void Set(const void* memory, const Seams& seams) noexcept {
    if (seams.count == 0) {
      (void)Remove(memory);
      return;
    }
    std::size_t i = Slot(memory);
    while (slots_[i].key != 0 && slots_[i].key != Key(memory)) i = (i + 1) & (kSlots - 1);
    if (slots_[i].key == 0) {
      if (used_ == kSlots - 1) return;  // never: see above
      ++used_;
    }
    slots_[i].key = Key(memory);
    slots_[i].seams = seams;
  }

  Seams Find(const void* memory) const noexcept {
    for (std::size_t i = Slot(memory); slots_[i].key != 0; i = (i + 1) & (kSlots - 1)) {
      if (slots_[i].key == Key(memory)) return slots_[i].seams;
    }
    return {};
  }

  // Forgets memory and returns its seams (none for memory of one mapping). The slots after
  // it shift back, so that no later lookup stops short at the gap.
  Seams Remove(const void* memory) noexcept {
    std::size_t i = Slot(memory);
    while (slots_[i].key != 0 && slots_[i].key != Key(memory)) i = (i + 1) & (kSlots - 1);
    if (slots_[i].key == 0) return {};
    const Seams seams = slots_[i].seams;
    --used_;
    for (std::size_t j = (i + 1) & (kSlots - 1); slots_[j].key != 0; j = (j + 1) & (kSlots - 1)) {
      const std::size_t home = Slot(reinterpret_cast<const void*>(slots_[j].key));
      // Slot j stays when its home lies cyclically in (i, j].
      if (i < j ? (home > i && home <= j) : (home > i || home <= j)) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Entry{};
    return seams;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 14;
  struct Entry {
    std::uintptr_t key = 0;
    Seams seams;
  };
  static std::uintptr_t Key(const void* memory) noexcept {
    return reinterpret_cast<std::uintptr_t>(memory);
  }
  static std::size_t Slot(const void* memory) noexcept {
    return static_cast<std::size_t>(((Key(memory) >> 12) * 0x9E3779B97F4A7C15ull) >> 50) &
           (kSlots - 1);
  }
  Entry slots_[kSlots];
  std::size_t used_ = 0;
};

// Static, so that its pages stay untouched until used. Guarded by the cache's lock.
SeamTable g_seams;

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
  // and a buffer's unused room comes back to the cache at the end of its parse.
  // When none is that large and smaller_ok, the largest kept mapping whole, which the
  // caller grows (its pages move, only the rest is fresh). Empty when none.
  Span Take(std::size_t min_length, std::size_t max_length, Use use, bool smaller_ok) noexcept {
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
    if (best == count_ && smaller_ok) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (best == count_ || entries_[i].length >= entries_[best].length) best = i;
      }
      if (best != count_) max_length = entries_[best].length;
    }
    if (best == count_) return {};
    const Span taken = Cut(best, max_length);
    g_seams.Set(taken.memory, taken.seams);
    return taken;
  }

  // For a request of length bytes that no kept mapping covers: kept mappings, largest
  // first, of up to length bytes in all (the last one cut), at most max_pieces of them.
  // Gathered behind head_length bytes of head (memory in use, which the request moves,
  // and forgets here: its seams come back in *head_seams), they make memory with *seams,
  // of which one is left for a fresh rest. Returns how many.
  std::size_t TakePieces(std::size_t length, Span* pieces, std::size_t max_pieces,
                         const void* head, std::size_t head_length, Seams* head_seams,
                         Seams* seams, Use use) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    *head_seams = head != nullptr ? g_seams.Remove(head) : Seams{};
    *seams = *head_seams;
    if (g_seams.Full()) return 0;
    std::size_t offset = head_length;
    std::size_t taken = 0;
    while (length > 0 && taken < max_pieces && count_ > 0) {
      // Those released by the same use first, as in Take; buffers that grow take only
      // those: they would otherwise gather the arrays the next result needs, and each
      // array would be gathered afresh from what they leave.
      std::size_t best = 0;
      for (std::size_t i = 1; i < count_; ++i) {
        const bool same = entries_[i].use == use;
        const bool best_same = entries_[best].use == use;
        if (same != best_same ? same : entries_[i].length >= entries_[best].length) best = i;
      }
      if (use == Use::kGrowing && entries_[best].use != use) break;
      // One that would make memory of too many mappings goes back to the system (and its
      // mappings with it): kept while the request maps fresh pages, it would add to the
      // peak.
      const Entry& entry = entries_[best];
      if (seams->Joined(offset, entry.seams.Head(length)) + 1 > kMaxSeams) {
        bytes_ -= entry.length;
        Doom(entry);
        for (std::size_t i = best + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
        --count_;
        continue;
      }
      pieces[taken] = Cut(best, length);
      seams->Join(offset, pieces[taken].seams);
      offset += pieces[taken].length;
      length -= pieces[taken++].length;
    }
    if (doomed_count_ > 0) Notify();
    return taken;
  }

  // Memory in use with seams (gathered, or head again after a failed move).
  void Track(const void* memory, const Seams& seams) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    g_seams.Set(memory, seams);
  }

  // Keeps memory taken with TakePieces again.
  void Return(const Span& span, Use use) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    Add(Entry{span.memory, span.length, Clock::now(), use, span.seams});
  }

  // Keeps the part from tail on of memory in use (which stays in use up to there).
  void KeepTail(const void* memory, void* tail, std::size_t length, Use use) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    const Seams seams = g_seams.Find(memory);
    const auto cut = static_cast<std::size_t>(static_cast<const char*>(tail) -
                                              static_cast<const char*>(memory));
    g_seams.Set(memory, seams.Head(cut));
    Add(Entry{tail, length, Clock::now(), use, seams.Tail(cut)});
  }

 private:
  // Under the lock: the first max_length bytes (at most) of entry best, whose rest stays
  // kept when it is large enough to serve a request.
  Span Cut(std::size_t best, std::size_t max_length) noexcept {
    Entry& entry = entries_[best];
    Span taken{entry.memory, entry.length < max_length ? entry.length : max_length,
               entry.seams.Head(entry.length < max_length ? entry.length : max_length)};
    entry.seams = entry.seams.Tail(taken.length);
    const std::size_t rest = entry.length - taken.length;
    bytes_ -= taken.length;
    if (rest >= kMappedOnceBytes) {
      entry.memory = static_cast<char*>(entry.memory) + taken.length;
      entry.length = rest;
    } else {
      if (rest != 0) {
        bytes_ -= rest;
        Doom(Entry{static_cast<char*>(entry.memory) + taken.length, rest, entry.released,
                   entry.use, entry.seams});
      }
      for (std::size_t i = best + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
      --count_;
    }
    return taken;
  }

 public:
  // Keeps the mapping; what goes beyond the limit, oldest first, goes back to the system.
  void Keep(void* memory, std::size_t length, Use use) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    Add(Entry{memory, length, Clock::now(), use, g_seams.Remove(memory)});
  }

  // A large array is about to be mapped afresh for want of a kept mapping that fits (all
  // kept ones are smaller): as much kept memory goes back first, oldest first, so that
  // what is kept does not add to the process's peak. Unmapped here, after the lock: a forked child no
  // longer lists these, so it never unmaps them either.
  void MakeRoom(std::size_t length) noexcept {
    struct Freed {
      void* memory;
      std::size_t length;
    } freed[kEntries];
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes_ == 0) return;
      std::size_t bytes = 0;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count_; ++i) {
        if (bytes < length) {
          bytes += entries_[i].length;
          bytes_ -= entries_[i].length;
          freed[count++] = Freed{entries_[i].memory, entries_[i].length};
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

  // Unmaps every kept mapping here.
  std::uint64_t ReleaseAll() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t released = doomed_bytes_ + bytes_;
    while (count_ > 0) DoomOldest();
    UnmapDoomed();
    return released;
  }

  std::uint64_t Bytes() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_ + doomed_bytes_;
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
    Seams seams;
  };

  // Under the lock: keeps entry; what goes beyond the limit, oldest first, goes back to the
  // system.
  void Add(const Entry& entry) noexcept {
    if (count_ == kEntries) DoomOldest();
    entries_[count_++] = entry;
    bytes_ += entry.length;
    while (bytes_ > limit_) DoomOldest();
    Notify();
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

// Moves the pages of a mapping (one the cache handed out whole, or a mapped buffer) to a
// new place of length bytes, aligned for huge pages from 2 MiB on, whose rest is fresh
// (advised from advise_from on). Null when the move fails: the mapping is then still in
// place. A failed move may have unmapped the target already, and another thread may have
// mapped that place since: the target is left as it is (address space, never memory).
void* MoveGrown(void* memory, std::size_t old_length, std::size_t length,
                std::size_t advise_from) noexcept {
#ifdef KORVEX_COPY_ON_GROWTH
  (void)memory;
  (void)old_length;
  (void)length;
  (void)advise_from;
  return nullptr;
#else
  void* grown = nullptr;
  if (length < kHugePageBytes) {
    grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE);
  } else {
    void* target = nullptr;
    try {
      target = MapAligned(length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    grown = ::mremap(memory, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  }
  if (grown == MAP_FAILED) return nullptr;
  AdviseWholeMapping(grown, length, advise_from);
  return grown;
#endif
}

// Whether mremap moves a range that spans several mappings (Linux 6.17 on), asked once:
// memory made of several kept mappings side by side then moves as a whole. Without, a
// request is served by one kept mapping, grown, and every mapping stays a single one.
bool ProbeMovesSpans() noexcept {
#ifdef KORVEX_COPY_ON_GROWTH
  return false;
#else
  const std::size_t page = PageSize();
  const int protection = PROT_READ | PROT_WRITE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Two pages of separate mappings side by side (each written, so they cannot merge) in
  // the first two of a four-page place, moved together to the last two.
  auto* place = static_cast<char*>(::mmap(nullptr, 4 * page, protection, flags, -1, 0));
  if (place == MAP_FAILED) return false;
  bool ok = true;
  for (std::size_t i = 0; i < 2 && ok; ++i) {
    void* one = ::mmap(nullptr, page, protection, flags, -1, 0);
    if (one == MAP_FAILED) {
      ok = false;
      break;
    }
    *static_cast<char*>(one) = static_cast<char>(i + 1);
    ok = ::mremap(one, page, page, MREMAP_MAYMOVE | MREMAP_FIXED, place + i * page) != MAP_FAILED;
    if (!ok) (void)::munmap(one, page);
  }
  ok = ok && ::mremap(place, 2 * page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED,
                      place + 2 * page) != MAP_FAILED;
  ok = ok && place[2 * page] == 1 && place[3 * page] == 2;
  (void)::munmap(place, 4 * page);
  return ok;
#endif
}

// Asked when the library is loaded, before any thread can fork while another asks (a
// child would wait for ever on the initialisation of a function's static). Read before
// that, from another library's initialisation, it is false: one kept mapping per request.
const bool kMovesSpans = ProbeMovesSpans();

bool MovesSpans() noexcept { return kMovesSpans; }

// Whether kept mappings smaller than a request serve it by growing (moving their pages).
constexpr bool kGrowKept =
#ifdef KORVEX_COPY_ON_GROWTH
    false;
#else
    true;
#endif

// A buffer of this size on grows by moving its pages rather than by a copy.
constexpr std::size_t kGatherHeadBytes = std::size_t{4} << 20;

// Requests of this size on gather kept mappings when none fits. For smaller ones the moves
// cost more than the fresh pages they spare: every move takes the process's memory map
// for itself, and stops the page faults of all its other threads meanwhile.
constexpr std::size_t kGatherBytes = std::size_t{16} << 20;

// The most kept mappings that one request gathers.
constexpr std::size_t kMaxPieces = 64;

// Memory of length bytes that kept mappings, moved side by side, fill as far as they go
// (the rest is fresh), aligned for huge pages from 2 MiB on; with head, a mapped buffer of
// head_length bytes, moved to its start. Null when nothing is kept and there is no head,
// or when a move fails: head is then still in place. Only where MovesSpans().
void* Gather(std::size_t length, void* head, std::size_t head_length, Use use,
             std::size_t advise_from, bool* used_kept = nullptr) noexcept {
  Span pieces[kMaxPieces];
  Seams head_seams;
  Seams seams;
  const std::size_t count = Cache().TakePieces(length - head_length, pieces, kMaxPieces, head,
                                               head_length, &head_seams, &seams, use);
  if (count == 0 && head == nullptr) return nullptr;
  std::size_t gathered = head_length;
  for (std::size_t i = 0; i < count; ++i) gathered += pieces[i].length;
  // On failure the pieces not moved are kept again, and head is as it was.
  auto fail = [&](std::size_t from) -> void* {
    for (std::size_t k = from; k < count; ++k) Cache().Return(pieces[k], use);
    if (head != nullptr) Cache().Track(head, head_seams);
    return nullptr;
  };
  // Fresh pages beyond what stays kept while idle (more kept than one request gathers):
  // as much kept memory goes back first, so that kept memory does not add to the peak.
  if (length - gathered > kFloorEntryBytes) Cache().MakeRoom(length - gathered);
  char* target = nullptr;
  if (length >= kHugePageBytes) {
    try {
      target = static_cast<char*>(MapAligned(length));
    } catch (const std::bad_alloc&) {
      return fail(0);
    }
  } else {
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (memory == MAP_FAILED) return fail(0);
    target = static_cast<char*>(memory);
  }
  // A failed move leaves its source in place and may have unmapped its target already,
  // where another thread may have mapped since: that part is left as it is (address space,
  // never memory), and the rest of the place, surely this one's, goes back.
  std::size_t offset = head_length;
  for (std::size_t i = 0; i < count; ++i) {
    const Span& piece = pieces[i];
    if (::mremap(piece.memory, piece.length, piece.length, MREMAP_MAYMOVE | MREMAP_FIXED,
                 target + offset) == MAP_FAILED) {
      (void)::munmap(target, offset);
      const std::size_t end = offset + piece.length;
      if (end < length) (void)::munmap(target + end, length - end);
      return fail(i);
    }
    offset += piece.length;
  }
  if (head != nullptr &&
      ::mremap(head, head_length, head_length, MREMAP_MAYMOVE | MREMAP_FIXED, target) ==
          MAP_FAILED) {
    (void)::munmap(target + head_length, length - head_length);
    return fail(count);
  }
  if (gathered < length) seams.Join(gathered, Seams{});
  Cache().Track(target, seams);
  if (used_kept != nullptr) *used_kept = count > 0;
  AdviseWholeMapping(target, length, advise_from);
  return target;
}

// Memory of length bytes from kept mappings: taken whole or in part when one is large
// enough, else gathered from several (MovesSpans) or grown from the largest one, whose
// pages move and only the rest is fresh. Null when nothing is kept; length is then mapped
// afresh by the caller.
Span TakeKept(std::size_t length, std::size_t most, Use use, std::size_t advise_from) noexcept {
  if (MovesSpans()) {
    const Span kept = Cache().Take(length, most, use, false);
    if (kept.memory != nullptr || length < kGatherBytes) return kept;
    void* gathered = Gather(length, nullptr, 0, use, advise_from);
    return gathered != nullptr ? Span{gathered, length, {}} : Span{};
  }
  const Span kept = Cache().Take(length, most, use, kGrowKept && length >= kGatherBytes);
  if (kept.memory == nullptr || kept.length >= length) return kept;
  // Fresh pages beyond what stays kept while idle: as much kept memory goes back first, so
  // that kept memory a request cannot use does not add to the peak.
  const std::size_t added = length - kept.length;
  if (added > kFloorEntryBytes) Cache().MakeRoom(added);
  void* grown = MoveGrown(kept.memory, kept.length, length, advise_from);
  if (grown == nullptr) {
    Cache().Keep(kept.memory, kept.length, use);
    return {};
  }
  return Span{grown, length, {}};
}

// A kept mapping when one fits (of up to kGrantFactor times the size when at_least), or
// kept ones gathered or grown, else a fresh one of the size.
BufferGrant MapGrowing(std::size_t bytes, bool at_least) {
  const std::size_t length = MappedSize(bytes);
  const std::size_t most = GrantLength(length, at_least);
  const Span kept = TakeKept(length, most, Use::kGrowing, kHugePageBytes);
  if (kept.memory != nullptr) {
    return BufferGrant{kept.memory, kept.length == length ? bytes : kept.length, true};
  }
  return BufferGrant{MapGrowingFresh(length), bytes, false};
}

void* Map(std::size_t bytes) {
  const std::size_t length = MappedSize(bytes);
  const Span kept = TakeKept(length, length, Use::kOnce, kHugePageAdviceBytes);
  if (kept.memory != nullptr) return kept.memory;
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

BufferGrant Grow(void* memory, std::size_t old_bytes, std::size_t new_bytes,
                 std::size_t used_bytes, bool at_least) {
  if (memory == nullptr) return at_least ? AllocateBufferMemoryAtLeast(new_bytes)
                                         : BufferGrant{AllocateBufferMemory(new_bytes), new_bytes, false};
  if (!IsMapped(new_bytes)) {
    void* grown = std::realloc(memory, new_bytes);
    if (grown == nullptr) throw std::bad_alloc();
    return BufferGrant{grown, new_bytes, false};
  }
  // A kept mapping costs less than faulting in the new part: the faults zero pages in the
  // kernel, where the other threads' faults wait for the same locks.
  const std::size_t length = MappedSize(new_bytes);
  const std::size_t old_length = IsMapped(old_bytes) ? MappedSize(old_bytes) : 0;
  const std::size_t most = GrantLength(length, at_least);
  if (MovesSpans()) {
    // A buffer with much in it moves its pages to the start of kept ones gathered behind
    // it (or of fresh ones) rather than be copied; a smaller one is copied into a kept
    // mapping that fits, which may be larger than asked for and spare it growths to come.
    if (used_bytes >= kGatherHeadBytes) {
      bool used_kept = false;
      void* gathered =
          Gather(length, memory, old_length, Use::kGrowing, kHugePageBytes, &used_kept);
      if (gathered == nullptr) throw std::bad_alloc();  // the old mapping is still in place
      return BufferGrant{gathered, new_bytes, used_kept};
    }
    Span kept = Cache().Take(length, most, Use::kGrowing, false);
    if (kept.memory == nullptr && length >= kGatherBytes) {
      kept = Span{Gather(length, nullptr, 0, Use::kGrowing, kHugePageBytes), length, {}};
    }
    const bool fresh = kept.memory == nullptr;
    if (fresh) kept = Span{MapGrowingFresh(length), length, {}};
    std::memcpy(kept.memory, memory, used_bytes);
    ReleaseBufferMemory(memory, old_bytes);
    return BufferGrant{kept.memory, kept.length == length ? new_bytes : kept.length, !fresh};
  }
  Span kept = Cache().Take(length, most, Use::kGrowing, false);
  if (kept.memory == nullptr && kGrowKept && length >= kGatherBytes) {
    // A kept one larger than the buffer serves it even when it is smaller than the new
    // size: fewer pages are fresh than if the buffer's own grew.
    kept = Cache().Take(length, most, Use::kGrowing, true);
    if (kept.memory != nullptr && kept.length <= old_length) {
      Cache().Keep(kept.memory, kept.length, Use::kGrowing);
      kept = {};
    } else if (kept.memory != nullptr) {
      const std::size_t added = length - kept.length;
      if (added > kFloorEntryBytes) Cache().MakeRoom(added);
      void* grown = MoveGrown(kept.memory, kept.length, length, kHugePageBytes);
      if (grown == nullptr) Cache().Keep(kept.memory, kept.length, Use::kGrowing);
      kept = grown != nullptr ? Span{grown, length, {}} : Span{};
    }
  }
  if (kept.memory != nullptr) {
    std::memcpy(kept.memory, memory, used_bytes);
    ReleaseBufferMemory(memory, old_bytes);
    return BufferGrant{kept.memory, kept.length == length ? new_bytes : kept.length, true};
  }
  // Fresh pages beyond what stays kept while idle: as much kept memory goes back first.
  const std::size_t added = length - old_length;
  if (added > kFloorEntryBytes) Cache().MakeRoom(added);
  if (old_length != 0) {
    void* grown = MoveGrown(memory, old_length, length, kHugePageBytes);
    if (grown != nullptr) return BufferGrant{grown, new_bytes, false};
#ifndef KORVEX_COPY_ON_GROWTH
    throw std::bad_alloc();  // the old mapping is still in place
#endif
  }
  void* grown = MapGrowingFresh(length);
  std::memcpy(grown, memory, used_bytes);
  ReleaseBufferMemory(memory, old_bytes);
  return BufferGrant{grown, new_bytes, false};
}

}  // namespace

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
  return BufferGrant{AllocateBufferMemory(bytes), bytes, false};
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
  if (last > first) { (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED); }
}

bool GathersKeptMemory() noexcept { return MovesSpans(); }

std::size_t ReturnBufferTail(void* memory, std::size_t bytes, std::size_t keep_bytes,
                             bool kept) noexcept {
  if (!IsMapped(bytes) || keep_bytes >= bytes) return bytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t end = begin + MappedSize(bytes);
  const std::uintptr_t used = begin + keep_bytes;
  // The cut lies on a huge-page boundary. In fresh memory the room before it, in the huge
  // page that the last elements were written to, is alone of the room resident: it goes
  // back to the system, so that it does not add to the peak, and what lies beyond is kept
  // without pages. Kept memory is resident all through: it is kept whole.
  std::uintptr_t cut = begin + kMappedBufferBytes > used ? begin + kMappedBufferBytes : used;
  cut = kept ? (cut + PageSize() - 1) & ~(PageSize() - 1)
             : (cut + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (!kept) DiscardPages(reinterpret_cast<void*>(used), (cut < end ? cut : end) - used);
  if (cut >= end || end - cut < kMappedOnceBytes) return bytes;
  Cache().KeepTail(memory, reinterpret_cast<void*>(cut), end - cut, Use::kGrowing);
  return cut - begin;
}

void ReleaseBufferMemory(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (IsMapped(bytes)) {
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
