// Timeline: when each phase of a parse ran on which thread, for the benchmarks' view of
// serial parts and idle threads. Off unless a recorder is installed; then each phase
// costs a clock read at either end and one locked append, a handful per parse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvex::detail {

struct TimelineEvent {
  const char* phase;      // a string literal
  std::uint32_t thread;   // small number of the thread, in order of its first event
  double start, end;      // seconds since the recorder's origin
};

class TimelineRecorder {
 public:
  TimelineRecorder() : origin_(std::chrono::steady_clock::now()) {}

  void Record(const char* phase, std::chrono::steady_clock::time_point start,
              std::chrono::steady_clock::time_point end);
  // The events so far, ordered by start.
  std::vector<TimelineEvent> Events() const;
  std::chrono::steady_clock::time_point origin() const { return origin_; }

 private:
  std::chrono::steady_clock::time_point origin_;
  mutable std::mutex mutex_;
  std::vector<TimelineEvent> events_;
};

// The recorder in effect for the whole process, or null (the default). The caller keeps
// it alive until it is uninstalled and every parse that saw it has returned.
void InstallTimeline(TimelineRecorder* recorder) noexcept;
TimelineRecorder* ActiveTimeline() noexcept;

// Records [construction, destruction) as phase when a recorder was installed at
// construction.
class TimelinePhase {
 public:
  explicit TimelinePhase(const char* phase) noexcept
      : phase_(phase), recorder_(ActiveTimeline()) {
    if (recorder_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~TimelinePhase() { End(); }
  // Records the phase now instead of at destruction; later calls do nothing.
  void End() noexcept;
  TimelinePhase(const TimelinePhase&) = delete;
  TimelinePhase& operator=(const TimelinePhase&) = delete;

 private:
  const char* phase_;
  TimelineRecorder* recorder_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace korvex::detail
