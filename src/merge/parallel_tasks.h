// The parallel copy task runner: large tasks are split into near-equal pieces, then
// thread_count workers share the list through progress.next_copy_task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "merge/copy_task.h"

namespace korvex::detail {

// A task whose cost reaches this is split before the workers start.
inline constexpr std::uint64_t kTaskSplitThreshold = 50'000'000;

// Estimated work of a task: a per-kind weight times its count.
std::uint64_t TaskCost(const CopyTask& task) noexcept;

// Cost of the work a worker gets at least: about what waking a helper thread takes, so a
// small merge does not spend more on handing out its tasks than on running them.
inline constexpr std::uint64_t kMinWorkerCost = 4'000'000;

// Workers for a list: one per kMinWorkerCost of its cost, at least 1 and at most
// thread_count (0 is read as 1).
std::uint64_t WorkersFor(const std::vector<CopyTask>& tasks, std::uint64_t thread_count) noexcept;

// parts (at least 2) tasks of the same kind that together do exactly the given task's
// work, in order; their counts differ by at most one.
std::vector<CopyTask> SplitTask(const CopyTask& task, std::uint64_t parts);

// The given list with every task at or above threshold replaced by its pieces:
// cost / threshold of them, but at least 2.
std::vector<CopyTask> SplitLargeTasks(const std::vector<CopyTask>& tasks,
                                      std::uint64_t threshold = kTaskSplitThreshold);

// Pieces per worker that a run cuts its work into, so that a worker that wakes late or
// runs slow takes fewer of them and the workers finish within a piece of one another.
inline constexpr std::uint64_t kPiecesPerWorker = 8;

// The split threshold for a run of this total cost on this many workers (0 is read as 1):
// the cost of one of kPiecesPerWorker pieces per worker, kept between kMinWorkerCost / 4
// (a piece still outweighs taking it from the list) and kTaskSplitThreshold.
std::uint64_t SplitThresholdFor(std::uint64_t cost, std::uint64_t workers) noexcept;

// Splits the list by SplitThresholdFor and runs it on WorkersFor workers (at least one; the
// calling thread is one of them) and returns once every worker has stopped, with the first
// task failure in progress->copy_error. Throws std::bad_alloc, or the thread start failure
// ("thread constructor failed") after the workers already running have stopped.
void RunTasksInParallel(const std::vector<CopyTask>& tasks,
                        const std::shared_ptr<CopyProgress>& progress);

}  // namespace korvex::detail
