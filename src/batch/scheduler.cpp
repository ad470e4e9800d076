// BatchScheduler: items start in index order on a fixed set of workers, the only threads
// that run the items' work: a job's parse offers its parts to them (SlotLender), and a
// worker that cannot start an item (fewer than max_pending items started but unreleased,
// their bytes within the cap) joins the running job of the lowest index that has parts
// left. Every field of State but `cancelled` is guarded by its mutex.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "korvex/batch.h"
#include "base/buffer_memory.h"
#include "base/cancel.h"
#include "base/threads.h"
#include "base/timeline.h"

namespace korvex::detail {
namespace {

// Items up to this size are parsed on one thread; larger ones ask for one thread per this
// many bytes (the parse itself splits only files larger than 1 MiB).
constexpr std::uint64_t kBytesPerThread = 1048576;

std::uint64_t ThreadCap(const BatchOptions& options) {
  return ResolveThreads(options.max_threads);
}

std::uint64_t PendingCap(const BatchOptions& options) {
  return options.max_pending != 0 ? options.max_pending : 3 * ThreadCap(options);
}

std::uint64_t ThreadWish(std::uint64_t size, std::uint64_t cap) {
  if (size <= kBytesPerThread) return 1;
  return std::min(cap, (size + kBytesPerThread - 1) / kBytesPerThread);
}

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

}  // namespace

struct BatchScheduler::State {
  // Takes the parts the job of the item in one slot offers, for the batch's workers.
  class SlotLender final : public PartLender {
   public:
    State* state = nullptr;
    std::size_t index = 0;  // the item running in the slot

    std::error_code Offer(PartJob& offer) noexcept override {
      std::lock_guard<std::mutex> lock(state->mutex);
      offer.helpers_wanted = offer.parts - 1;
      offer.lender = this;
      offer.rank = index;
      offer.listed = true;
      offer.listed_prev = nullptr;
      offer.listed_next = state->offered;
      if (state->offered != nullptr) state->offered->listed_prev = &offer;
      state->offered = &offer;
      state->WakeWorkers(offer.helpers_wanted);
      return {};
    }

    void Withdraw(PartJob& offer) noexcept override {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (offer.listed) {
        (offer.listed_prev != nullptr ? offer.listed_prev->listed_next : state->offered) =
            offer.listed_next;
        if (offer.listed_next != nullptr) offer.listed_next->listed_prev = offer.listed_prev;
        offer.helpers_wanted = 0;
        offer.listed = false;
      }
      if (offer.helpers_in != 0) {
        const TimelinePhase phase("batch wait for helpers");
        released.wait(lock, [&offer] { return offer.helpers_in == 0; });
      }
    }

    // A worker left the parts of one of this slot's jobs (under the state's mutex).
    std::condition_variable released;
  };

  std::vector<std::uint64_t> sizes;
  Job job;
  bool ordered = true;
  std::uint64_t thread_cap = 1;
  std::uint64_t pending_cap = 1;
  std::uint64_t pending_bytes_cap = 0;  // 0: no limit
  // Memory the parses in flight release is kept for the next ones while the batch runs.
  std::optional<detail::BufferCacheAllowance> cache_allowance;

  std::mutex mutex;
  // Workers: a slot, offered parts, the end or the stop. Woken only as many as can act
  // (WakeWorkers): waking every idle worker for each event kept them fighting for the mutex.
  std::condition_variable work_ready;
  // Consumer: the item it waits for finished, or the last worker is gone.
  std::condition_variable item_done;
  std::uint64_t idle_workers = 0;      // waiting on work_ready
  bool stopping = false;
  std::size_t next_start = 0;          // items start in index order
  std::size_t running_items = 0;
  std::uint64_t busy_threads = 0;      // workers running an item or parts of one
  std::uint64_t peak_busy = 0;
  std::uint64_t pending = 0;           // started, not yet released
  std::uint64_t pending_bytes = 0;     // their sizes
  std::vector<std::uint64_t> slot_bytes;
  std::unique_ptr<SlotLender[]> lenders;  // by slot
  PartJob* offered = nullptr;          // jobs of running items offering parts, a list
  std::size_t running_workers = 0;
  std::vector<std::size_t> free_slots;
  std::vector<std::exception_ptr> failures;  // by slot
  // Ordered delivery: the slot of each finished item, kNoSlot until then.
  std::vector<std::size_t> finished_slot;
  std::size_t next_deliver = 0;
  // Completion order: finished items not yet delivered, oldest first.
  std::vector<Item> finished;
  std::size_t finished_head = 0;
  std::size_t delivered = 0;

  std::vector<std::thread> workers;
  // Read by the jobs' blocking waits (CancelScope), set with stopping.
  std::atomic<bool> cancelled{false};

