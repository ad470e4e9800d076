// The helper threads of RunParts. Helpers wait for offered jobs and take parts of the
// oldest job that still wants helpers; an offer wakes only as many as it wants. A job's
// caller withdraws it and waits for its helpers before it returns, so a helper never
// touches a job (on the caller's stack) after that; a helper that wakes after the caller
// withdrew finds nothing and never delays it. Helpers are never joined: the pool lives as
// long as the process. After a fork the child has none of them, and starts its own.
#include "base/threads.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace korvex::detail {
namespace {

// A caller spins this long for its last helpers before it sleeps: a part often ends
// sooner than a sleeping thread wakes (up to a millisecond on a busy virtual machine).
// Helpers do not spin before they sleep: on a loaded machine that took the CPU from the
// threads with work and made calls slower.
constexpr std::chrono::microseconds kCallerSpin{50};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;      // helpers: a job wants helpers
  std::condition_variable released;  // callers: a helper left a job
  std::deque<PartJob*> jobs;         // offered, oldest first
  std::uint64_t helpers = 0;         // started and alive
  std::uint64_t idle = 0;            // waiting for work
  std::uint64_t wanted = 0;          // sum of helpers_wanted of listed jobs
};

std::atomic<int> g_failing_starts{0};

// The pool, built on first use and never destroyed (helpers may still wait on it at exit).
// Its storage is rebuilt in a forked child, where the mutex may have been held by a thread
// that does not exist there.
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

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or `time` has passed; false at once on one hardware thread.
template <class Done>
bool SpinUntil(std::chrono::microseconds time, const Done& done) noexcept {
  if (HardwareThreads() < 2) return false;
  const auto deadline = std::chrono::steady_clock::now() + time;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Takes a job that wants a helper, or nothing; under the lock.
PartJob* TakeJob(Pool& pool) {
  for (PartJob* job : pool.jobs) {
    if (job->helpers_wanted > 0) {
      --job->helpers_wanted;
      --pool.wanted;
      ++job->helpers_in;
      return job;
    }
  }
  return nullptr;
}

void Helper(Pool* pool) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  --pool->idle;  // counted as waiting from its start, so that an offer starts no more
  for (;;) {
    PartJob* job = TakeJob(*pool);
    if (job == nullptr) {
      ++pool->idle;
      pool->work.wait(lock, [pool] { return pool->wanted > 0; });
      --pool->idle;
      continue;
    }
    lock.unlock();
    RunPartsLeft(*job);
    lock.lock();
    // The job's last touch: its caller may return once it reads 0.
    if (--job->helpers_in == 0) pool->released.notify_all();
  }
}

}  // namespace

void FailThreadStartsForTesting(int count) noexcept { g_failing_starts.store(count); }

std::error_code OfferParts(PartJob& job) noexcept {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  const std::uint64_t cap = HardwareThreads() > 1 ? HardwareThreads() - 1 : 0;
  job.helpers_wanted = job.parts - 1;
  job.listed = true;
  pool.jobs.push_back(&job);
  pool.wanted += job.helpers_wanted;
  std::error_code failure;
  // Helpers that wait take the job; start more only for what they cannot cover.
  while (pool.idle < pool.wanted && pool.helpers < cap) {
    try {
      if (g_failing_starts.load() > 0 && g_failing_starts.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      std::thread(Helper, &pool).detach();
      ++pool.helpers;
      ++pool.idle;
    } catch (const std::system_error& error) {
      failure = error.code();
      break;
    } catch (...) {
      failure = std::make_error_code(std::errc::not_enough_memory);
      break;
    }
  }
  // As many as the job wants: a helper woken for nothing costs a wake-up and a turn at
  // the lock that the ones with work wait for. One call when that is every waiting helper:
  // each wake-up may hand this thread's CPU to the woken one. Woken under the lock, a
  // helper that takes the CPU waits for the lock and gives it back, instead of running
  // parts while the caller has not begun its own.
  if (job.helpers_wanted >= pool.idle) {
    pool.work.notify_all();
  } else {
    for (std::uint64_t i = 0; i < job.helpers_wanted; ++i) pool.work.notify_one();
  }
  return failure;
}

void WithdrawParts(PartJob& job) noexcept {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  if (job.listed) {
    for (auto it = pool.jobs.begin(); it != pool.jobs.end(); ++it) {
      if (*it == &job) {
        pool.jobs.erase(it);
        break;
      }
    }
    pool.wanted -= job.helpers_wanted;
    job.helpers_wanted = 0;
    job.listed = false;
  }
  if (job.helpers_in == 0) return;
  lock.unlock();
  const auto done = [&job] { return job.helpers_in.load(std::memory_order_acquire) == 0; };
  if (SpinUntil(kCallerSpin, done)) return;
  lock.lock();
  pool.released.wait(lock, [&job] { return job.helpers_in == 0; });
}

}  // namespace korvex::detail
