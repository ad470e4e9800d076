// The batch scheduler: delivery order, the thread cap, bounded look-ahead, failures in an
// item's place, stopping early and cancelling waits, real parses through Batch, and
// LoadSceneFiles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "korvex/batch.h"
#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "support/result_compare.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using std::chrono::microseconds;

// Item sizes are in bytes. The tests below use this as a dividing line: a job for an item of at
// most this size is expected to get exactly one thread, a larger one may get more.
constexpr std::uint64_t kMiB = 1048576;

// Varied, repeatable job durations so that items finish out of order.
microseconds Delay(std::size_t index) { return microseconds((index * 7919) % 13 * 150); }

// Counts the threads running parts of jobs and the items started but not yet consumed.
struct Meter {
  // Threads between Enter and Leave at this moment; a job cut into parts counts once for each part
  // that is running.
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> peak_busy{0};
  std::atomic<std::uint64_t> started{0};
  // No method here raises this: the test's own loop does, once it holds a result.
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> peak_ahead{0};

  // Keeps a maximum without a lock. A failed exchange reloads seen, so the loop ends as soon as
  // the stored peak is no lower than now. With a peak of 3 and now 5, if another thread stores 6
  // first, seen becomes 6 and the 6 stays.
  static void Raise(std::atomic<std::uint64_t>& peak, std::uint64_t now) {
    std::uint64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  // The item counts itself before the difference is taken: with 6 started and 4 consumed, the next
  // one records 7 - 4 = 3 items ahead.
  void Start() { Raise(peak_ahead, ++started - consumed.load()); }
  void Enter() { Raise(peak_busy, ++busy); }
  void Leave() { --busy; }
};

struct Plan {
  const char* name;
  std::uint64_t threads;
  bool ordered;
  std::uint64_t max_pending;  // 0: the default, three times the threads
  std::size_t items;
  std::uint64_t large_every;  // every n-th item is 8 MiB, the others 1 KiB; 0: none
};

// clang-format off
const Plan kPlans[] = {
    {"one thread, ordered",        1, true,  0, 40, 0},
    {"one thread, completion",     1, false, 0, 40, 0},
    {"two threads, ordered",       2, true,  0, 60, 5},
    {"two threads, completion",    2, false, 0, 60, 5},
    {"four threads, one pending",  4, true,  1, 30, 3},
    {"eight threads, completion",  8, false, 3, 80, 4},
    {"more threads than items",   16, true,  0,  5, 2},
};
// clang-format on

std::vector<std::uint64_t> Sizes(const Plan& plan) {
  // Large items begin at index 0: 60 items with large_every 5 make 0, 5, ... 55 large, twelve in
  // all. The test for 0 is needed because a step of 0 would never leave the loop.
  std::vector<std::uint64_t> sizes(plan.items, 1024);
  for (std::size_t i = 0; plan.large_every != 0 && i < plan.items; i += plan.large_every) {
    sizes[i] = 8 * kMiB;
  }
  return sizes;
}

TEST(Batch, DeliversEveryItemOnceWithinTheCaps) {
  for (const Plan& plan : kPlans) {
    SCOPED_TRACE(plan.name);
    Meter meter;
    BatchOptions options;
    options.max_threads = plan.threads;
    options.ordered = plan.ordered;
    options.max_pending = plan.max_pending;
    // Mirrors the default that the options stand for: 16 threads with max_pending 0 give 48, while
    // 4 threads with max_pending 1 give 1.
    const std::uint64_t pending_cap = plan.max_pending ? plan.max_pending : 3 * plan.threads;
    const std::vector<std::uint64_t> sizes = Sizes(plan);
    // The job refers to sizes, meter and plan, so they are declared ahead of the batch and outlive
    // its workers.
    Batch<std::size_t> batch(sizes, options, [&](std::size_t index, std::uint64_t threads) {
      EXPECT_GE(threads, 1u);
      EXPECT_LE(threads, plan.threads);
      if (sizes[index] <= kMiB) {
        EXPECT_EQ(threads, 1u);
      }
      meter.Start();
      // The job's work cut as a parse cuts it: the batch's idle workers take parts.
      detail::RunParts(threads, [&](std::uint64_t) {
        // Metered inside the part rather than around the job, so that helpers which take parts of
        // a large item count against the cap too.
        meter.Enter();
        std::this_thread::sleep_for(Delay(index));
        meter.Leave();
      });
      // Derived from the index, so a result delivered under another item's index shows up in the
      // consumer loop.
      return index * 10;
    });
    std::vector<std::size_t> order;
    while (std::optional<std::pair<std::size_t, std::size_t>> item = batch.Next()) {
      EXPECT_EQ(item->second, item->first * 10);
      order.push_back(item->first);
      ++meter.consumed;
      std::this_thread::sleep_for(microseconds(item->first % 4 * 100));  // a slowish consumer
    }
    // The end is lasting: asking again after the last item gives an empty result and does not
    // wait.
    EXPECT_FALSE(batch.Next().has_value());
    // The cap is checked twice, by the threads seen inside the parts and by the batch's own count.
    EXPECT_LE(meter.peak_busy.load(), plan.threads);
    EXPECT_LE(batch.peak_busy_threads(), plan.threads);
    // Next releases the slot as it hands the result over: one more can then be in the
    // consumer's hands.
    EXPECT_LE(meter.peak_ahead.load(), pending_cap + 1);
    ASSERT_EQ(order.size(), plan.items);
    if (plan.ordered) {
      for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    } else {
      // Completion order promises no sequence, so the sorted indices are compared with 0, 1, 2 and
      // so on; a lost or repeated item leaves a gap or a pair.
      std::vector<std::size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    }
  }
}

TEST(Batch, EmptyInputEndsAtOnce) {
  Batch<int> batch({}, {}, [](std::size_t, std::uint64_t) -> int {
    ADD_FAILURE() << "no item to run";
    return 0;
  });
  // With no sizes there is nothing to wait for, so Next must return empty without a call of the
  // job.
  EXPECT_FALSE(batch.Next().has_value());
}

TEST(Batch, CompletionOrderDoesNotWaitForASlowFirstItem) {
  if (detail::HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread runs one item at a time";
  std::atomic<bool> release_first{false};
  BatchOptions options;
  options.max_threads = 2;
  options.ordered = false;
  Batch<std::size_t> batch(std::vector<std::uint64_t>(4, 1), options,
                           [&](std::size_t index, std::uint64_t) {
                             // Holds one of the two workers on item 0. The other is then alone in
                             // taking items 1, 2 and 3, which is why their order can be checked
                             // exactly.
                             while (index == 0 && !release_first.load()) {
                               std::this_thread::sleep_for(microseconds(200));
                             }
                             return index;
                           });
  std::vector<std::size_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(batch.Next()->first);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 3}));
  // Must come before the fourth Next, which waits for item 0 and would otherwise never return.
  release_first = true;
  EXPECT_EQ(batch.Next()->first, 0u);
  EXPECT_FALSE(batch.Next().has_value());
}

