// Loading many independent items (typically files) on one bounded pool of threads.
//
// LoadSceneFiles loads a list of OBJ files into Scenes; Batch<R> runs any job once per item
// the same way. A batch runs its jobs on its own worker threads and hands the results back
// one at a time, in input order or in completion order. Each job is given a thread budget:
// one thread for a small item, more for a large one. The budget is how widely the job's
// parse is cut, not threads taken from the others: the parts are run by the batch's own
// workers (see detail::RunParts), each as it comes free with no item to start, so a large
// item runs on one thread while the others are busy and on all of them once they are idle,
// and the threads at work never add up to more than the batch's cap. Only a bounded number
// of items (and of their bytes) is started ahead of the consumer: a slow consumer holds back
// the workers instead of letting results pile up.
//
// Threads: a batch is driven by one consumer thread (Next is not to be called from several
// threads at once); Cancel may be called from any thread, also while the consumer waits in
// Next. The jobs run on the batch's workers and must not call back into the batch; work
// they hand to other threads of their own (not through RunParts) is not counted.
// Destroying a batch stops it from starting more items, cancels the waits of the running
// ones on inputs that are not regular files (FIFOs, pipes) and waits for them; the results
// not yet taken are destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvex/render.h"
#include "korvex/scene.h"

namespace korvex {

struct BatchOptions {
  // Most threads the batch keeps busy at once, counting those that run parts of a job's
  // parse; 0 means one per hardware thread, and a larger request is capped to them.
  std::uint64_t max_threads = 0;
  // Results in input order (true) or in the order the items finish (false).
  bool ordered = true;
  // Most items started but not yet released by the consumer, running ones included;
  // 0 means three times the thread cap: one running per thread and two waiting.
  std::uint64_t max_pending = 0;
  // Most bytes (the sum of the sizes of those items) started but not yet released; an item
  // larger than this starts once nothing else is pending. 0 means no limit. Bounds the
  // memory of the parses in flight and of the results waiting, when sizes vary widely.
  // (LoadSceneFiles reads 0 as its own default bound; see there.)
  std::uint64_t max_pending_bytes = 0;
};

namespace detail {

// The scheduler behind Batch, not for direct use: it knows items by index and results by
// slot, and leaves the results themselves to Batch.
class BatchScheduler {
 public:
  // Runs item `index` on a worker, its parse cut for `threads` threads (at least 1; parts
  // offered through RunParts are run by the batch's workers as they come free), and stores
  // its result in the caller's slot `slot` (0 <= slot < slot_count()). An exception it
  // throws is handed to the consumer in the item's place.
  using Job = std::function<void(std::size_t index, std::size_t slot, std::uint64_t threads)>;

  struct Item {
    std::size_t index;
    std::size_t slot;
  };

  // One item per entry of sizes; an item larger than 1 MiB is cut for more than one
  // thread, about one per MiB. Starts the workers at once; throws std::system_error
  // ("thread constructor failed") when none can be had, std::invalid_argument for an empty
  // job.
  BatchScheduler(std::vector<std::uint64_t> sizes, const BatchOptions& options, Job job);
  ~BatchScheduler();
  BatchScheduler(const BatchScheduler&) = delete;
  BatchScheduler& operator=(const BatchScheduler&) = delete;

  // The slots a batch of `items` items uses under options: what slot_count() will say.
  static std::size_t SlotCount(const BatchOptions& options, std::size_t items);

  std::size_t size() const;
  const std::vector<std::uint64_t>& sizes() const;
  std::size_t slot_count() const;
  std::uint64_t thread_cap() const;

  // Blocks until the next result is ready and returns its item, or nothing after the last
  // or once cancelled. The slot stays the caller's until Release. When the job threw, its
  // slot is released and its exception rethrown; the batch goes on with the next call.
  // While it waits it asks the process-wide interrupt check (installed by an embedding
  // runtime such as the Python module) every 100 ms, and throws std::system_error with
  // std::errc::interrupted when that says stop.
  std::optional<Item> Next();

  // Hands back the slot of an item returned by Next, so that another item may start.
  void Release(std::size_t slot);

