// Ctrl-C during a load: a blocking wait of the library (a FIFO without data, a load_many
// waiting for its next file) asks the interpreter every 100 ms for pending signals; a
// handler that raised (KeyboardInterrupt, or the exception of any Python signal handler)
// ends the load, and that exception is what the call raises.
#pragma once

#include <exception>
#include <system_error>

#include <nanobind/nanobind.h>

namespace meshload {

// Thrown where a load ended because a signal handler raised; its exception is already set
// in the interpreter, and the translator registered below leaves it there.
struct PendingInterrupt : std::exception {
  const char* what() const noexcept override { return "interrupted by a signal"; }
};

// Throws PendingInterrupt for a load that stopped because of the interrupt check.
inline void ThrowIfInterrupted(const std::error_code& code) {
  if (code == std::errc::interrupted) throw PendingInterrupt();
}

// Installs the interrupt check and the translator of PendingInterrupt.
void RegisterInterrupts(nanobind::module_& m);

}  // namespace meshload
