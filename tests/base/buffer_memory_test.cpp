// Buffer memory hands released mappings out again: whatever the order of allocations,
// growths and releases, on one thread or several, no two live buffers share a byte, and a
// buffer keeps every byte written to it; a forked child can allocate too. Kept mappings
// come back with their pages and go back to the system after the decay, beyond the limit,
// and on request.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/buffer_memory.h"
#include "base/output_array.h"
#include "korvex/memory.h"

namespace korvex::detail {
namespace {

struct Live {
  unsigned char* memory;
  std::size_t bytes;  // allocated
  std::size_t used;   // written with mark
  unsigned char mark;
};

// Memory is shared, if at all, in whole pages: a byte in every 256 and the last suffice.
bool Intact(const Live& live) {
  for (std::size_t i = 0; i < live.used; i += 256) {
    if (live.memory[i] != live.mark) return false;
  }
  return live.used == 0 || live.memory[live.used - 1] == live.mark;
}

// Random sizes around and far above the mapping threshold, some kept alive, some grown.
void Churn(unsigned seed, int rounds) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(kMappedBufferBytes / 2, 6 * kMappedBufferBytes);
  std::vector<Live> live;
  for (int round = 0; round < rounds; ++round) {
    const auto action = random() % 3;
    if (action == 0 || live.empty()) {
      const std::size_t bytes = size(random);
      Live added{static_cast<unsigned char*>(AllocateBufferMemory(bytes)), bytes,
                 bytes - random() % bytes, static_cast<unsigned char>(random())};
      std::memset(added.memory, added.mark, added.used);
      live.push_back(added);
    } else if (action == 1) {
      Live& grown = live[random() % live.size()];
      ASSERT_TRUE(Intact(grown));
      const std::size_t bytes = grown.bytes + size(random);
      grown.memory = static_cast<unsigned char*>(
          GrowBufferMemory(grown.memory, grown.bytes, bytes, grown.used));
      ASSERT_TRUE(Intact(grown)) << "growth lost contents";
      std::memset(grown.memory + grown.used, grown.mark, bytes - grown.used);
      grown.bytes = grown.used = bytes;
    } else {
      const std::size_t k = random() % live.size();
      ASSERT_TRUE(Intact(live[k])) << "a live buffer was overwritten";
      ReleaseBufferMemory(live[k].memory, live[k].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (const Live& l : live) {
    ASSERT_TRUE(Intact(l));
    ReleaseBufferMemory(l.memory, l.bytes);
  }
}

TEST(BufferMemory, ReusedMemoryIsNeverShared) { Churn(1, 3000); }

TEST(BufferMemory, ReusedMemoryIsNeverSharedAcrossThreads) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back([t] { Churn(100 + t, 1500); });
  for (std::thread& thread : threads) thread.join();
}

// A child forked while another thread is inside the cache can still allocate: without the
// fork handlers its copy of the lock could stay locked, and the child would hang.
TEST(BufferMemory, ForkedChildrenCanAllocateWhileOtherThreadsDo) {
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) {
      void* memory = AllocateBufferMemory(kMappedBufferBytes);
      ReleaseBufferMemory(memory, kMappedBufferBytes);
    }
  });
  for (int child = 0; child < 50; ++child) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::alarm(10);  // a hang ends the child by SIGALRM, which fails the test
      // The child gives its copy of the kept memory back; it keeps and reuses its own (of
      // a size that stays while idle: a larger one would start the memory thread, which
      // ThreadSanitizer refuses in a forked child).
      if (RetainedMemoryBytes() != 0) ::_exit(2);
      void* memory = AllocateBufferMemory(2 * kMappedBufferBytes);
      ReleaseBufferMemory(memory, 2 * kMappedBufferBytes);
      if (AllocateBufferMemory(2 * kMappedBufferBytes) != memory) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }
  stop = true;
  churn.join();
}

// Sets a retention for one test, with nothing kept before and after it.
class RetentionScope {
 public:
  explicit RetentionScope(MemoryRetention retention) : before_(SetMemoryRetention(retention)) {
    ReleaseRetainedMemory();
  }
  ~RetentionScope() {
    SetMemoryRetention(before_);
    ReleaseRetainedMemory();
  }

