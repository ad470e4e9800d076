// Timeline recording; see timeline.h.
#include "base/timeline.h"

#include <algorithm>

namespace korvex::detail {
namespace {

// Phases pick up the installed recorder when they begin and append their interval to it when they
// end; the pointer is not owned here.
std::atomic<TimelineRecorder*> active_timeline{nullptr};
std::atomic<std::uint32_t> next_thread_number{0};

// Drawn on a thread's first call and kept for its lifetime, so numbers do not restart with a new
// recorder.
std::uint32_t ThreadNumber() {
  thread_local const std::uint32_t number = next_thread_number.fetch_add(1);
  return number;
}

}  // namespace

void TimelineRecorder::Record(const char* phase, std::chrono::steady_clock::time_point start,
                              std::chrono::steady_clock::time_point end) {
  const TimelineEvent event{phase, ThreadNumber(),
                            std::chrono::duration<double>(start - origin_).count(),
                            std::chrono::duration<double>(end - origin_).count()};
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

std::vector<TimelineEvent> TimelineRecorder::Events() const {
  std::vector<TimelineEvent> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
  }
  // Events are appended as phases end, so an enclosing phase follows those inside it until sorted;
  // equal starts keep their append order.
  std::stable_sort(events.begin(), events.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) { return a.start < b.start; });
  return events;
}

void InstallTimeline(TimelineRecorder* recorder) noexcept {
  // Pairs with the acquire load in ActiveTimeline: a thread that sees the pointer also sees the
  // recorder constructed.
  active_timeline.store(recorder, std::memory_order_release);
}

TimelineRecorder* ActiveTimeline() noexcept {
  return active_timeline.load(std::memory_order_acquire);
}

void TimelinePhase::End() noexcept {
  if (recorder_ == nullptr) return;
  // Appending may allocate and throw, which would terminate the process if it left this noexcept
  // function.
  try {
    recorder_->Record(phase_, start_, std::chrono::steady_clock::now());
  } catch (...) {
    // A lost event only thins the benchmark's picture.
  }
  recorder_ = nullptr;
}

}  // namespace korvex::detail
