// Buffer memory hands released mappings out again: whatever the order of allocations,
// growths and releases, on one thread or several, no two live buffers share a byte, and a
// buffer keeps every byte written to it; a forked child can allocate too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/buffer_memory.h"
#include "base/output_array.h"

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
      void* memory = AllocateBufferMemory(2 * kMappedBufferBytes);
      ReleaseBufferMemory(memory, 2 * kMappedBufferBytes);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }
  stop = true;
  churn.join();
}

TEST(BufferMemory, OutputArraysOfEverySizeHoldTheirElements) {
  for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{1000},
                                    std::uint64_t{kMappedBufferBytes / 8},
                                    std::uint64_t{3 * kMappedBufferBytes}}) {
    SCOPED_TRACE(count);
    for (int again = 0; again < 2; ++again) {  // the second one reuses the first's memory
      Array<std::uint64_t> array = AllocateOutputArray<std::uint64_t>(count);
      ASSERT_EQ(array.size, count);
      for (std::uint64_t i = 0; i < count; ++i) array[i] = i * 7;
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(array[i], i * 7);
    }
  }
}

}  // namespace
}  // namespace korvex::detail
