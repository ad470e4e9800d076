// The thread budget, the part planner and RunParts on the pool of helper threads: every
// part runs once, on at most one helper per hardware thread, started once per process; a
// helper that cannot be started leaves its parts to the caller or is thrown. A pool task
// runs once, on a helper or on the thread that waits for it, and is never left running
// after its future is gone.
#include "base/threads.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex::detail {
namespace {

TEST(ResolveThreads, ZeroAndLargeRequestsAreTheHardwareThreads) {
  const std::uint64_t hardware = HardwareThreads();
  ASSERT_GE(hardware, 1u);
  struct Case {
    std::uint64_t requested, resolved;
  };
  const Case cases[] = {{0, hardware},          {1, 1},
                        {hardware, hardware},   {hardware + 1, hardware},
                        {1000000000, hardware}, {~std::uint64_t{0}, hardware}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(ResolveThreads(c.requested), c.resolved);
  }
}

TEST(PlanParts, NearEqualRangesThatCoverTheCount) {
  struct Case {
    std::uint64_t count, threads, min_part;
    std::vector<std::uint64_t> sizes;
  };
  const Case cases[] = {
      {10, 3, 1, {4, 3, 3}},
      {10, 0, 1, {10}},       // 0 threads read as 1
      {2, 5, 1, {1, 1}},      // never more parts than elements
      {0, 4, 1, {0}},         // one empty part
      {99, 8, 50, {99}},      // below two parts' worth
      {100, 8, 50, {50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " over " + std::to_string(c.threads));
    const PartPlan plan = PlanParts(c.count, c.threads, c.min_part);
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t p = 0; p < plan.parts; ++p) {
      EXPECT_EQ(plan.End(p), plan.Begin(p + 1));
      sizes.push_back(plan.End(p) - plan.Begin(p));
    }
    EXPECT_EQ(plan.Begin(0), 0u);
    EXPECT_EQ(plan.End(plan.parts - 1), c.count);
    EXPECT_EQ(sizes, c.sizes);
  }
}

std::uint64_t OsThreads() {
  std::uint64_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

TEST(RunParts, EveryPartOnceAndHelpersStartedOnce) {
  const std::uint64_t before = OsThreads();
  for (int round = 0; round < 200; ++round) {
    for (const std::uint64_t parts : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7},
                                      std::uint64_t{64}}) {
      std::vector<std::atomic<int>> runs(parts);
      for (auto& r : runs) r = 0;
      RunParts(parts, [&](std::uint64_t p) {
        // A part that runs parts of its own, as a parse inside a batch job does.
        if (p == 1) RunParts(3, [&](std::uint64_t) {});
        ++runs[p];
      });
      for (std::uint64_t p = 0; p < parts; ++p) ASSERT_EQ(runs[p].load(), 1) << p;
    }
  }
  // The helpers stay for the next call: no more than one per hardware thread besides the
  // caller, however many calls there were (and one that a sanitizer's runtime may start).
  EXPECT_LE(OsThreads(), before + HardwareThreads());
}

TEST(RunParts, CallersOnSeveralThreadsShareTheHelpers) {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        RunParts(5, [&](std::uint64_t p) { total += p + 1; });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 6u * 100u * 15u);
}

