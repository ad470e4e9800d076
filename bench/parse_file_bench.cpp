// korvex_parse_bench: throughput of ParseFile on whole files, with one thread and with all
// hardware threads, next to two floors that read the file from the page cache and count
// its line feeds: read() + memchr on one thread, and the least any parser must do on the
// same threads (each thread preads its own part in 1 MiB blocks into one reused buffer
// and counts with a loop the compiler vectorises). Each thread count's row is followed by
// the CPU time per parse, its kernel share and its page faults (getrusage over the timed
// parses), and, after a 1-thread row, the speed-up that CPU time allows.
//
//   korvex_parse_bench FILE... [--reps N] [--threads N,...] [--ignore-materials]
//                      [--timeline]   (then one more parse, its phases per thread and
//                                      where its threads were idle)
//                      [--parse-only] (no floors: for profiling the parse)
//                      [--mmap-floor] (beside the pread floor, the same through mmap)
//                      [--full-grammar] (the parses under Grammar::Full)
//   korvex_parse_bench FILE --floor-only [--threads N]
//                                     (one floor run each, prints "time: <s> s")
//   korvex_parse_bench --many-floor LIST [--threads N] [--reps N]
//                                     the pread floor over the files named in LIST (one
//                                     per line), taken by N threads one file at a time
//
// The first floor run warms the page cache; each thread count gets one warm-up parse.
// Exit status: 0 on success, 1 when a file cannot be read or parsed, 2 for a usage error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/timeline.h"
#include "cpu_usage.h"
#include "timeline_rows.h"
#include "korvex/korvex.h"
#include "pipeline/driver.h"
#ifdef KORVEX_BENCH_PARSED_MESH
#include "parsed_mesh.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using korvex::bench::CpuUsage;
using korvex::bench::UsageNow;

constexpr std::size_t kReadSize = 1 << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: korvex_parse_bench FILE... [--reps N] [--threads N,...] "
               "[--ignore-materials] [--timeline] [--parse-only] [--mmap-floor] [--full-grammar] "
               "[--floor-only]\n");
  return 2;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Floor {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t line_feeds = 0;
};

// Reads the file with read() into one reused buffer and counts line feeds with memchr:
// the least work any parser of the file must do. Returns false if the file cannot be read.
bool ReadAndCountLines(const char* path, Floor& floor) {
  static const std::unique_ptr<char[]> buffer(new char[kReadSize]);
  const auto start = Clock::now();
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  std::uint64_t bytes = 0, line_feeds = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kReadSize);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes += static_cast<std::uint64_t>(n);
    const char* p = buffer.get();
    const char* const end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      ++line_feeds;
      ++p;
    }
  }
  ::close(fd);
  floor.seconds = Seconds(start);
  floor.bytes = bytes;
  floor.line_feeds = line_feeds;
  return true;
}

// Line feeds in [p, p + n): a byte loop without early exit, which the compiler vectorises.
std::uint64_t CountLineFeeds(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += p[i] == '\n';
  return count;
}

// One reused 1 MiB buffer per thread, faulted in before any timing.
char* FloorBuffer(std::size_t thread) {
  static std::vector<std::unique_ptr<char[]>> buffers;
  while (buffers.size() <= thread) {
    buffers.emplace_back(new char[kReadSize]);
    std::memset(buffers.back().get(), 0, kReadSize);
  }
  return buffers[thread].get();
}

// Runs run(t) for every t below threads: t = 0 on the calling thread, the others on threads
// started here, inside the timing, as a parse starts its workers.
template <class Run>
void RunOnThreads(std::uint64_t threads, Run&& run) {
  std::vector<std::thread> workers;
  for (std::uint64_t t = 1; t < threads; ++t) workers.emplace_back(run, t);
  run(0);
  for (std::thread& worker : workers) worker.join();
}