// A large item is cut for the cap, and its parts run on the workers that are idle: at once
// when it runs alone, or once the items started beside it are done.
TEST(Batch, IdleWorkersRunThePartsOfALargeItem) {
  if (detail::HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread runs every part";
  struct Case {
    const char* name;
    bool beside_busy;  // items of 1 byte, each 60 ms, keep all other workers busy at first
  };
  // clang-format off
  const Case kCases[] = {
      {"alone",               false},
      {"beside busy workers", true},
  };
  // clang-format on
  const std::uint64_t cap = std::min<std::uint64_t>(4, detail::HardwareThreads());
  for (const Case& c : kCases) {
    // With a cap of 4, three small items come first and the large one goes to the fourth worker.
    // Its index equals small_first, which is how the job tells it from the others.
    const std::size_t small_first = c.beside_busy ? cap - 1 : 0;
    for (const bool ordered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ordered ? ", ordered" : ", completion order"));
      BatchOptions options;
      options.max_threads = 4;
      options.ordered = ordered;
      std::vector<std::uint64_t> sizes(small_first, 1);
      sizes.push_back(64 * kMiB);
      Meter meter;
      std::mutex mutex;
      std::vector<std::thread::id> ran_on;
      // Needs no lock: the one large item writes it, and the test reads it after the batch has
      // been drained.
      std::uint64_t given = 0;
      Batch<int> batch(sizes, options, [&](std::size_t index, std::uint64_t threads) {
        if (index < small_first) {
          meter.Enter();
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          meter.Leave();
          return 0;
        }
        given = threads;
        // 160 ms on one thread: the small items end well before.
        detail::RunParts(8, [&](std::uint64_t) {
          meter.Enter();
          {
            // The lock covers the list alone and is released before the sleep; held any longer, it
            // would make the parts run one after another.
            std::lock_guard<std::mutex> lock(mutex);
            if (std::find(ran_on.begin(), ran_on.end(), std::this_thread::get_id()) ==
                ran_on.end()) {
              ran_on.push_back(std::this_thread::get_id());
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          meter.Leave();
        });
        return 1;
      });
      std::size_t count = 0;
      while (batch.Next()) ++count;
      EXPECT_EQ(count, sizes.size());
      // The large item is told the cap even when the other workers are busy as it starts; they can
      // join its parts later.
      EXPECT_EQ(given, cap);
      // Two different threads show that a worker other than the one running the job took at least
      // one of the 8 parts.
      EXPECT_GE(ran_on.size(), 2u);
      EXPECT_LE(meter.peak_busy.load(), cap);
      EXPECT_LE(batch.peak_busy_threads(), cap);
    }
  }
}

// Parts that cut their own work again (a merge inside a parse part) offer it to the same
// workers: every inner part runs, and no more threads than the cap run them.
TEST(Batch, PartsWithinPartsStayOnTheWorkers) {
  const std::uint64_t cap = std::min<std::uint64_t>(3, detail::HardwareThreads());
  BatchOptions options;
  options.max_threads = 3;
  Meter meter;
  std::atomic<std::uint64_t> inner{0};
  Batch<int> batch({64 * kMiB, 64 * kMiB}, options, [&](std::size_t, std::uint64_t threads) {
    detail::RunParts(threads, [&](std::uint64_t) {
      detail::RunParts(4, [&](std::uint64_t) {
        // Only the innermost parts are metered. A thread running them from within an outer part
        // would count twice if outer parts were metered as well.
        meter.Enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        meter.Leave();
        ++inner;
      });
    });
    return 0;
  });
  while (batch.Next()) {
  }
  // Two items, each cut into cap outer parts of 4 inner ones: a cap of 3 gives 2 * 3 * 4 = 24. A
  // smaller sum means that parts were lost, or that an item was given fewer threads than the cap.
  EXPECT_EQ(inner.load(), 2 * cap * 4);
  EXPECT_LE(meter.peak_busy.load(), cap);
  EXPECT_LE(batch.peak_busy_threads(), cap);
}

// Cancel from another thread while workers run parts of large items: Stop returns once
// every part that started has ended, and none starts after.
TEST(Batch, CancelWhileWorkersRunParts) {
  BatchOptions options;
  options.max_threads = 4;
  std::atomic<int> running{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> part_after_stop{false};
  // Held by pointer so that the batch can be destroyed before the last check, when no worker is
  // left that could still set part_after_stop.
  auto batch = std::make_unique<Batch<int>>(
      std::vector<std::uint64_t>(6, 64 * kMiB), options, [&](std::size_t, std::uint64_t threads) {
        // Enough work to be cancelled midway: with 4 threads, 6 items of 16 parts at 10 ms take
        // about 240 ms on four workers, and Cancel comes after 25 ms.
        detail::RunParts(4 * threads, [&](std::uint64_t) {
          if (stopped.load()) part_after_stop = true;
          ++running;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          --running;
        });
        return 0;
      });
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    batch->Cancel();
  });
  // Results may still arrive before the cancel; the loop ends when Next returns empty.
  while (batch->Next()) {
  }
  // The canceller uses the batch, so it is joined before the batch is stopped and destroyed.
  canceller.join();
  batch->Stop();
  // Set after Stop has returned, so a part that sees it true began too late.
  stopped = true;
  EXPECT_EQ(running.load(), 0);
  batch.reset();
  EXPECT_FALSE(part_after_stop.load());
}

