// Cancellation of blocking waits: an input that is not a regular file (a FIFO, a pipe) can
// keep a read waiting for ever, so such waits wake every kPollInterval and ask whether the
// load is still wanted. Two sources say no: a process-wide interrupt check that an
// embedding runtime installs (the Python module: a pending KeyboardInterrupt), and the
// cancellation of the batch whose item the calling thread runs.
#pragma once

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace korvex::detail {

// How long a blocking wait sleeps between two checks.
inline constexpr int kPollIntervalMs = 100;

// True when the calling thread's caller wants the load to stop. Runs on the waiting
// thread, possibly several times a second: it must be quick and must not throw.
using InterruptCheck = bool (*)() noexcept;

inline std::atomic<InterruptCheck>& InterruptCheckSlot() noexcept {
  static std::atomic<InterruptCheck> check{nullptr};
  return check;
}

// Installs the process-wide check (nullptr removes it).
inline void SetInterruptCheck(InterruptCheck check) noexcept {
  InterruptCheckSlot().store(check, std::memory_order_release);
}

// The cancellation flag of the batch item the calling thread runs, or null.
inline const std::atomic<bool>*& CurrentCancelFlag() noexcept {
  thread_local const std::atomic<bool>* flag = nullptr;
  return flag;
}

// Makes flag the calling thread's cancellation flag for its lifetime.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag) noexcept : saved_(CurrentCancelFlag()) {
    CurrentCancelFlag() = flag;
  }
  ~CancelScope() { CurrentCancelFlag() = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
};

// Why the calling thread's wait should end: EINTR for the interrupt check, ECANCELED for
// the batch; 0 to go on waiting.
inline std::error_code StopRequested() noexcept {
  const std::atomic<bool>* flag = CurrentCancelFlag();
  if (flag != nullptr && flag->load(std::memory_order_acquire)) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  if (InterruptCheck check = InterruptCheckSlot().load(std::memory_order_acquire)) {
    if (check()) return std::make_error_code(std::errc::interrupted);
  }
  return {};
}

// Waits until fd is readable (or at its end, or failed: the read that follows tells), and
// returns 0, or the reason to stop (StopRequested) when the caller gave up first.
inline std::error_code WaitReadable(int fd) noexcept {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kPollIntervalMs);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return {};  // the read reports the descriptor's fault
    if (std::error_code stop = StopRequested()) return stop;
  }
}

}  // namespace korvex::detail