  void Work();
  void RunItem(std::unique_lock<std::mutex>& lock);
  void Help(PartJob& offer, std::unique_lock<std::mutex>& lock);
  bool CanStart() const {
    if (next_start == sizes.size() || pending >= pending_cap) return false;
    return pending == 0 || pending_bytes_cap == 0 ||
           sizes[next_start] <= pending_bytes_cap - std::min(pending_bytes, pending_bytes_cap);
  }
  // The offered job of the lowest item index that has parts no thread has taken: in input
  // order the item the consumer waits for first.
  PartJob* JobToHelp() const {
    PartJob* best = nullptr;
    for (PartJob* o = offered; o != nullptr; o = o->listed_next) {
      if (o->helpers_wanted > 0 && o->HasPartsLeft() && (best == nullptr || o->rank < best->rank)) {
        best = o;
      }
    }
    return best;
  }
  // Why a worker waits, for the benchmark's timeline.
  const char* IdleReason() const {
    if (stopping || next_start == sizes.size()) return "batch idle: no item left";
    return pending >= pending_cap ? "batch idle: item cap" : "batch idle: byte cap";
  }
  void Busy() { peak_busy = std::max(peak_busy, ++busy_threads); }
  // Wakes up to n idle workers; each that finds work to take wakes the next while there is
  // more (RunItem, Help), so one event that allows several starts needs one wake-up only.
  void WakeWorkers(std::uint64_t n) {
    if (n == 0 || idle_workers == 0) return;
    if (n >= idle_workers) {
      work_ready.notify_all();
    } else {
      for (std::uint64_t i = 0; i < n; ++i) work_ready.notify_one();
    }
  }
  bool WorkLeft() const { return (!stopping && CanStart()) || JobToHelp() != nullptr; }
  void Free(std::size_t slot) {
    free_slots.push_back(slot);
    --pending;
    pending_bytes -= slot_bytes[slot];
    WakeWorkers(1);
  }
};

void BatchScheduler::State::Work() {
  const CancelScope cancel_scope(&cancelled);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // Once stopped, a worker still helps the items that run, so that Stop returns sooner.
    PartJob* help = nullptr;
    const auto ready = [&] {
      help = nullptr;
      if (!stopping && CanStart()) return true;
      help = JobToHelp();
      return help != nullptr ||
             ((stopping || next_start == sizes.size()) && running_items == 0);
    };
    if (!ready()) {
      const TimelinePhase idle(IdleReason());
      ++idle_workers;
      work_ready.wait(lock, ready);
      --idle_workers;
    }
    if (help != nullptr) {
      Help(*help, lock);
    } else if (!stopping && CanStart()) {
      RunItem(lock);
    } else {
      break;  // every item started and finished, or stopped and none runs
    }
  }
  if (--running_workers == 0) item_done.notify_all();
  // Wake a sibling still waiting, which then sees the end or the stop as well.
  work_ready.notify_all();
}

// Starts the next item and runs it on this worker; called and returns with the lock held.
void BatchScheduler::State::RunItem(std::unique_lock<std::mutex>& lock) {
  const std::size_t index = next_start++;
  const std::size_t slot = free_slots.back();
  free_slots.pop_back();
  ++pending;
  pending_bytes += sizes[index];
  slot_bytes[slot] = sizes[index];
  ++running_items;
  Busy();
  lenders[slot].index = index;
  if (WorkLeft()) WakeWorkers(1);
  lock.unlock();

  // The budget is the parse's width, not threads taken now: its parts wait for workers
  // that come free.
  const std::uint64_t threads = ThreadWish(sizes[index], thread_cap);
  std::exception_ptr failure;
  try {
    const LenderScope lender_scope(&lenders[slot]);
    const TimelinePhase phase("batch item");
    job(index, slot, threads);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  failures[slot] = std::move(failure);
  --busy_threads;
  --running_items;
  if (ordered) {
    finished_slot[index] = slot;
    if (index == next_deliver) item_done.notify_all();
  } else {
    finished.push_back(Item{index, slot});
    item_done.notify_all();
  }
  // A finished item frees no slot (the consumer's Release does); it matters to the idle
  // workers only as the last one running, when they may end.
  if ((stopping || next_start == sizes.size()) && running_items == 0) work_ready.notify_all();
}

// Runs parts of an offered job on this worker; called and returns with the lock held.
void BatchScheduler::State::Help(PartJob& offer, std::unique_lock<std::mutex>& lock) {
  --offer.helpers_wanted;
  ++offer.helpers_in;
  Busy();
  if (WorkLeft()) WakeWorkers(1);
  const bool awaited = ordered && offer.rank == next_deliver;
  lock.unlock();
  {
    const LenderScope lender_scope(offer.lender);  // the parts' own offers go here too
    const TimelinePhase phase(awaited ? "batch help: the item awaited" : "batch help");
    RunPartsLeft(offer);
  }
  lock.lock();
  --busy_threads;
  // The lender outlives the job, which its caller may end once helpers_in is 0.
  SlotLender& lender = *static_cast<SlotLender*>(offer.lender);
  if (--offer.helpers_in == 0) lender.released.notify_all();
}

std::size_t BatchScheduler::SlotCount(const BatchOptions& options, std::size_t items) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(PendingCap(options), items));
}