TEST(Batch, ThreadCapIsTheHardwareThreadsAtMost) {
  const std::uint64_t hardware = detail::HardwareThreads();
  for (const std::uint64_t requested : {std::uint64_t{0}, std::uint64_t{1}, hardware,
                                        hardware + 1, std::uint64_t{1000000000}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(requested);
    BatchOptions options;
    options.max_threads = requested;
    std::atomic<std::uint64_t> most{0};
    Batch<int> batch(std::vector<std::uint64_t>(4 * hardware + 4, 64 * kMiB), options,
                     [&](std::size_t, std::uint64_t threads) {
                       // The largest thread count given to a job, kept with the same exchange loop
                       // as Meter::Raise.
                       std::uint64_t seen = most.load();
                       while (threads > seen && !most.compare_exchange_weak(seen, threads)) {
                       }
                       return 0;
                     });
    // The expected rule: on 8 hardware threads, requests of 0, 9 and the largest value all give 8,
    // and a request of 1 gives 1.
    const std::uint64_t cap = requested == 0 || requested > hardware ? hardware : requested;
    EXPECT_EQ(batch.thread_cap(), cap);
    while (batch.Next()) {
    }
    EXPECT_LE(batch.peak_busy_threads(), cap);
    EXPECT_LE(most.load(), cap);
  }
}

TEST(BatchScheduler, PendingBytesStayWithinTheirCap) {
  using detail::BatchScheduler;
  // Sizes in bytes around the cap of 1000: items of 1200 exceed it and must run alone.
  const std::vector<std::uint64_t> sizes = {100, 900, 1200, 50, 50, 400, 1200, 300, 700, 10,
                                            999, 1, 1200, 600, 600, 600, 80, 1000, 20, 500};
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "completion order");
    BatchOptions options;
    options.max_threads = 4;
    options.ordered = ordered;
    options.max_pending_bytes = 1000;
    std::mutex mutex;
    // Running totals under the mutex. Their difference is the bytes of items started and not yet
    // released, whether running or waiting to be taken.
    std::uint64_t started = 0, released = 0;  // bytes
    bool over = false;
    BatchScheduler scheduler(sizes, options, [&](std::size_t index, std::size_t, std::uint64_t) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        started += sizes[index];
        const std::uint64_t ahead = started - released;
        // More than 1000 is allowed when this item is all there is. A 1200 item alone gives 1200
        // == 1200; with 50 bytes still held it gives 1250, which is a breach.
        if (ahead > 1000 && ahead != sizes[index]) over = true;
      }
      std::this_thread::sleep_for(Delay(index));
    });
    std::size_t count = 0;
    while (std::optional<BatchScheduler::Item> item = scheduler.Next()) {
      std::this_thread::sleep_for(microseconds(item->index % 3 * 200));
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the call of Release, because a worker may start the next item as soon as
        // the slot is free. In the other order its job could still see the old total and report a
        // breach that never was.
        released += sizes[item->index];
      }
      // At this level the caller gives the slot back itself; until then the item's bytes stay
      // pending.
      scheduler.Release(item->slot);
      ++count;
    }
    EXPECT_EQ(count, sizes.size());
    EXPECT_FALSE(over);
  }
}

