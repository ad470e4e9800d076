// The interrupt check runs on the waiting thread with the interpreter lock released; it
// takes the lock only on the main thread, the one whose signal handlers run, and only for
// the moment PyErr_CheckSignals needs.
#include "interrupts.h"

#include <Python.h>
#include <pythread.h>

#include <atomic>

#include "module_support.h"

namespace nb = nanobind;

namespace meshload {
namespace {

std::atomic<unsigned long> g_main_thread{0};

bool SignalHandlerRaised() noexcept {
  if (PyThread_get_thread_ident() != g_main_thread.load(std::memory_order_relaxed) ||
      !Py_IsInitialized()) {
    return false;
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

}  // namespace

void RegisterInterrupts(nb::module_&) {
  const nb::object main_thread = nb::module_::import_("threading").attr("main_thread")();
  g_main_thread.store(nb::cast<unsigned long>(main_thread.attr("ident")),
                      std::memory_order_relaxed);
  korvex::detail::SetInterruptCheck(SignalHandlerRaised);
  nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
    try {
      std::rethrow_exception(failure);
    } catch (const PendingInterrupt&) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
}

}  // namespace meshload
