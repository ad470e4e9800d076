// korvex_scene_bench: LoadSceneFile (the parse and the packing behind meshload.load) beside
// ParseFile on the same file and threads, run in turns so that both see the same load of
// the machine; medians and their ratio. With --timeline, one more load with its phases per
// thread (the parse's, the packing's and the background release), so that serial parts
// and idle threads show, and the resident memory sampled meanwhile: its peak and when.
//
//   korvex_scene_bench FILE... [--reps N] [--threads N] [--triangulate] [--timeline]
//                      [--full-parse]
//   (--reps 0: the first file's first load alone, then the process's peak resident memory;
//   --full-parse: ParseFile with the scene's grammar, so that the ratio leaves out what the
//   grammars' parses differ by)
//
// Exit status: 0 on success, 1 when a file cannot be loaded, 2 for a usage error.
#include <sys/resource.h>
#include <unistd.h>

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

#include "base/timeline.h"
#include "cpu_usage.h"
#include "timeline_rows.h"
#include "korvex/korvex.h"
#include "korvex/scene.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvex::bench::CpuUsage;
using korvex::bench::UsageNow;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per run: CPU milliseconds, the kernel's share and the page faults.
void PrintUsage(const char* name, const CpuUsage& total, int runs) {
  const double cpu = total.user + total.kernel;
  std::printf("  %-14s cpu %.1f ms per run (kernel %.0f%%), %.1fK page faults per run\n", name,
              cpu * 1e3 / runs, cpu > 0 ? 100 * total.kernel / cpu : 0.0,
              static_cast<double>(total.faults) / runs / 1e3);
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// Seconds of one ParseFile, or a negative value when it fails.
double TimeParse(const char* path, std::uint64_t threads, korvex::Grammar grammar) {
  korvex::ParseOptions options;
  options.max_threads = threads;
  options.grammar = grammar;
  const auto start = Clock::now();
  korvex::ParseResult result = korvex::ParseFile(path, korvex::MaterialLibrary{}, options);
  const double seconds = Seconds(start);
  if (result.error.code) {
    std::fprintf(stderr, "%s: %s\n", path, result.error.code.message().c_str());
    return -1;
  }
  return seconds;
}

double TimeLoad(const char* path, const korvex::SceneOptions& options) {
  const auto start = Clock::now();
  korvex::Scene scene = korvex::LoadSceneFile(path, options);
  const double seconds = Seconds(start);
  if (scene.error.code) {
    std::fprintf(stderr, "%s: %s\n", path, scene.error.code.message().c_str());
    return -1;
  }
  return seconds;
}

// Resident bytes of this process (/proc/self/statm), 0 when it cannot be read.
std::uint64_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Samples the resident memory on a thread of its own until stopped: its peak and when.
class ResidentSampler {
 public:
  explicit ResidentSampler(Clock::time_point origin)
      : origin_(origin), thread_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
            const std::uint64_t bytes = ResidentBytes();
            if (bytes > peak_) {
              peak_ = bytes;
              at_ = Seconds(origin_);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~ResidentSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t peak() const { return peak_; }
  double at() const { return at_; }

 private:
  Clock::time_point origin_;
  std::atomic<bool> stop_{false};
  std::uint64_t peak_ = 0;
  double at_ = 0;
  std::thread thread_;
};

// One load with the recorder installed: its phases per thread and a row per thread.
void PrintTimeline(const char* path, const korvex::SceneOptions& options) {
  // Never destroyed: a background release may still record after the load returned.
  static auto* recorder = new korvex::detail::TimelineRecorder();
  korvex::detail::InstallTimeline(recorder);
  const double before = std::chrono::duration<double>(Clock::now() - recorder->origin()).count();
  const auto origin = Clock::now();
  double loaded = 0;
  const std::uint64_t before_rss = ResidentBytes();
  ResidentSampler sampler(origin);
  {
    korvex::Scene scene = korvex::LoadSceneFile(path, options);
    loaded = Seconds(origin);
  }
  const double destroyed = Seconds(origin);
  sampler.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a release finish
  korvex::detail::InstallTimeline(nullptr);

  const korvex::bench::TimelineView view =
      korvex::bench::ViewFrom(recorder->Events(), before, destroyed);
  const auto& events = view.events;
  const double wall = view.wall;
  std::printf("  timeline of one load: returned at %.2f ms, scene freed at %.2f ms; resident "
              "%.1f MiB before, peak %.1f MiB at %.2f ms\n",
              loaded * 1e3, destroyed * 1e3, static_cast<double>(before_rss) / 1048576.0,
              static_cast<double>(sampler.peak()) / 1048576.0,
              sampler.at() * 1e3);
  // Per phase: how many runs, from its first start to its last end, thread time.
  struct Span {
    const char* phase;
    int runs;
    double first, last, busy;
  };
  std::vector<Span> spans;
  for (const auto& event : events) {
    auto at = std::find_if(spans.begin(), spans.end(), [&](const Span& span) {
      return std::strcmp(span.phase, event.phase) == 0;
    });
    if (at == spans.end()) {
      spans.push_back({event.phase, 0, event.start, event.end, 0});
      at = spans.end() - 1;
    }
    at->runs += 1;
    at->first = std::min(at->first, event.start);
    at->last = std::max(at->last, event.end);
    at->busy += event.end - event.start;
  }
  for (const Span& span : spans) {
    std::printf("    %-20s %4d runs  %9.2f .. %9.2f ms  (%7.2f ms wall, %8.2f ms on threads)\n",
                span.phase, span.runs, span.first * 1e3, span.last * 1e3,
                (span.last - span.first) * 1e3, span.busy * 1e3);
  }
  constexpr int kWidth = 100;
  std::printf("    one column = %.2f ms; each phase drawn by its first letter, . idle\n",
              wall * 1e3 / kWidth);
  const auto rows =
      korvex::bench::ThreadRows(view, kWidth, [](const auto& event) { return event.phase[0]; });
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::printf("    %2zu |%s|\n", k, rows[k].cells.c_str());
  }
}

int PrintUsageError() {
  std::fprintf(stderr, "usage: korvex_scene_bench FILE... [--reps N] [--threads N] "
                       "[--triangulate] [--timeline] [--full-parse]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  int reps = 9;
  std::uint64_t threads = 0;
  bool timeline = false;
  korvex::Grammar parse_grammar = korvex::Grammar::Specified;
  korvex::SceneOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--triangulate") == 0) {
      options.triangulate = true;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      timeline = true;
    } else if (std::strcmp(argv[i], "--full-parse") == 0) {
      parse_grammar = korvex::Grammar::Full;
    } else if (argv[i][0] == '-') {
      return PrintUsageError();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty() || reps < 0) return PrintUsageError();
  options.max_threads = threads;
  if (reps == 0) {
    // A fresh process: the first load alone, then the process's peak.
    if (timeline) PrintTimeline(files.front(), options);
    else if (TimeLoad(files.front(), options) < 0) return 1;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
  }
  for (const char* path : files) {
    // One of each first: the page cache and the library's kept buffers are warm.
    if (TimeParse(path, threads, parse_grammar) < 0 || TimeLoad(path, options) < 0) return 1;
    std::vector<double> parse, load;
    CpuUsage parse_usage, load_usage;
    for (int r = 0; r < reps; ++r) {
      const CpuUsage start = UsageNow();
      parse.push_back(TimeParse(path, threads, parse_grammar));
      const CpuUsage middle = UsageNow();
      load.push_back(TimeLoad(path, options));
      parse_usage += middle - start;
      load_usage += UsageNow() - middle;
    }
    const double p = Median(parse), l = Median(load);
    std::printf("%s, %s threads, median of %d in turns: ParseFile%s %.2f ms, LoadSceneFile "
                "%.2f ms (%.3fx)\n",
                path, threads == 0 ? "all" : std::to_string(threads).c_str(), reps,
                parse_grammar == korvex::Grammar::Full ? " (full grammar)" : "", p * 1e3,
                l * 1e3, l / p);
    PrintUsage("ParseFile", parse_usage, reps);
    PrintUsage("LoadSceneFile", load_usage, reps);
    if (timeline) PrintTimeline(path, options);
  }
  return 0;
}