TEST(BatchScheduler, OneReleaseStartsEveryItemItMakesRoomFor) {
  using detail::BatchScheduler;
  const std::uint64_t cap = std::min<std::uint64_t>(4, detail::HardwareThreads());
  if (cap < 2) GTEST_SKIP() << "needs two hardware threads";
  // The first item takes the whole byte cap; once it is released, the small ones behind it
  // all fit, and every idle worker must start one, not only the one the release woke.
  std::vector<std::uint64_t> sizes(1 + cap, 1);
  sizes[0] = 1000;
  BatchOptions options;
  options.max_threads = cap;
  options.max_pending_bytes = 1000;
  Meter meter;
  BatchScheduler scheduler(sizes, options, [&](std::size_t index, std::size_t, std::uint64_t) {
    // The blocking item is not metered, so the peak comes from the small items alone.
    if (index == 0) return;
    meter.Enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meter.Leave();
  });
  while (std::optional<BatchScheduler::Item> item = scheduler.Next()) scheduler.Release(item->slot);
  // The small items sleep 300 ms so that they overlap. With a cap of 4, their 4 bytes fit easily,
  // and all four must be seen running together.
  EXPECT_EQ(meter.peak_busy.load(), cap);
}

TEST(Batch, FailureArrivesInTheItemsPlace) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "completion order");
    BatchOptions options;
    options.max_threads = 3;
    options.ordered = ordered;
    Batch<std::size_t> batch(std::vector<std::uint64_t>(12, 1), options,
                             [](std::size_t index, std::uint64_t) -> std::size_t {
                               // Of the indices 0 to 11 this picks 2 and 7; the message carries
                               // the index, so the consumer can tell which item failed.
                               if (index % 5 == 2) throw std::runtime_error(std::to_string(index));
                               return index;
                             });
    std::vector<std::size_t> delivered;
    std::vector<std::string> failed;
    for (;;) {
      try {
        std::optional<std::pair<std::size_t, std::size_t>> item = batch.Next();
        // A failure does not end the batch: Next throws it in the place of that item and later
        // calls go on, so the loop leaves only on an empty result.
        if (!item) break;
        delivered.push_back(item->first);
      } catch (const std::runtime_error& failure) {
        failed.push_back(failure.what());
        // Puts the failed index into the sequence where the exception arrived, so that an ordered
        // run must read 0 to 11 without a gap.
        if (ordered) delivered.push_back(std::stoul(failure.what()));
      }
    }
    // In completion order item 7 may fail before item 2, so the messages are sorted first.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"2", "7"}));
    if (ordered) {
      ASSERT_EQ(delivered.size(), 12u);
      for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], i);
    } else {
      EXPECT_EQ(delivered.size(), 10u);
    }
  }
}

