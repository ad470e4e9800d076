// The thread budget of every entry point, the one way work is cut into parts and run on
// threads (a process-wide set of helper threads, at most one per hardware thread), and
// thread start-up with its one failure: std::system_error whose text begins
// "thread constructor failed".
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex::detail {

// The threads this process may run on: the CPUs of its affinity mask (what taskset and
// container CPU sets allow), else the hardware threads; at least 1. Asked once per process,
// so a load does not read the system's CPU list again.
inline std::uint64_t HardwareThreads() noexcept {
  static const std::uint64_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int allowed = CPU_COUNT(&set);
      if (allowed > 0) return static_cast<std::uint64_t>(allowed);
    }
    return static_cast<std::uint64_t>(std::max(std::thread::hardware_concurrency(), 1u));
  }();
  return count;
}

// A thread request as every entry point reads it: 0 means one per hardware thread, and a
// larger request is capped to the hardware threads, as more threads than cores only add
// start-up and contention.
inline std::uint64_t ResolveThreads(std::uint64_t requested) noexcept {
  const std::uint64_t hardware = HardwareThreads();
  return requested == 0 || requested > hardware ? hardware : requested;
}

// Rethrows a failed thread start as std::system_error whose text begins
// "thread constructor failed", keeping the platform's error code.
[[noreturn]] inline void ThrowThreadStartFailure(const std::system_error& failure) {
  throw std::system_error(failure.code(), "thread constructor failed");
}

