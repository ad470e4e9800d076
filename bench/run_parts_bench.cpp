// Latency of RunParts on the process's helper threads, and of whole loads that use them:
// calls run back to back and after pauses in which the helpers go idle.
//
//   korvex_run_parts_bench [--parts N] [--part-us U] [--calls C] [--pauses 0,0.02,1,5,20]
//   korvex_run_parts_bench --file FILE [--calls C] [--pauses 0,20] [--threads N] [--busy]
//                          [--only parse|scene] [--timeline]
//
// Parts keep a thread busy for a fixed time; ideal is one part's time when every part
// finds a thread at once. Prints the median, 10th and 90th percentile of the call times in
// us, when the caller began its own part (what the offer cost it) and the median of the
// latest part's start (how late the last helper woke up).
// With --file, each pause is followed by a ParseFile and a LoadSceneFile of FILE (what
// meshload.load runs), in turns (--only: one of them; each entry point's results then reuse
// the memory of the one before, as in a loop of loads); --busy keeps the calling thread busy during the pause, as
// a Python program's own work (a garbage collection) does, instead of sleeping. --timeline
// adds one LoadSceneFile after the longest pause with its phases per thread.
// The pauses (milliseconds, fractions allowed) take turns call by call, so that the
// machine's load changes each row alike.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "base/timeline.h"
#include "timeline_rows.h"
#include "korvex/korvex.h"
#include "korvex/scene.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration time) {
  return std::chrono::duration<double, std::micro>(time).count();
}

void Busy(Clock::duration time) {
  const Clock::time_point end = Clock::now() + time;
  while (Clock::now() < end) {
  }
}

void Pause(double ms, bool busy) {
  if (ms <= 0) return;
  const auto time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(ms));
  busy ? Busy(time) : std::this_thread::sleep_for(time);
}

std::vector<double> ParseList(const char* text) {
  std::vector<double> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    values.push_back(std::strtod(p, &end));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return values;
}

double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  return values[at];
}

struct Options {
  std::uint64_t parts = 4;
  int part_us = 1000;
  int calls = 200;
  std::vector<double> pauses = {0, 1, 5, 20};
  const char* file = nullptr;
  std::uint64_t threads = 0;
  bool busy = false;
  bool timeline = false;
  bool parse = true, scene = true;  // the entry points timed
};

int RunPartsRows(const Options& options) {
  const std::uint64_t parts = options.parts;
  const std::chrono::microseconds part_time(options.part_us);
  Clock::time_point call_start;
  std::vector<std::atomic<std::int64_t>> part_start(parts);
  const auto run = [&](std::uint64_t p) {
    part_start[p].store((Clock::now() - call_start).count(), std::memory_order_relaxed);
    Busy(part_time);
  };
  // Starts the helpers, so that no row pays for thread start-up.
  for (int i = 0; i < 10; ++i) korvex::detail::RunParts(parts, run);

  const std::size_t rows = options.pauses.size();
  std::vector<std::vector<double>> times(rows), own_starts(rows), last_starts(rows);
  for (int call = 0; call < options.calls; ++call) {
    for (std::size_t row = 0; row < rows; ++row) {
      Pause(options.pauses[row], options.busy);
      call_start = Clock::now();
      korvex::detail::RunParts(parts, run);
      times[row].push_back(Micros(Clock::now() - call_start));
      std::int64_t last = 0;
      for (const auto& start : part_start) last = std::max(last, start.load());
      own_starts[row].push_back(Micros(Clock::duration(part_start[0].load())));
      last_starts[row].push_back(Micros(Clock::duration(last)));
    }
  }

  std::printf("%llu parts of %d us, %d calls, %llu hardware threads\n",
              static_cast<unsigned long long>(parts), options.part_us, options.calls,
              static_cast<unsigned long long>(korvex::detail::HardwareThreads()));
  std::printf("%-10s %10s %10s %10s %14s %14s\n", "pause ms", "median us", "p10 us", "p90 us",
              "own start us", "last start us");
  for (std::size_t row = 0; row < rows; ++row) {
    std::printf("%-10g %10.1f %10.1f %10.1f %14.1f %14.1f\n", options.pauses[row],
                Percentile(times[row], 0.5), Percentile(times[row], 0.1),
                Percentile(times[row], 0.9), Percentile(own_starts[row], 0.5),
                Percentile(last_starts[row], 0.5));
  }
  return 0;
}