TEST(Batch, StopWaitsForRunningItemsAndStartsNoMore) {
  std::atomic<std::size_t> ran{0};
  BatchOptions options;
  options.max_threads = 4;
  options.max_pending = 6;
  auto batch = std::make_unique<Batch<std::size_t>>(
      std::vector<std::uint64_t>(1000, 1), options, [&](std::size_t index, std::uint64_t) {
        std::this_thread::sleep_for(microseconds(300));
        // Counted at the end of the job: an item still running when Stop returned would raise the
        // count later and break the last comparison.
        ++ran;
        return index;
      });
  // Relies on the default of options.ordered, which is left unset here, for items 0 and 1 to come
  // first.
  ASSERT_EQ(batch->Next()->first, 0u);
  ASSERT_EQ(batch->Next()->first, 1u);
  batch->Stop();
  const std::size_t after_stop = ran.load();
  // Two taken, at most max_pending started ahead of the consumer.
  EXPECT_LE(after_stop, 2u + 6u);
  batch.reset();  // a stopped batch destroys its unconsumed results and joins nothing twice
  EXPECT_EQ(ran.load(), after_stop);
}

TEST(Batch, DestroyedWhileItemsRun) {
  for (const bool ordered : {true, false}) {
    BatchOptions options;
    options.max_threads = 2;
    options.ordered = ordered;
    Batch<std::vector<int>> batch(std::vector<std::uint64_t>(50, 1), options,
                                  [](std::size_t index, std::uint64_t) {
                                    std::this_thread::sleep_for(microseconds(100));
                                    return std::vector<int>(100, static_cast<int>(index));
                                  });
    // One result is taken to show that the workers are running; the batch is then destroyed with
    // up to 49 items not delivered. The test passes if leaving the scope neither hangs nor
    // crashes.
    ASSERT_TRUE(batch.Next().has_value());
  }
}

