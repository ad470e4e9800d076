// A recorded timeline drawn as one row of columns per thread, for the benchmarks' --timeline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/timeline.h"

namespace korvex::bench {

// Events with their times taken from `origin` (seconds on the recorder's clock); those
// that began before it are left out. threads in the order they first appear; wall is the
// last end, at least `wall_at_least`.
struct TimelineView {
  std::vector<detail::TimelineEvent> events;
  std::vector<std::uint32_t> threads;
  double wall = 0;
};

inline TimelineView ViewFrom(std::vector<detail::TimelineEvent> events, double origin,
                             double wall_at_least) {
  TimelineView view;
  view.wall = wall_at_least;
  for (auto& event : events) {
    event.start -= origin;
    event.end -= origin;
    if (event.start < -1e-9) continue;
    view.wall = std::max(view.wall, event.end);
    if (std::find(view.threads.begin(), view.threads.end(), event.thread) ==
        view.threads.end()) {
      view.threads.push_back(event.thread);
    }
    view.events.push_back(event);
  }
  return view;
}

// A thread's row: width columns over the wall time, each event drawn by mark(event), '.'
// where the thread was idle; and the start of its first event.
struct ThreadRow {
  std::string cells;
  double first = 0;
};

template <class Mark>
std::vector<ThreadRow> ThreadRows(const TimelineView& view, int width, Mark&& mark) {
  std::vector<ThreadRow> rows;
  for (const std::uint32_t thread : view.threads) {
    ThreadRow row{std::string(static_cast<std::size_t>(width), '.'), view.wall};
    for (const auto& event : view.events) {
      if (event.thread != thread) continue;
      row.first = std::min(row.first, event.start);
      const int from = std::max(0, static_cast<int>(event.start / view.wall * width));
      const int to = std::min(width - 1, static_cast<int>(event.end / view.wall * width));
      for (int c = from; c <= to; ++c) row.cells[static_cast<std::size_t>(c)] = mark(event);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvex::bench