  // Stops starting items and ends the running ones' waits on inputs that are not regular
  // files (their loads fail with std::errc::operation_canceled); Next then returns nothing.
  // Returns at once; may be called from any thread (which must have returned from it
  // before the batch is destroyed).
  void Cancel();

  // Cancel, then waits for the running items. Called by the destructor.
  void Stop();

  // The most workers that ran an item or parts of one at one time so far.
  std::uint64_t peak_busy_threads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// A batch whose jobs return their results: job(index, threads) -> R, where threads (at
// least 1) is the width of the job's own parse (ParseOptions::max_threads,
// SceneOptions::max_threads), whose parts the batch's workers run. sizes gives each item's
// weight in bytes: an item larger than 1 MiB is cut for more than one thread, about one per
// MiB, up to the cap. The workers start at once;
// throws std::system_error ("thread constructor failed") when none can be had.
template <class R>
class Batch {
 public:
  using Job = std::function<R(std::size_t index, std::uint64_t threads)>;

  Batch(std::vector<std::uint64_t> sizes, const BatchOptions& options, Job job)
      : job_(std::move(job)),
        slots_(detail::BatchScheduler::SlotCount(options, sizes.size())),
        scheduler_(std::move(sizes), options,
                   [this](std::size_t index, std::size_t slot, std::uint64_t threads) {
                     slots_[slot].emplace(job_(index, threads));
                   }) {}

  // The next (index, result), or nothing after the last or once cancelled; rethrows a
  // job's exception in its item's place (the batch goes on with the next call). See
  // detail::BatchScheduler::Next for interruption.
  std::optional<std::pair<std::size_t, R>> Next() {
    const std::optional<detail::BatchScheduler::Item> item = scheduler_.Next();
    if (!item) return std::nullopt;
    std::optional<R>& slot = slots_[item->slot];
    std::pair<std::size_t, R> out(item->index, std::move(*slot));
    slot.reset();
    scheduler_.Release(item->slot);
    return out;
  }

  // See detail::BatchScheduler::Cancel and Stop.
  void Cancel() { scheduler_.Cancel(); }
  void Stop() { scheduler_.Stop(); }
  std::size_t size() const { return scheduler_.size(); }
  // The items' sizes as given (for LoadSceneFiles: as found at the call).
  const std::vector<std::uint64_t>& sizes() const { return scheduler_.sizes(); }
  std::uint64_t thread_cap() const { return scheduler_.thread_cap(); }
  std::uint64_t peak_busy_threads() const { return scheduler_.peak_busy_threads(); }

 private:
  Job job_;
  // Sized before the scheduler starts its workers; each slot is written by one job at a
  // time and read by the consumer after Next has returned it.
  std::vector<std::optional<R>> slots_;
  detail::BatchScheduler scheduler_;
};

// Loads every file of paths with LoadSceneFile (options.max_threads is replaced by each
// job's budget) on a batch of batch_options.max_threads threads, and returns the batch, whose
// Next gives (index into paths, Scene) pairs. A file that cannot be loaded gives a Scene with
// its error, in its place; Next rethrows only resource failures (std::bad_alloc,
// std::system_error). The sizes are the files' sizes at the call (0 for a file that is not a
// regular one or cannot be asked). Its own defaults keep a deeper window than Batch's, so
// that in input order a large file at the head does not leave the threads idle or crowded
// into its parse: batch_options.max_pending 0 allows 6 files per thread, and
// max_pending_bytes 0 bounds the bytes in flight to 3/4 x (threads + 1) (at least 8) times
// the largest file's, and never below 4 MiB per thread (so that small files keep every
// thread busy). Inputs that are not regular files (FIFOs, pipes) wait for their
// data until it comes or the batch is cancelled (Cancel, or destroying the batch).
// render (render.h) is applied to each loaded scene on its job's threads.
Batch<Scene> LoadSceneFiles(std::vector<std::filesystem::path> paths,
                            const SceneOptions& options = {},
                            const BatchOptions& batch_options = {},
                            const RenderOptions& render = {});

}  // namespace korvex