TEST(Batch, ParsesFilesAsParseFileDoes) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 6; ++i) {
    std::string text = "o part" + std::to_string(i) + "\n";
    // Item 2 is larger than 1 MiB, so that it is split over the threads it is given.
    const std::size_t vertices = i == 2 ? 60000 : 50 + 10 * i;
    for (std::size_t v = 1; v <= vertices; ++v) {
      text += "v " + std::to_string(v) + ".5 " + std::to_string(i) + " -0.25\n";
      // Negative indices count back from the latest vertex, so faces can begin at the third one.
      // Each names the three vertices just before it, which makes the result depend on where a
      // split file's parts start.
      if (v >= 3) text += "f -3 -2 -1\n";
    }
    paths.push_back(dir.Write("m" + std::to_string(i) + ".obj", text));
    sizes.push_back(text.size());
  }
  // The failure is expected inside the ParseResult, as ParseFile reports it; an exception out of
  // Next would fail the test.
  paths.push_back(dir.path() / "missing.obj");
  sizes.push_back(0);
  // 60000 vertices at roughly 29 bytes for each vertex and its face make about 1.7 million bytes;
  // the check guards the premise that this item is split.
  ASSERT_GT(sizes[2], kMiB);

  BatchOptions options;
  options.max_threads = 3;
  Batch<ParseResult> batch(sizes, options, [&](std::size_t index, std::uint64_t threads) {
    ParseOptions parse;
    // Passes on the share the batch granted, so the parse asks for no more threads than that.
    parse.max_threads = threads;
    return ParseFile(paths[index], {}, parse);
  });
  std::size_t count = 0;
  while (std::optional<std::pair<std::size_t, ParseResult>> item = batch.Next()) {
    SCOPED_TRACE(paths[item->first].string());
    // The reference parse uses default options, so the result may not depend on how many threads
    // did the work.
    testing::ExpectSameResult(item->second, ParseFile(paths[item->first]));
    ++count;
  }
  EXPECT_EQ(count, paths.size());
}

// What LoadSceneFile makes of each path: its counts and error, in the same place.
void ExpectSameScene(const Scene& got, const Scene& want) {
  EXPECT_EQ(got.error.code, want.error.code);
  EXPECT_EQ(got.error.line_num, want.error.line_num);
  EXPECT_EQ(got.attributes.positions.size, want.attributes.positions.size);
  EXPECT_EQ(got.face_offsets.size, want.face_offsets.size);
  EXPECT_EQ(got.corner_position_idx.size, want.corner_position_idx.size);
  // An ASSERT because the loop below indexes both lists; on a mismatch it leaves this helper, not
  // the calling test.
  ASSERT_EQ(got.shapes.size(), want.shapes.size());
  for (std::size_t i = 0; i < got.shapes.size(); ++i) {
    EXPECT_EQ(got.shapes[i].name, want.shapes[i].name);
  }
  for (std::uint64_t i = 0; i < got.corner_position_idx.size; ++i) {
    // Stops at the first differing corner, since a large file could otherwise report a great many.
    ASSERT_EQ(got.corner_position_idx.begin()[i], want.corner_position_idx.begin()[i]) << i;
  }
}