// Microseconds of one ParseFile or LoadSceneFile (its result freed after the clock stops),
// negative when it fails.
double TimeOne(bool scene, const Options& options) {
  bool failed = false;
  double us = 0;
  if (scene) {
    korvex::SceneOptions scene_options;
    scene_options.max_threads = options.threads;
    const Clock::time_point start = Clock::now();
    const korvex::Scene result = korvex::LoadSceneFile(options.file, scene_options);
    us = Micros(Clock::now() - start);
    failed = static_cast<bool>(result.error.code);
  } else {
    korvex::ParseOptions parse_options;
    parse_options.max_threads = options.threads;
    const Clock::time_point start = Clock::now();
    const korvex::ParseResult result =
        korvex::ParseFile(options.file, korvex::MaterialLibrary{}, parse_options);
    us = Micros(Clock::now() - start);
    failed = static_cast<bool>(result.error.code);
  }
  if (failed) std::fprintf(stderr, "%s cannot be loaded\n", options.file);
  return failed ? -1 : us;
}

// One LoadSceneFile after a pause, with each phase drawn on the row of its thread.
void PrintTimeline(const Options& options, double pause) {
  static auto* recorder = new korvex::detail::TimelineRecorder();  // outlives late events
  korvex::detail::InstallTimeline(recorder);
  Pause(pause, options.busy);
  const double origin = std::chrono::duration<double>(Clock::now() - recorder->origin()).count();
  (void)TimeOne(true, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  korvex::detail::InstallTimeline(nullptr);
  const korvex::bench::TimelineView view = korvex::bench::ViewFrom(recorder->Events(), origin, 0);
  const double wall = view.wall;
  std::printf("timeline of a LoadSceneFile after %g ms: last phase ended at %.0f us; one "
              "column = %.0f us, each phase drawn by its first letter\n",
              pause, wall * 1e6, wall * 1e6 / 100);
  for (const auto& row :
       korvex::bench::ThreadRows(view, 100, [](const auto& event) { return event.phase[0]; })) {
    std::printf("  %7.0f us |%s|\n", row.first * 1e6, row.cells.c_str());
  }
}

int LoadRows(const Options& options) {
  for (int i = 0; i < 3; ++i) {  // the page cache, kept memory and the helpers
    if ((options.parse && TimeOne(false, options) < 0) ||
        (options.scene && TimeOne(true, options) < 0)) {
      return 1;
    }
  }
  const std::size_t rows = options.pauses.size();
  std::vector<std::vector<double>> parse(rows), scene(rows);
  for (int call = 0; call < options.calls; ++call) {
    for (std::size_t row = 0; row < rows; ++row) {
      if (options.parse) {
        Pause(options.pauses[row], options.busy);
        parse[row].push_back(TimeOne(false, options));
      }
      if (options.scene) {
        Pause(options.pauses[row], options.busy);
        scene[row].push_back(TimeOne(true, options));
      }
    }
  }
  std::printf("%s, %s threads of %llu, %d calls, pauses %s\n", options.file,
              options.threads == 0 ? "all" : std::to_string(options.threads).c_str(),
              static_cast<unsigned long long>(korvex::detail::HardwareThreads()), options.calls,
              options.busy ? "busy" : "asleep");
  std::printf("%-10s %10s %10s %10s %10s %10s %10s\n", "pause ms", "ParseFile", "p10", "p90",
              "LoadScene", "p10", "p90");
  const auto print = [](const std::vector<double>& times) {
    if (times.empty()) {
      std::printf(" %10s %10s %10s", "-", "-", "-");
    } else {
      std::printf(" %10.0f %10.0f %10.0f", Percentile(times, 0.5), Percentile(times, 0.1),
                  Percentile(times, 0.9));
    }
  };
  for (std::size_t row = 0; row < rows; ++row) {
    std::printf("%-10g", options.pauses[row]);
    print(parse[row]);
    print(scene[row]);
    std::printf("\n");
  }
  if (options.timeline) {
    PrintTimeline(options, *std::max_element(options.pauses.begin(), options.pauses.end()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--busy") {
      options.busy = true;
    } else if (flag == "--timeline") {
      options.timeline = true;
    } else if (flag == "--parts" && has_value) {
      options.parts = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--part-us" && has_value) {
      options.part_us = std::atoi(argv[++i]);
    } else if (flag == "--calls" && has_value) {
      options.calls = std::atoi(argv[++i]);
    } else if (flag == "--pauses" && has_value) {
      options.pauses = ParseList(argv[++i]);
    } else if (flag == "--file" && has_value) {
      options.file = argv[++i];
    } else if (flag == "--only" && has_value) {
      const std::string only = argv[++i];
      options.parse = only == "parse";
      options.scene = only == "scene";
      if (!options.parse && !options.scene) {
        std::fprintf(stderr, "--only takes parse or scene\n");
        return 2;
      }
    } else if (flag == "--threads" && has_value) {
      options.threads = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (options.parts == 0 || options.calls <= 0 || options.pauses.empty()) return 2;
  return options.file != nullptr ? LoadRows(options) : RunPartsRows(options);
}