// A floor over one file cut into threads parts of whole 1 MiB blocks (as even as blocks
// allow): count_part(t, fd, first, end, count) counts the line feeds of bytes [first, end)
// on thread t and returns false on a failed read. An empty file fails unless empty_ok.
template <class CountPart>
bool CountFileParts(const char* path, std::uint64_t threads, bool empty_ok, Floor& floor,
                    CountPart&& count_part) {
  const auto start = Clock::now();
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || (status.st_size == 0 && !empty_ok)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t blocks = (size + kReadSize - 1) / kReadSize;
  std::vector<std::uint64_t> counts(threads, 0);
  std::vector<int> failed(threads, 0);
  RunOnThreads(threads, [&](std::uint64_t t) {
    const std::uint64_t first = blocks * t / threads * kReadSize;
    const std::uint64_t end = std::min(size, blocks * (t + 1) / threads * kReadSize);
    if (end > first && !count_part(t, fd, first, end, counts[t])) failed[t] = 1;
  });
  ::close(fd);
  floor.seconds = Seconds(start);
  floor.bytes = size;
  floor.line_feeds = 0;
  for (std::uint64_t t = 0; t < threads; ++t) {
    if (failed[t]) return false;
    floor.line_feeds += counts[t];
  }
  return true;
}

// The pread floor on threads threads: thread t preads its part in 1 MiB blocks into its
// own reused buffer and counts them.
bool PreadAndCountLines(const char* path, std::uint64_t threads, Floor& floor) {
  for (std::uint64_t t = 0; t < threads; ++t) FloorBuffer(t);
  return CountFileParts(path, threads, /*empty_ok=*/true, floor,
                        [](std::uint64_t t, int fd, std::uint64_t first, std::uint64_t end,
                           std::uint64_t& count) {
                          char* const buffer = FloorBuffer(t);
                          for (std::uint64_t at = first; at < end; at += kReadSize) {
                            const ssize_t n =
                                ::pread(fd, buffer, kReadSize, static_cast<off_t>(at));
                            if (n < 0) return false;
                            count += CountLineFeeds(buffer, static_cast<std::size_t>(n));
                          }
                          return true;
                        });
}

// The same floor without the copy of pread: each thread maps its part of the file
// (populated, read once in order) and counts the mapped bytes. Shows what reading straight
// from the page cache could gain over the copy.
bool MapAndCountLines(const char* path, std::uint64_t threads, Floor& floor) {
  return CountFileParts(path, threads, /*empty_ok=*/false, floor,
                        [](std::uint64_t, int fd, std::uint64_t first, std::uint64_t end,
                           std::uint64_t& count) {
                          void* map = ::mmap(nullptr, end - first, PROT_READ,
                                             MAP_PRIVATE | MAP_POPULATE, fd,
                                             static_cast<off_t>(first));
                          if (map == MAP_FAILED) return false;
                          (void)::madvise(map, end - first, MADV_SEQUENTIAL);
                          count = CountLineFeeds(static_cast<const char*>(map), end - first);
                          ::munmap(map, end - first);
                          return true;
                        });
}

// The many-files floor: threads take whole files in list order; each preads its file in
// 1 MiB blocks into its own reused buffer and counts line feeds.
bool PreadFilesAndCountLines(const std::vector<std::string>& paths, std::uint64_t threads,
                             Floor& floor) {
  for (std::uint64_t t = 0; t < threads; ++t) FloorBuffer(t);
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0}, line_feeds{0};
  std::atomic<bool> failed{false};
  auto run = [&](std::uint64_t t) {
    char* const buffer = FloorBuffer(t);
    std::uint64_t my_bytes = 0, my_lines = 0;
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed = true;
        return;
      }
      for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, kReadSize, offset);
        if (n < 0) failed = true;
        if (n <= 0) break;
        my_lines += CountLineFeeds(buffer, static_cast<std::size_t>(n));
        my_bytes += static_cast<std::uint64_t>(n);
        offset += n;
      }
      ::close(fd);
    }
    bytes += my_bytes;
    line_feeds += my_lines;
  };
  RunOnThreads(threads, run);
  floor.seconds = Seconds(start);
  floor.bytes = bytes;
  floor.line_feeds = line_feeds;
  return !failed;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats Summarise(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
  return {median, times.front(), times.back()};
}

