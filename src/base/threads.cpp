// The helper threads of RunParts. An offer hands its job to as many idle helpers as it has
// parts to give, each woken on its own word, so that a helper starts without taking the
// pool's lock and no helper wakes for nothing; parts no idle helper covers stay listed for
// helpers that come free. A caller that withdraws its job takes back the hand-overs no
// helper has begun and waits for the helpers that did, so a helper never touches a job (on
// the caller's stack) after that, and never makes a caller wait for its late wake-up.
// Helpers are never joined: the pool lives as long as the process. After a fork the child
// has none of them, and starts its own.
#include "base/threads.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace korvex::detail {
namespace {

// A helper spins this long for new work before it sleeps, and a caller this long for its
// helpers before it sleeps: waking a sleeping thread costs about a millisecond on a busy
// virtual machine, a part often less. Only with two or more hardware threads.
constexpr std::chrono::microseconds kSpin{50};

// A helper's word: what it waits for.
enum : std::uint32_t {
  kIdle,      // waiting, awake
  kSleeping,  // waiting in the kernel: whoever hands it a job must wake it
  kHanded,    // handed `job`; not yet begun, so the job's caller may take it back
  kRunning,   // running parts of `job`, or finding the next job
};

struct Helper {
  std::atomic<std::uint32_t> state{kIdle};
  PartJob* job = nullptr;  // written under the pool's lock while not kRunning
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a helper's word is waited on as a futex");

struct Pool {
  std::mutex mutex;
  std::condition_variable released;  // callers: a helper left a job
  std::deque<PartJob*> jobs;         // listed: wanting helpers that were not idle; oldest first
  std::vector<Helper*> idle;         // the last to go idle first: the likeliest still awake
  std::vector<Helper*> helpers;      // started and alive
};

std::atomic<int> g_failing_starts{0};

// The pool, built on first use and never destroyed (helpers may still wait on it at exit).
// Its storage is rebuilt in a forked child, where the mutex may have been held by a thread
// that does not exist there; the parent's helpers are left behind unused.
alignas(Pool) unsigned char g_pool_storage[sizeof(Pool)];
Pool* g_pool = nullptr;
std::once_flag g_pool_once;

void ForkPrepare() { g_pool->mutex.lock(); }
void ForkParent() { g_pool->mutex.unlock(); }
void ForkChild() { g_pool = new (g_pool_storage) Pool(); }

Pool& ThePool() {
  std::call_once(g_pool_once, [] {
    g_pool = new (g_pool_storage) Pool();
    (void)::pthread_atfork(ForkPrepare, ForkParent, ForkChild);
  });
  return *g_pool;
}

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                  expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or kSpin has passed; false at once on one hardware thread.
template <class Done>
bool SpinUntil(const Done& done) noexcept {
  if (HardwareThreads() < 2) return false;
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Returns once the helper has been handed a job and taken it up.
void AwaitJob(Helper& helper) noexcept {
  SpinUntil([&] { return helper.state.load(std::memory_order_acquire) == kHanded; });
  for (;;) {
    std::uint32_t state = helper.state.load(std::memory_order_acquire);
    if (state == kHanded) {
      if (helper.state.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
        return;
      }
      continue;  // taken back by its caller
    }
    if (state == kIdle &&
        !helper.state.compare_exchange_strong(state, kSleeping, std::memory_order_relaxed)) {
      continue;
    }
    FutexWait(helper.state, kSleeping);
  }
}

// Gives helper the job; under the lock. Returns whether it sleeps and must be woken.
bool Hand(Helper& helper, PartJob& job) noexcept {
  helper.job = &job;
  ++job.helpers_in;
  return helper.state.exchange(kHanded, std::memory_order_acq_rel) == kSleeping;
}

// A listed job that wants a helper, taken for the calling helper, or nothing; under the
// lock. A job that wants no more is unlisted.
PartJob* TakeListedJob(Pool& pool) {
  while (!pool.jobs.empty()) {
    PartJob* job = pool.jobs.front();
    if (job->helpers_wanted > 0 && job->HasPartsLeft()) {
      --job->helpers_wanted;
      ++job->helpers_in;
      if (job->helpers_wanted == 0) {
        job->listed = false;
        pool.jobs.pop_front();
      }
      return job;
    }
    job->helpers_wanted = 0;
    job->listed = false;
    pool.jobs.pop_front();
  }
  return nullptr;
}

void HelperMain(Pool* pool, Helper* helper) {
  for (;;) {
    AwaitJob(*helper);
    PartJob* job = helper->job;
    for (;;) {
      RunPartsLeft(*job);
      std::lock_guard<std::mutex> lock(pool->mutex);
      // The job's last touch: its caller may return once it reads 0.
      if (--job->helpers_in == 0) pool->released.notify_all();
      job = TakeListedJob(*pool);
      helper->job = job;
      if (job == nullptr) {
        helper->state.store(kIdle, std::memory_order_release);
        pool->idle.push_back(helper);
        break;
      }
    }
  }
}

// Starts a helper that begins with job; under the lock.
std::error_code StartHelper(Pool& pool, PartJob& job) noexcept {
  try {
    if (g_failing_starts.load() > 0 && g_failing_starts.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    pool.helpers.reserve(pool.helpers.size() + 1);
    pool.idle.reserve(pool.helpers.size() + 1);  // going idle never allocates
    auto* helper = new Helper;
    // Handed before it runs, so that it never sleeps on a word nobody will wake.
    (void)Hand(*helper, job);
    try {
      std::thread(HelperMain, &pool, helper).detach();
    } catch (...) {
      --job.helpers_in;
      delete helper;
      throw;
    }
    pool.helpers.push_back(helper);
    return {};
  } catch (const std::system_error& error) {
    return error.code();
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace

void FailThreadStartsForTesting(int count) noexcept { g_failing_starts.store(count); }

std::error_code OfferParts(PartJob& job) noexcept {
  Pool& pool = ThePool();
  const std::uint64_t cap = HardwareThreads() > 1 ? HardwareThreads() - 1 : 0;
  std::lock_guard<std::mutex> lock(pool.mutex);
  std::uint64_t wanted = job.parts - 1;
  // Waking under the lock costs no convoy: a woken helper begins without it.
  for (; wanted > 0 && !pool.idle.empty(); --wanted) {
    Helper* helper = pool.idle.back();
    pool.idle.pop_back();
    if (Hand(*helper, job)) FutexWake(helper->state);
  }
  std::error_code failure;
  for (; wanted > 0 && pool.helpers.size() < cap; --wanted) {
    if ((failure = StartHelper(pool, job))) break;
  }
  job.helpers_wanted = wanted;
  if (wanted > 0 && !pool.helpers.empty()) {
    job.listed = true;
    pool.jobs.push_back(&job);
  }
  return failure;
}

void WithdrawParts(PartJob& job) noexcept {
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (job.listed) {
      for (auto it = pool.jobs.begin(); it != pool.jobs.end(); ++it) {
        if (*it == &job) {
          pool.jobs.erase(it);
          break;
        }
      }
      job.helpers_wanted = 0;
      job.listed = false;
    }
    // Hand-overs not yet begun are taken back: their helpers are idle again at once.
    for (Helper* helper : pool.helpers) {
      if (job.helpers_in == 0) break;
      std::uint32_t handed = kHanded;
      if (helper->job == &job &&
          helper->state.compare_exchange_strong(handed, kIdle, std::memory_order_relaxed)) {
        helper->job = nullptr;
        --job.helpers_in;
        pool.idle.push_back(helper);
      }
    }
    if (job.helpers_in == 0) return;
  }
  if (SpinUntil([&job] { return job.helpers_in.load(std::memory_order_acquire) == 0; })) return;
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.released.wait(lock, [&job] { return job.helpers_in == 0; });
}

}  // namespace korvex::detail