BatchScheduler::BatchScheduler(std::vector<std::uint64_t> sizes, const BatchOptions& options,
                               Job job)
    : state_(std::make_unique<State>()) {
  if (!job) throw std::invalid_argument("BatchScheduler: empty job");
  State& s = *state_;
  s.sizes = std::move(sizes);
  s.job = std::move(job);
  s.ordered = options.ordered;
  s.thread_cap = ThreadCap(options);
  s.pending_cap = PendingCap(options);
  s.pending_bytes_cap = options.max_pending_bytes;
  s.cache_allowance.emplace(
      static_cast<std::size_t>(std::min<std::uint64_t>(s.thread_cap, 1024)) *
      kBufferCacheBytesPerParse);
  const std::size_t slots = SlotCount(options, s.sizes.size());
  s.free_slots.reserve(slots);
  for (std::size_t slot = slots; slot-- > 0;) s.free_slots.push_back(slot);  // slot 0 first
  s.failures.resize(slots);
  s.slot_bytes.resize(slots);
  s.lenders.reset(new State::SlotLender[slots]);
  for (std::size_t slot = 0; slot < slots; ++slot) s.lenders[slot].state = &s;
  if (s.ordered) {
    s.finished_slot.assign(s.sizes.size(), kNoSlot);
  } else {
    s.finished.reserve(s.sizes.size());
  }

  // As many workers as the items can keep busy, a large one counting as its width.
  std::uint64_t widths = 0;
  for (const std::uint64_t size : s.sizes) {
    widths += ThreadWish(size, s.thread_cap);
    if (widths >= s.thread_cap) break;
  }
  const auto worker_count = static_cast<std::size_t>(std::min(s.thread_cap, widths));
  s.workers.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    try {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.running_workers;
      }
      s.workers.emplace_back([&s] { s.Work(); });
    } catch (const std::system_error& failure) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.running_workers;
      }
      // Fewer workers than threads still finish the batch; none at all would hang Next.
      if (!s.workers.empty()) break;
      ThrowThreadStartFailure(failure);
    }
  }
}

BatchScheduler::~BatchScheduler() { Stop(); }

void BatchScheduler::Cancel() {
  State& s = *state_;
  // Notified under the lock: a consumer that wakes returns only after this unlocks, so
  // it may destroy the batch as soon as Cancel has returned on the other thread.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopping = true;
  s.cancelled.store(true, std::memory_order_release);
  s.work_ready.notify_all();
  s.item_done.notify_all();
}

void BatchScheduler::Stop() {
  State& s = *state_;
  Cancel();
  for (std::thread& worker : s.workers) {
    if (worker.joinable()) worker.join();
  }
}

std::size_t BatchScheduler::size() const { return state_->sizes.size(); }
const std::vector<std::uint64_t>& BatchScheduler::sizes() const { return state_->sizes; }
std::size_t BatchScheduler::slot_count() const { return state_->failures.size(); }
std::uint64_t BatchScheduler::thread_cap() const { return state_->thread_cap; }

std::uint64_t BatchScheduler::peak_busy_threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->peak_busy;
}

std::optional<BatchScheduler::Item> BatchScheduler::Next() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto ready = [&] {
    if (s.stopping || s.running_workers == 0) return true;
    if (s.ordered) {
      return s.next_deliver == s.sizes.size() || s.finished_slot[s.next_deliver] != kNoSlot;
    }
    return s.finished_head < s.finished.size() || s.delivered == s.sizes.size();
  };
  std::optional<TimelinePhase> waiting;
  if (!ready()) waiting.emplace("batch consumer wait");
  // With an interrupt check installed, the wait wakes to ask it; the check runs unlocked,
  // as it may take the embedding runtime's own lock.
  while (!ready()) {
    if (InterruptCheckSlot().load(std::memory_order_acquire) == nullptr) {
      s.item_done.wait(lock, ready);
      break;
    }
    if (s.item_done.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs), ready)) break;
    lock.unlock();
    const std::error_code stop = StopRequested();
    lock.lock();
    if (stop) throw std::system_error(stop, "interrupted while waiting for a load");
  }
  if (waiting) waiting->End();
  if (s.stopping) return std::nullopt;
  Item item{};
  if (s.ordered) {
    if (s.next_deliver == s.sizes.size() || s.finished_slot[s.next_deliver] == kNoSlot) {
      return std::nullopt;  // the end
    }
    item = Item{s.next_deliver, s.finished_slot[s.next_deliver]};
    ++s.next_deliver;
  } else {
    if (s.finished_head == s.finished.size()) return std::nullopt;
    item = s.finished[s.finished_head++];
  }
  ++s.delivered;
  if (std::exception_ptr failure = std::move(s.failures[item.slot])) {
    s.failures[item.slot] = nullptr;
    s.Free(item.slot);
    lock.unlock();
    std::rethrow_exception(failure);
  }
  return item;
}

void BatchScheduler::Release(std::size_t slot) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.Free(slot);
}

}  // namespace korvex::detail