// Starts fn (with args copied into the thread) and detaches it at once.
template <class F, class... Args>
void StartDetachedThread(F&& fn, Args&&... args) {
  try {
    std::thread(std::forward<F>(fn), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& failure) {
    ThrowThreadStartFailure(failure);
  }
}

// Fewer elements than this per part are not worth a thread.
inline constexpr std::uint64_t kMinPartSize = std::uint64_t{1} << 18;

// A count of elements cut into `parts` near-equal consecutive ranges: the first
// (count mod parts) hold one element more than the others.
struct PartPlan {
  std::uint64_t count = 0;  // elements in all
  std::uint64_t parts = 1;  // at least 1, also for count 0

  // First element of part p; Begin(parts) == count. Computed without forming p * count.
  std::uint64_t Begin(std::uint64_t p) const noexcept {
    const std::uint64_t base = count / parts, extra = count % parts;
    return base * p + std::min(p, extra);
  }
  std::uint64_t End(std::uint64_t p) const noexcept { return Begin(p + 1); }
};

// At most `threads` parts (0 is read as 1) of at least min_part elements each (one part
// when there are fewer), never more parts than elements.
inline PartPlan PlanParts(std::uint64_t count, std::uint64_t threads,
                          std::uint64_t min_part = kMinPartSize) noexcept {
  PartPlan plan;
  plan.count = count;
  plan.parts = std::max<std::uint64_t>(
      1, std::min(threads, count / std::max<std::uint64_t>(min_part, 1)));
  return plan;
}

// What RunParts does when a thread cannot be started.
enum class WhenNoThread {
  RunHere,  // the calling thread runs the parts left over: running never fails for want
            // of a thread
  Throw,    // the parts no thread has taken are not run; once the taken ones have
            // returned, the start failure is thrown ("thread constructor failed")
};

class PartLender;

// One call of RunParts as the helper threads see it.
struct PartJob {
  void (*run)(const void* context, std::uint64_t part) = nullptr;
  const void* context = nullptr;
  std::uint64_t parts = 0;
  std::atomic<std::uint64_t> next{1};  // the next part to take; part 0 is the caller's
  std::uint64_t helpers_wanted = 0;    // under the lock of whoever it is offered to
  // Helpers taking or running its parts; changed under that lock, read also by a
  // withdrawing caller that spins before it takes the lock.
  std::atomic<std::uint64_t> helpers_in{0};
  bool listed = false;                 // offered to the helpers
  PartJob* listed_next = nullptr;      // a lender's own list of offered jobs
  PartJob* listed_prev = nullptr;
  PartLender* lender = nullptr;        // the lender it is offered to, if any
  std::uint64_t rank = 0;              // a lender's order among its jobs

  // Parts no thread has taken yet.
  bool HasPartsLeft() const noexcept { return next.load(std::memory_order_relaxed) < parts; }
};

// Whose threads take the parts of a RunParts call besides its caller: the process's helper
// threads, unless the calling thread has a lender (LenderScope). A batch lends its own
// workers that way, so that the parses of its items, however many parts they offer, run
// on no more threads than the batch's cap, and a worker with nothing to start joins the
// parse still running.
class PartLender {
 public:
  // As OfferParts; job.helpers_wanted is this lender's to set.
  virtual std::error_code Offer(PartJob& job) noexcept = 0;
  // As WithdrawParts.
  virtual void Withdraw(PartJob& job) noexcept = 0;

 protected:
  ~PartLender() = default;
};

inline PartLender*& CurrentPartLender() noexcept {
  thread_local PartLender* lender = nullptr;
  return lender;
}

// Makes lender the calling thread's lender (null: the process's helpers) for its lifetime.
class LenderScope {
 public:
  explicit LenderScope(PartLender* lender) noexcept : saved_(CurrentPartLender()) {
    CurrentPartLender() = lender;
  }
  ~LenderScope() { CurrentPartLender() = saved_; }
  LenderScope(const LenderScope&) = delete;
  LenderScope& operator=(const LenderScope&) = delete;

 private:
  PartLender* saved_;
};

// Runs the parts of job that are left on the calling thread, as a helper does once it has
// taken the job (counted in helpers_in by whoever handed it over).
inline void RunPartsLeft(PartJob& job) {
  for (std::uint64_t p = job.next.fetch_add(1); p < job.parts; p = job.next.fetch_add(1)) {
    job.run(job.context, p);
  }
}

// Offers parts 1.. of job to the pool's helper threads, starting helpers up to
// HardwareThreads() - 1 of them when too few wait. Returns the failure of a helper that was
// needed but could not be started (0 if none); the job is offered to those that exist all
// the same.
std::error_code OfferParts(PartJob& job) noexcept;

// Withdraws job from the helpers and waits until none runs one of its parts.
void WithdrawParts(PartJob& job) noexcept;

// Makes the next `count` helper starts of the pool fail as a failed std::thread start
// does (for tests of that path; 0 restores normal starts).
void FailThreadStartsForTesting(int count) noexcept;

// Calls run(p) for every part p in [0, parts) and returns when all calls have returned:
// part 0 and every part no helper has taken yet on the calling thread, the others on the
// process's helper threads, which stay for the next call (a small parse starts and joins
// no thread), or on the threads of the calling thread's lender. Parts are taken one at a
// time as threads come free, so a part may also start after others have returned. run
// must not throw. With several parts and no helper to be had, see `when`.
template <class Run>
void RunParts(std::uint64_t parts, const Run& run, WhenNoThread when = WhenNoThread::RunHere) {
  if (parts <= 1) {
    if (parts == 1) run(std::uint64_t{0});
    return;
  }
  PartJob job;
  job.run = [](const void* context, std::uint64_t part) {
    (*static_cast<const Run*>(context))(part);
  };
  job.context = &run;
  job.parts = parts;
  PartLender* const lender = CurrentPartLender();
  const std::error_code failed = lender != nullptr ? lender->Offer(job) : OfferParts(job);
  if (failed && when == WhenNoThread::Throw) {
    job.next.store(parts);  // what no helper took yet is not run
    lender != nullptr ? lender->Withdraw(job) : WithdrawParts(job);
    ThrowThreadStartFailure(std::system_error(failed));
  }
  run(std::uint64_t{0});
  RunPartsLeft(job);
  lender != nullptr ? lender->Withdraw(job) : WithdrawParts(job);
}

template <class Run>
void RunParts(const PartPlan& plan, const Run& run, WhenNoThread when = WhenNoThread::RunHere) {
  RunParts(plan.parts, run, when);
}

// One call run by a helper, for StartPoolTask: a job of one part (part 1; nobody runs part
// 0), which whoever takes it first runs.
template <class Call>
class PoolTask {
 public:
  using Result = std::invoke_result_t<Call&>;
  static_assert(!std::is_void_v<Result>, "a pool task returns its result");

  explicit PoolTask(Call call) : call_(std::move(call)) {
    job_.run = [](const void* self, std::uint64_t) {
      static_cast<PoolTask*>(const_cast<void*>(self))->Run();
    };
    job_.context = this;
    job_.parts = 2;
    job_.next.store(1, std::memory_order_relaxed);
  }
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;

  // Offers the call to the calling thread's lender, else to the pool. A helper that cannot
  // be started leaves it to the waiter.
  void Offer() noexcept {
    lender_ = CurrentPartLender();
    (void)(lender_ != nullptr ? lender_->Offer(job_) : OfferParts(job_));
  }

  // The result: the call runs here unless a helper has begun it, which is then waited for.
  Result Finish() {
    RunPartsLeft(job_);
    Withdraw();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

  // Without a result: a call not yet begun never runs; one that has is waited for.
  void Abandon() noexcept {
    if (withdrawn_) return;
    job_.next.store(job_.parts);
    Withdraw();
  }

 private:
  void Run() noexcept {
    try {
      result_.emplace(std::invoke(call_));
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  void Withdraw() noexcept {
    lender_ != nullptr ? lender_->Withdraw(job_) : WithdrawParts(job_);
    withdrawn_ = true;
  }

  Call call_;
  PartJob job_;
  PartLender* lender_ = nullptr;
  bool withdrawn_ = false;
  std::optional<Result> result_;
  std::exception_ptr failure_;
};

// Holds a PoolTask inside the future's deferred call; dropped unfinished, it abandons it.
template <class Task>
class PoolTaskOwner {
 public:
  explicit PoolTaskOwner(std::unique_ptr<Task> task) noexcept : task_(std::move(task)) {}
  PoolTaskOwner(PoolTaskOwner&&) noexcept = default;
  PoolTaskOwner& operator=(PoolTaskOwner&&) = delete;
  ~PoolTaskOwner() {
    if (task_ != nullptr) task_->Abandon();
  }
  typename Task::Result Finish() { return task_->Finish(); }

 private:
  std::unique_ptr<Task> task_;
};

// Runs fn(args...) (copies of them) off the calling thread when a thread is idle, and
// returns its future. An idle helper of the pool (or of the calling thread's lender) takes
// the call; when none has begun it by the time the future is waited for or read, the
// waiting thread runs it itself, so it never waits for a helper that wakes late. Releasing
// a future that was never waited for skips a call no helper has begun and waits for one
// that has, so what the call reads may be destroyed after that. Exceptions of the call come
// out of get(). On one hardware thread the call runs at once, here.
template <class F, class... Args>
auto StartPoolTask(F&& fn, Args&&... args) {
  auto call = [fn = std::decay_t<F>(std::forward<F>(fn)),
               bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    return std::apply(fn, bound);
  };
  using Task = PoolTask<decltype(call)>;
  using Result = typename Task::Result;
  if (HardwareThreads() < 2) {
    std::promise<Result> done;
    try {
      done.set_value(call());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    return done.get_future();
  }
  auto task = std::make_unique<Task>(std::move(call));
  task->Offer();
  return std::async(std::launch::deferred,
                    [owner = PoolTaskOwner<Task>(std::move(task))]() mutable {
                      return owner.Finish();
                    });
}

}  // namespace korvex::detail