 private:
  MemoryRetention before_;
};

constexpr std::size_t kLarge = std::size_t{64} << 20;  // beyond what is kept while idle

long MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Whether the kept bytes fall to at most bytes within a few seconds.
bool RetainedFallsTo(std::uint64_t bytes) {
  for (int i = 0; i < 300 && RetainedMemoryBytes() > bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return RetainedMemoryBytes() <= bytes;
}

TEST(MemoryRetention, ReleasedArraysComeBackWithTheirPagesAndDecay) {
  const RetentionScope scope({std::uint64_t{1} << 30, std::chrono::milliseconds(200)});
  auto* first = static_cast<unsigned char*>(AllocateOnceMemory(kLarge));
  std::memset(first, 1, kLarge);
  ReleaseOnceMemory(first, kLarge);
  EXPECT_EQ(RetainedMemoryBytes(), kLarge);

  const long before = MinorFaults();
  auto* again = static_cast<unsigned char*>(AllocateOnceMemory(kLarge));
  std::memset(again, 2, kLarge);
  EXPECT_EQ(again, first);
  // Fresh, the array would fault at least once per huge page (32); a sanitizer's own
  // bookkeeping may add a few faults of its own.
  EXPECT_LT(MinorFaults() - before, 16) << "kept pages were faulted in again";
  ReleaseOnceMemory(again, kLarge);

  EXPECT_TRUE(RetainedFallsTo(0)) << "still kept after the decay: " << RetainedMemoryBytes();
}

TEST(MemoryRetention, LimitAllowanceAndReleaseAll) {
  {
    const RetentionScope none({0, std::chrono::milliseconds(60000)});
    ReleaseOnceMemory(AllocateOnceMemory(kLarge), kLarge);
    EXPECT_TRUE(RetainedFallsTo(0)) << "a limit of 0 kept memory";
    {
      // Beyond the limit, an allowance keeps what batches of parses release.
      const BufferCacheAllowance allowance(kLarge);
      void* memory = AllocateOnceMemory(kLarge);
      ReleaseOnceMemory(memory, kLarge);
      EXPECT_EQ(RetainedMemoryBytes(), kLarge);
      EXPECT_EQ(AllocateOnceMemory(kLarge), memory);
      ReleaseOnceMemory(memory, kLarge);
    }
    EXPECT_TRUE(RetainedFallsTo(0)) << "kept beyond the allowance's end";
  }
  // Beyond the limit the oldest go back.
  const std::size_t half = kLarge / 2;
  const RetentionScope scope({3 * half, std::chrono::milliseconds(60000)});
  void* held[4];
  for (void*& memory : held) memory = AllocateOnceMemory(half);
  for (void* memory : held) ReleaseOnceMemory(memory, half);
  EXPECT_TRUE(RetainedFallsTo(3 * half));
  EXPECT_EQ(AllocateOnceMemory(half), held[3]) << "the newest should be kept";
  ReleaseOnceMemory(held[3], half);
  EXPECT_EQ(ReleaseRetainedMemory(), 3 * half);
  EXPECT_EQ(RetainedMemoryBytes(), 0u);
}

// Up to 64 MiB of mappings of up to 16 MiB stay however long the process is idle.
TEST(MemoryRetention, SmallMappingsOutlastTheDecay) {
  const RetentionScope scope({std::uint64_t{1} << 30, std::chrono::milliseconds(10)});
  const std::size_t small = std::size_t{4} << 20;
  ReleaseOnceMemory(AllocateOnceMemory(kLarge), kLarge);
  ReleaseOnceMemory(AllocateOnceMemory(small), small);
  EXPECT_TRUE(RetainedFallsTo(small));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(RetainedMemoryBytes(), small);
}

// Requests that no kept mapping fits (each larger than the last) map afresh; kept memory
// then gives way so that all mapped memory stays within the slack of the most live at once
// (64 MiB, and a batch's allowance on top), where the decay alone let it pile up.
TEST(MemoryRetention, KeptMemoryStaysWithinTheSlackOfTheMostLive) {
  const RetentionScope scope({std::uint64_t{4} << 30, std::chrono::milliseconds(60000)});
  const std::size_t mib = kMappedBufferBytes;
  const std::size_t slack = 64 * mib;
  for (const std::size_t allowance : {std::size_t{0}, 48 * mib}) {
    SCOPED_TRACE(allowance);
    ReleaseRetainedMemory();
    const BufferCacheAllowance batch(allowance);
    constexpr std::size_t kLargest = 24;
    for (std::size_t size = 1; size <= kLargest; ++size) {
      void* memory = AllocateBufferMemory(size * mib);
      std::memset(memory, 1, size * mib);
      ReleaseBufferMemory(memory, size * mib);
      EXPECT_LE(RetainedMemoryBytes(), kLargest * mib + slack + allowance) << size << " MiB";
    }
    // The 24 sizes add up to 300 MiB: the bound gave back some, the newest stay for reuse.
    EXPECT_GE(RetainedMemoryBytes(), slack + allowance);
    void* last = AllocateBufferMemory(kLargest * mib);
    EXPECT_EQ(MappedMemoryNow().live, kLargest * mib);
    ReleaseBufferMemory(last, kLargest * mib);
    const void* again = AllocateBufferMemory(kLargest * mib);
    EXPECT_EQ(again, last) << "the newest kept mapping went back";
    ReleaseBufferMemory(last, kLargest * mib);
  }
}

// A buffer growing past 4 MiB takes a kept mapping of up to 16 times its request whole; a
// smaller one takes what it asks for, and the rest stays kept.
TEST(MemoryRetention, GrantsUseKeptMappings) {
  const RetentionScope scope({std::uint64_t{1} << 30, std::chrono::milliseconds(60000)});
  const std::size_t mib = kMappedBufferBytes;
  void* kept = AllocateBufferMemory(32 * mib);
  ReleaseBufferMemory(kept, 32 * mib);
  const BufferGrant whole = AllocateBufferMemoryAtLeast(4 * mib);
  EXPECT_EQ(whole.memory, kept);
  EXPECT_EQ(whole.bytes, 32 * mib);
  std::memset(whole.memory, 3, whole.bytes);
  ReleaseBufferMemory(whole.memory, whole.bytes);

  const BufferGrant part = AllocateBufferMemoryAtLeast(mib);
  EXPECT_EQ(part.memory, kept);
  EXPECT_EQ(part.bytes, mib);
  EXPECT_EQ(RetainedMemoryBytes(), 31 * mib);
  const BufferGrant rest = GrowBufferMemoryAtLeast(part.memory, part.bytes, 5 * mib, mib);
  EXPECT_EQ(rest.memory, static_cast<unsigned char*>(kept) + mib);
  EXPECT_EQ(rest.bytes, 31 * mib);
  EXPECT_EQ(static_cast<unsigned char*>(rest.memory)[mib - 1], 3) << "growth lost contents";
  EXPECT_EQ(RetainedMemoryBytes(), mib);
  ReleaseBufferMemory(rest.memory, rest.bytes);
}

// What a thread's requests took from kept memory is its own: another thread's reuse and
// kept memory going back (either of which lowers RetainedMemoryBytes) do not count.
TEST(MemoryRetention, KeptBytesTakenCountOnlyThisThreadsReuse) {
  const RetentionScope scope({std::uint64_t{1} << 30, std::chrono::milliseconds(60000)});
  ReleaseOnceMemory(AllocateOnceMemory(kLarge), kLarge);
  const std::uint64_t before = KeptBytesTakenOnThisThread();
  std::thread([] { ReleaseOnceMemory(AllocateOnceMemory(kLarge), kLarge); }).join();
  EXPECT_EQ(KeptBytesTakenOnThisThread(), before) << "another thread's reuse counted here";

  void* again = AllocateOnceMemory(kLarge);
  EXPECT_EQ(KeptBytesTakenOnThisThread() - before, kLarge);
  ReleaseOnceMemory(again, kLarge);
  ReleaseRetainedMemory();
  void* fresh = AllocateOnceMemory(kLarge);
  EXPECT_EQ(KeptBytesTakenOnThisThread() - before, kLarge) << "fresh memory counted as reused";
  ReleaseOnceMemory(fresh, kLarge);
}

}  // namespace
}  // namespace korvex::detail