// Every helper is woken when a job wants them all: each part waits until all have begun.
// Also after pauses in which the helpers went to sleep, and for jobs that follow each
// other at once, while helpers of the last one still leave it; a wake-up that was lost
// would leave the parts waiting.
TEST(RunParts, AJobThatWantsEveryHelperGetsThemAll) {
  const std::uint64_t parts = HardwareThreads();
  if (parts < 2) GTEST_SKIP() << "one hardware thread starts no helper";
  for (const int pause_ms : {0, 0, 30, 0, 30, 2}) {
    SCOPED_TRACE(pause_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    for (int phase = 0; phase < 3; ++phase) {
      std::atomic<std::uint64_t> begun{0};
      std::atomic<bool> all{true};
      RunParts(parts, [&](std::uint64_t) {
        ++begun;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (begun.load() < parts && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        if (begun.load() < parts) all = false;
      });
      ASSERT_TRUE(all) << "phase " << phase << ": " << begun.load() << " of " << parts;
    }
  }
}

// CPU time of this process meanwhile.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec time{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// Helpers that ran out of parts sleep: idle helpers take no CPU time from other work
// between loads.
TEST(RunParts, IdleHelpersSleep) {
  if (HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread starts no helper";
  RunParts(HardwareThreads(), [](std::uint64_t) {});
  const auto before = ProcessCpuTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Spinning helpers would take 200 ms each.
  const auto used =
      std::chrono::duration_cast<std::chrono::milliseconds>(ProcessCpuTime() - before);
  EXPECT_LT(used.count(), 100) << "CPU milliseconds while idle";
}

// In child processes, whose pool starts without helpers, so that the first start fails.
TEST(RunPartsDeathTest, NoHelperLeavesThePartsToTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailThreadStartsForTesting(1000);
        std::vector<int> runs(16, 0);
        const std::thread::id caller = std::this_thread::get_id();
        bool here = true;
        RunParts(runs.size(), [&](std::uint64_t p) {
          ++runs[p];
          here = here && std::this_thread::get_id() == caller;
        });
        std::exit(here && runs == std::vector<int>(16, 1) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RunPartsDeathTest, NoHelperIsThrownWhenAsked) {
  if (HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread starts no helper";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailThreadStartsForTesting(1000);
        int runs = 0;
        try {
          RunParts(4, [&](std::uint64_t) { ++runs; }, WhenNoThread::Throw);
        } catch (const std::system_error& failure) {
          const bool named = std::string(failure.what()).find("thread constructor failed") == 0;
          std::exit(named && runs == 0 ? 0 : 1);
        }
        std::exit(2);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StartPoolTask, ResultOrExceptionComesOutOfGet) {
  EXPECT_EQ(StartPoolTask([](int a, int b) { return a * b; }, 6, 7).get(), 42);
  auto failing = StartPoolTask(
      [](int code) -> int { throw std::runtime_error(std::to_string(code)); }, 3);
  try {
    failing.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "3");
  }
}

TEST(StartPoolTask, EveryCallRunsOnceAmongCallersAndParts) {
  std::atomic<std::uint64_t> runs{0}, parts{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto kept = StartPoolTask([&] { return ++runs; });
        {
          // Released unread: runs at most once, and not after the release.
          auto dropped = StartPoolTask([&] { return ++runs; });
          RunParts(3, [&](std::uint64_t) { ++parts; });
        }
        EXPECT_GE(kept.get(), 1u);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(parts.load(), 4u * 200u * 3u);
  EXPECT_GE(runs.load(), 4u * 200u);
  EXPECT_LE(runs.load(), 4u * 200u * 2u);
}

TEST(StartPoolTask, ReleasingTheFutureWaitsForABegunCall) {
  if (HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread runs the call at once";
  RunParts(HardwareThreads(), [](std::uint64_t) {});  // helpers are there and idle
  std::atomic<bool> begun{false}, ended{false};
  {
    auto future = StartPoolTask([&] {
      begun = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
      return 0;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!begun && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(begun) << "no helper took the call";
  }
  EXPECT_TRUE(ended);
}

// In child processes, whose pool starts without helpers: no helper ever takes the call.
TEST(StartPoolTaskDeathTest, WithoutHelpersTheWaiterRunsTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailThreadStartsForTesting(1000);
        const std::thread::id caller = std::this_thread::get_id();
        int skipped_runs = 0;
        { auto dropped = StartPoolTask([&] { return ++skipped_runs; }); }
        auto future = StartPoolTask([] { return std::this_thread::get_id(); });
        const bool here = future.get() == caller;
        // One hardware thread runs every call at once, also the one dropped.
        const int expected_skipped = HardwareThreads() < 2 ? 1 : 0;
        std::exit(here && skipped_runs == expected_skipped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex::detail