TEST(LoadSceneFiles, EachFileAsLoadSceneFileMakesIt) {
  testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 7; ++i) {
    std::string text = "o part" + std::to_string(i) + "\n";
    // File 3 is larger than 1 MiB, so that it is split over the threads it is given.
    const std::size_t vertices = i == 3 ? 60000 : 40 + 9 * i;
    for (std::size_t v = 1; v <= vertices; ++v) {
      text += "v " + std::to_string(v) + ".5 " + std::to_string(i) + " -0.25\n";
      if (v >= 4) text += "f -4 -3 -2 -1\n";
    }
    // File 5 has 40 + 9 * 5 = 85 vertices, so index 999 refers to none of them; whatever
    // LoadSceneFile reports for that must come through the batch unchanged.
    if (i == 5) text += "f 1 2 999\n";
    paths.push_back(dir.Write("m" + std::to_string(i) + ".obj", text));
  }
  // Shifts the later files by one: the large file 3 is now at index 4 and file 5 at index 6. The
  // size checks below depend on this.
  paths.insert(paths.begin() + 2, dir.path() / "missing.obj");
  for (const bool ordered : {true, false}) {
    // 0 asks for the hardware threads.
    for (const std::uint64_t threads : {1u, 2u, 0u}) {
      SCOPED_TRACE(std::string(ordered ? "ordered, " : "completion order, ") +
                   std::to_string(threads) + " threads");
      BatchOptions options;
      options.ordered = ordered;
      options.max_threads = threads;
      Batch<Scene> batch = LoadSceneFiles(paths, {}, options);
      EXPECT_EQ(batch.size(), paths.size());
      EXPECT_EQ(batch.sizes()[2], 0u);  // missing
      EXPECT_GT(batch.sizes()[4], kMiB);
      std::vector<bool> seen(paths.size(), false);
      std::size_t next = 0;
      while (std::optional<std::pair<std::size_t, Scene>> item = batch.Next()) {
        SCOPED_TRACE(paths[item->first].string());
        if (ordered) {
          EXPECT_EQ(item->first, next);
        }
        ++next;
        // Together with the count after the loop, this shows that no file is delivered twice and
        // none is left out.
        EXPECT_FALSE(seen[item->first]);
        seen[item->first] = true;
        ExpectSameScene(item->second, LoadSceneFile(paths[item->first]));
      }
      EXPECT_EQ(next, paths.size());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), true),
                static_cast<std::ptrdiff_t>(paths.size()));
    }
  }
}

TEST(LoadSceneFiles, CancelEndsTheWaitOnAFifoWithoutWriter) {
  testing::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "never.obj";
  // Opening a FIFO for reading blocks until some process opens it for writing, which gives a load
  // that never ends by itself.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path file = dir.Write("one.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "completion order");
    BatchOptions options;
    options.ordered = ordered;
    options.max_threads = 2;
    std::unique_ptr<Batch<Scene>> batch(new Batch<Scene>(LoadSceneFiles({fifo, file}, {}, options)));
    // In completion order a second worker gets the regular file past the waiting FIFO. In order it
    // stays behind item 0, and with one hardware thread the FIFO holds the one worker, so neither
    // case can expect a result here.
    if (!ordered && detail::HardwareThreads() >= 2) {
      const auto item = batch->Next();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->first, 1u);
    }
    // No writer ever comes: Next would wait for good, until another thread cancels.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      batch->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // Empty even in ordered mode, where the regular file may be finished already but its turn
    // never comes.
    EXPECT_FALSE(batch->Next().has_value());
    canceller.join();
    batch.reset();  // joins the worker that waited on the FIFO
    // The clock covers the 150 ms before the cancel, the return of Next and the joining of the
    // workers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(LoadSceneFiles, DestroyedWhileAFifoLoadWaits) {
  testing::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "never.obj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    Batch<Scene> batch = LoadSceneFiles({fifo});
    // Gives a worker time to reach the blocking open, so that the destructor meets a load that is
    // really waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Nothing calls Cancel here: the destructor itself has to end the wait, or the scope would never
  // be left.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace korvex