double MBps(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

std::uint64_t FaceCount(const korvex::ParseResult& result) {
  std::uint64_t faces = 0;
  for (const korvex::Shape& shape : result.shapes) faces += shape.mesh.num_face_vertices.size;
  return faces;
}

// The options of every timed parse (--full-grammar sets Grammar::Full).
korvex::ParseOptions g_parse_options;

// Times one ParseFileWithThreads call; the result is destroyed outside the timed region.
// Returns a negative time and prints the error when the parse fails.
double TimeParse(const char* path, const korvex::MaterialLibrary& materials,
                 std::uint64_t threads, bool print_counts) {
  const auto start = Clock::now();
  korvex::ParseResult result = korvex::detail::ParseFileWithThreads(path, materials, threads,
                                                                     g_parse_options);
  const double seconds = Seconds(start);
  if (result.error.code) {
    std::fprintf(stderr, "%s: %s (line %llu: %s)\n", path, result.error.code.message().c_str(),
                 static_cast<unsigned long long>(result.error.line_num),
                 result.error.line.c_str());
    return -1.0;
  }
  if (print_counts) {
    std::printf("  counts: %llu positions, %llu texcoords, %llu normals, %llu faces, "
                "%zu shapes, %zu materials\n",
                static_cast<unsigned long long>(result.attributes.positions.size / 3),
                static_cast<unsigned long long>(result.attributes.texcoords.size / 2),
                static_cast<unsigned long long>(result.attributes.normals.size / 3),
                static_cast<unsigned long long>(FaceCount(result)), result.shapes.size(),
                result.materials.size());
  }
  return seconds;
}

// Where the threads of the parse phase (first range start to last range end) were idle:
// before their first range (a helper that woke late), between ranges, and after their last
// one (the tail); then the serial merge plan and the span of the copy tasks.
void PrintParsePhase(const std::vector<korvex::detail::TimelineEvent>& events,
                     const std::vector<std::uint32_t>& thread_ids) {
  struct Span {
    double first = 1e30, last = -1e30, busy = 0;
  };
  std::vector<Span> spans(thread_ids.size());
  double begin = 1e30, end = -1e30, copy_begin = 1e30, copy_end = -1e30, plan = 0;
  for (const auto& event : events) {
    if (event.start < -1e-9) continue;
    if (std::strcmp(event.phase, "read+parse") == 0) {
      const auto at = std::find(thread_ids.begin(), thread_ids.end(), event.thread);
      Span& span = spans[static_cast<std::size_t>(at - thread_ids.begin())];
      span.first = std::min(span.first, event.start);
      span.last = std::max(span.last, event.end);
      span.busy += event.end - event.start;
      begin = std::min(begin, event.start);
      end = std::max(end, event.end);
    } else if (std::strcmp(event.phase, "copy tasks") == 0) {
      copy_begin = std::min(copy_begin, event.start);
      copy_end = std::max(copy_end, event.end);
    } else if (std::strcmp(event.phase, "merge plan") == 0) {
      plan += event.end - event.start;
    }
  }
  if (end <= begin) return;
  double before = 0, after = 0, between = 0, busy = 0;
  std::size_t workers = 0;
  for (const Span& span : spans) {
    if (span.busy == 0) continue;  // a thread of the later phases only
    ++workers;
    before += span.first - begin;
    after += end - span.last;
    between += (span.last - span.first) - span.busy;
    busy += span.busy;
  }
  const double room = static_cast<double>(workers) * (end - begin) / 100.0;
  std::printf("    parse phase %.2f .. %.2f ms on %zu threads: busy %.1f%%, idle before the "
              "first range %.1f%%, between ranges %.1f%%, after the last %.1f%%\n",
              begin * 1e3, end * 1e3, workers, busy / room, before / room, between / room,
              after / room);
  if (copy_end > copy_begin) {
    std::printf("    merge plan %.2f ms, copy tasks %.2f .. %.2f ms\n", plan * 1e3,
                copy_begin * 1e3, copy_end * 1e3);
  }
}

// One parse with the timeline recorder installed, then its conversion into the module's
// ParsedMesh: every phase with its thread, start and end, and one row per thread with the
// phases drawn over the wall time, so serial parts and idle threads show.
int PrintTimeline(const char* path, const korvex::MaterialLibrary& materials,
                  std::uint64_t threads) {
  // Never destroyed: a background release may still record after the parse returned.
  static auto* recorder = new korvex::detail::TimelineRecorder();
  korvex::detail::InstallTimeline(recorder);
  const auto origin = Clock::now();
  const double before = std::chrono::duration<double>(origin - recorder->origin()).count();
  double parse_end = 0, convert_end = 0;
  {
    korvex::ParseResult result = korvex::detail::ParseFileWithThreads(path, materials, threads);
    parse_end = Seconds(origin);
    if (result.error.code) {
      korvex::detail::InstallTimeline(nullptr);
      std::fprintf(stderr, "%s: %s\n", path, result.error.code.message().c_str());
      return 1;
    }
#ifdef KORVEX_BENCH_PARSED_MESH
    if (result.shapes.size() <= 1) {
      korvex::detail::TimelinePhase phase("module conversion");
      try {
        meshload::ParsedMesh mesh = meshload::MakeParsedMesh(std::move(result));
        phase.End();
      } catch (const std::exception& failure) {
        std::printf("  (no module conversion: %s)\n", failure.what());
      }
    }
#endif
    convert_end = Seconds(origin);
  }
  // Let a background release finish and record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  korvex::detail::InstallTimeline(nullptr);

  const korvex::bench::TimelineView view =
      korvex::bench::ViewFrom(recorder->Events(), before, convert_end);
  const auto& events = view.events;
  const auto& thread_ids = view.threads;
  const double wall = view.wall;
  std::printf("  timeline of one parse, %llu threads: ParseFile returned at %.2f ms, "
              "conversion done at %.2f ms\n",
              static_cast<unsigned long long>(threads), parse_end * 1e3, convert_end * 1e3);
  std::map<std::string, std::pair<double, int>> busy;  // phase -> (thread seconds, events)
  for (const auto& event : events) {
    const auto at = std::find(thread_ids.begin(), thread_ids.end(), event.thread);
    std::printf("    thread %2lld  %-20s %9.2f .. %9.2f ms  (%.2f ms)\n",
                static_cast<long long>(at - thread_ids.begin()), event.phase, event.start * 1e3,
                event.end * 1e3, (event.end - event.start) * 1e3);
    auto& entry = busy[event.phase];
    entry.first += event.end - event.start;
    entry.second += 1;
  }
  constexpr int kWidth = 100;
  std::printf("    one column = %.2f ms; r read+parse, p merge plan, c copy tasks, "
              "m module conversion, b background release, . idle\n",
              wall * 1e3 / kWidth);
  const auto rows = korvex::bench::ThreadRows(view, kWidth, [](const auto& event) {
    return event.phase[0] == 'r'   ? 'r'
           : event.phase[0] == 'c' ? 'c'
           : event.phase[0] == 'b' ? 'b'
           : event.phase[1] == 'o' ? 'm'
                                   : 'p';
  });
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::printf("    %2zu |%s|\n", k, rows[k].cells.c_str());
  }
  for (const auto& [phase, entry] : busy) {
    std::printf("    %-20s %3d on threads, %9.2f ms of thread time\n", phase.c_str(),
                entry.second, entry.first * 1e3);
  }
  PrintParsePhase(events, thread_ids);
  return 0;
}

