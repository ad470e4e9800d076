// korvex_parse_bench: throughput of ParseFile on whole files, with one thread and with all
// hardware threads, next to the floor: reading the file from the page cache and counting
// its line feeds.
//
//   korvex_parse_bench FILE... [--reps N] [--threads N,...] [--ignore-materials]
//                     [--full-grammar]
//   korvex_parse_bench FILE --floor-only      (one floor run, prints "time: <s> s")
//
// The first floor run warms the page cache; each thread count gets one warm-up parse.
// Exit status: 0 on success, 1 when a file cannot be read or parsed, 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvex/korvex.h"
#include "pipeline/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 1 << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: korvex_parse_bench FILE... [--reps N] [--threads N,...] "
               "[--ignore-materials] [--full-grammar] [--floor-only]\n");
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
  korvex::ParseResult result = korvex::detail::ParseFileWithThreads(path, materials, threads, g_parse_options);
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
              const korvex::MaterialLibrary& materials) {
  Floor floor;
  std::vector<double> floor_times;
  for (int i = 0; i <= reps; ++i) {  // run 0 brings the file into the page cache
    if (!ReadAndCountLines(path, floor)) {
      std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
      return 1;
    }
    if (i > 0) floor_times.push_back(floor.seconds);
  }
  const Stats floor_stats = Summarise(floor_times);
  std::printf("%s: %llu bytes, %llu lines, median of %d runs\n", path,
              static_cast<unsigned long long>(floor.bytes),
              static_cast<unsigned long long>(floor.line_feeds), reps);
  std::printf("  %-22s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)\n", "floor (read + LF scan)",
              floor_stats.median, MBps(floor.bytes, floor_stats.median), floor_stats.min,
              floor_stats.max);

  bool counts_printed = false;
  for (const std::uint64_t threads : thread_counts) {
    const double warm = TimeParse(path, materials, threads, !counts_printed);
    if (warm < 0) return 1;
    counts_printed = true;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      const double t = TimeParse(path, materials, threads, false);
      if (t < 0) return 1;
      times.push_back(t);
    }
    const Stats s = Summarise(times);
    char label[64];
    std::snprintf(label, sizeof label, "ParseFile %llu thread%s",
                  static_cast<unsigned long long>(threads), threads == 1 ? "" : "s");
    std::printf("  %-22s %9.4f s  %9.1f MB/s  (%.4f .. %.4f s)  %.2fx floor time\n", label,
                s.median, MBps(floor.bytes, s.median), s.min, s.max,
                floor_stats.median > 0 ? s.median / floor_stats.median : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  int reps = 5;
  bool floor_only = false;
  bool ignore_materials = false;
  std::uint64_t hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  std::vector<std::uint64_t> thread_counts = {1};
  if (hardware > 1) thread_counts.push_back(hardware);

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
      if (reps < 1) return Usage();
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      if (!ParseList(argv[++i], thread_counts)) return Usage();
    } else if (std::strcmp(argv[i], "--floor-only") == 0) {
      floor_only = true;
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
  if (files.empty()) return Usage();

  if (floor_only) {
    Floor floor;
    for (const char* path : files) {
      if (!ReadAndCountLines(path, floor)) {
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
      if (BenchFile(path, reps, thread_counts, materials) != 0) status = 1;
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "korvex_parse_bench: %s\n", failure.what());
    return 1;
  }
  return status;
}