bool ParseList(const char* text, std::vector<std::uint64_t>& out) {
  out.clear();
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p || value == 0 || (*end != ',' && *end != '\0')) return false;
    out.push_back(value);
    p = *end ? end + 1 : end;
  }
  return !out.empty();
}

int BenchFile(const char* path, int reps, const std::vector<std::uint64_t>& thread_counts,
              const korvex::MaterialLibrary& materials, bool timeline, bool parse_only,
              bool map_floor) {
  Floor floor;
  std::vector<double> floor_times;
  for (int i = 0; i <= (parse_only ? 0 : reps); ++i) {  // run 0 brings the file into the page cache
    if (!ReadAndCountLines(path, floor)) {
      std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
      return 1;
    }
    if (i > 0) floor_times.push_back(floor.seconds);
  }
  if (parse_only) floor_times.push_back(0.0);
  const Stats floor_stats = Summarise(floor_times);
  std::printf("%s: %llu bytes, %llu lines, median of %d runs\n", path,
              static_cast<unsigned long long>(floor.bytes),
              static_cast<unsigned long long>(floor.line_feeds), reps);
  std::printf("  %-24s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)\n", "floor read+memchr, 1 th",
              floor_stats.median, MBps(floor.bytes, floor_stats.median), floor_stats.min,
              floor_stats.max);

  // The pread floor on every thread count of the list (and 1), the reference of each parse.
  std::vector<std::uint64_t> floor_threads = thread_counts;
  floor_threads.push_back(1);
  std::sort(floor_threads.begin(), floor_threads.end());
  floor_threads.erase(std::unique(floor_threads.begin(), floor_threads.end()), floor_threads.end());
  std::map<std::uint64_t, double> pread_floor;
  if (parse_only) floor_threads.clear();
  for (const std::uint64_t threads : floor_threads) {
    std::vector<double> times;
    for (int i = 0; i <= reps; ++i) {
      Floor f;
      if (!PreadAndCountLines(path, threads, f) || f.line_feeds != floor.line_feeds) {
        std::fprintf(stderr, "%s: pread floor failed\n", path);
        return 1;
      }
      if (i > 0) times.push_back(f.seconds);
    }
    const Stats s = Summarise(times);
    pread_floor[threads] = s.median;
    char label[64];
    std::snprintf(label, sizeof label, "floor pread, %llu th",
                  static_cast<unsigned long long>(threads));
    std::printf("  %-24s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)\n", label, s.median,
                MBps(floor.bytes, s.median), s.min, s.max);
    if (!map_floor) continue;
    times.clear();
    for (int i = 0; i <= reps; ++i) {
      Floor f;
      if (!MapAndCountLines(path, threads, f) || f.line_feeds != floor.line_feeds) {
        std::fprintf(stderr, "%s: mmap floor failed\n", path);
        return 1;
      }
      if (i > 0) times.push_back(f.seconds);
    }
    const Stats m = Summarise(times);
    std::snprintf(label, sizeof label, "floor mmap, %llu th",
                  static_cast<unsigned long long>(threads));
    std::printf("  %-24s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)\n", label, m.median,
                MBps(floor.bytes, m.median), m.min, m.max);
  }

  bool counts_printed = false;
  double one_thread = 0;  // the 1-thread median, once measured
  for (const std::uint64_t threads : thread_counts) {
    const double warm = TimeParse(path, materials, threads, !counts_printed);
    if (warm < 0) return 1;
    counts_printed = true;
    std::vector<double> times;
    const CpuUsage before = UsageNow();
    for (int i = 0; i < reps; ++i) {
      const double t = TimeParse(path, materials, threads, false);
      if (t < 0) return 1;
      times.push_back(t);
    }
    const CpuUsage after = UsageNow();
    const Stats s = Summarise(times);
    char label[64];
    std::snprintf(label, sizeof label, "ParseFile %llu thread%s",
                  static_cast<unsigned long long>(threads), threads == 1 ? "" : "s");
    const double same_threads_floor = pread_floor[threads];
    std::printf("  %-24s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)  %.2fx read floor, %.2fx pread "
                "floor of %llu th\n",
                label, s.median, MBps(floor.bytes, s.median), s.min, s.max,
                floor_stats.median > 0 ? s.median / floor_stats.median : 0.0,
                same_threads_floor > 0 ? s.median / same_threads_floor : 0.0,
                static_cast<unsigned long long>(threads));
    // Per parse, with the release of its result (and a background release, as far as it
    // ran before the next parse ended).
    const double user = (after.user - before.user) / reps;
    const double kernel = (after.kernel - before.kernel) / reps;
    std::printf("  %-24s cpu %.4f s per parse (user %.4f, kernel %.4f = %.0f%%), %ld page "
                "faults per parse\n",
                "", user + kernel, user, kernel,
                user + kernel > 0 ? 100.0 * kernel / (user + kernel) : 0.0,
                (after.faults - before.faults) / reps);
    // Even with no thread ever idle a parse takes its CPU time over the threads, so that
    // bounds the speed-up over one thread whatever the scheduling.
    if (threads == 1) one_thread = s.median;
    if (threads > 1 && one_thread > 0 && user + kernel > 0) {
      const double bound = (user + kernel) / static_cast<double>(threads);
      std::printf("  %-24s cpu / threads %.4f s: %.2fx the 1-thread time at most (%.2fx "
                  "measured)\n",
                  "", bound, one_thread / bound, one_thread / s.median);
    }
  }
  if (timeline) {
    for (const std::uint64_t threads : thread_counts) {
      if (PrintTimeline(path, materials, threads) != 0) return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  int reps = 5;
  bool floor_only = false;
  bool ignore_materials = false;
  bool timeline = false;
  bool parse_only = false;
  bool map_floor = false;
  bool threads_given = false;
  std::uint64_t hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  std::vector<std::uint64_t> thread_counts = {1};
  if (hardware > 1) thread_counts.push_back(hardware);

  const char* many_floor = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--many-floor") == 0 && i + 1 < argc) {
      many_floor = argv[++i];
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
      if (reps < 1) return Usage();
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      if (!ParseList(argv[++i], thread_counts)) return Usage();
      threads_given = true;
    } else if (std::strcmp(argv[i], "--floor-only") == 0) {
      floor_only = true;
    } else if (std::strcmp(argv[i], "--mmap-floor") == 0) {
      map_floor = true;
    } else if (std::strcmp(argv[i], "--parse-only") == 0) {
      parse_only = true;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      timeline = true;
    } else if (std::strcmp(argv[i], "--ignore-materials") == 0) {
      ignore_materials = true;
    } else if (std::strcmp(argv[i], "--full-grammar") == 0) {
      g_parse_options.grammar = korvex::Grammar::Full;
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (many_floor != nullptr) {
    std::ifstream list(many_floor);
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
    if (!list.eof() || paths.empty()) {
      std::fprintf(stderr, "%s: cannot read the file list\n", many_floor);
      return 1;
    }
    const std::uint64_t threads = threads_given ? thread_counts.front() : hardware;
    std::vector<double> times;
    Floor floor;
    for (int i = 0; i <= reps; ++i) {  // run 0 brings the files into the page cache
      if (!PreadFilesAndCountLines(paths, threads, floor)) {
        std::fprintf(stderr, "%s: a file could not be read\n", many_floor);
        return 1;
      }
      if (i > 0) times.push_back(floor.seconds);
    }
    std::printf("files: %zu\nbytes: %llu\nlines: %llu\nthreads: %llu\ntime: %.6f s\n",
                paths.size(), static_cast<unsigned long long>(floor.bytes),
                static_cast<unsigned long long>(floor.line_feeds),
                static_cast<unsigned long long>(threads), Summarise(times).median);
    return 0;
  }
  if (files.empty()) return Usage();

  if (floor_only) {
    Floor floor;
    for (const char* path : files) {
      // One run: the pread floor on the given thread count, else read+memchr.
      const bool pread_floor = threads_given;
      const std::uint64_t threads = thread_counts.front();
      auto once = [&] {
        return pread_floor ? PreadAndCountLines(path, threads, floor)
                           : ReadAndCountLines(path, floor);
      };
      if (!once()) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return 1;
      }
      std::printf("bytes: %llu\nlines: %llu\ntime: %.6f s\n",
                  static_cast<unsigned long long>(floor.bytes),
                  static_cast<unsigned long long>(floor.line_feeds), floor.seconds);
    }
    return 0;
  }

  std::printf("hardware threads: %llu\n", static_cast<unsigned long long>(hardware));
  const korvex::MaterialLibrary materials =
      ignore_materials ? korvex::MaterialLibrary::Ignored() : korvex::MaterialLibrary{};
  int status = 0;
  try {
    for (const char* path : files) {
      if (BenchFile(path, reps, thread_counts, materials, timeline, parse_only, map_floor) != 0) status = 1;
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "korvex_parse_bench: %s\n", failure.what());
    return 1;
  }
  return status;
}
