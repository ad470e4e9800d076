// korvex_many_bench: LoadSceneFiles over a list of files with a consumer that drops each
// Scene as it comes, against a loop of LoadSceneFile on one thread: the batch's throughput
// without the Python module's conversion. With --timeline, where the time of the workers
// and the consumer went: running items, running parts of other items, and waiting (why).
//
//   korvex_many_bench LIST [--threads N] [--unordered] [--reps N] [--loop] [--timeline]
//                     [--max-pending N] [--max-pending-bytes N] [--retain-bytes N]
//                     [--memory-trace]
//
// LIST names one file per line. Materials are ignored, as bench/many.py loads them.
// Prints "time: <s> s" (the median run), "bytes: <n>", "files: <n>", then the CPU time.
// With --memory-trace, the first run is sampled every 2 ms: resident memory beside the
// library's mapped memory (live buffers and results, kept for reuse, on its way back), at
// the resident peak and every 100 ms.
// Exit status: 0 on success, 1 when a load fails, 2 for a usage error.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_memory.h"
#include "base/threads.h"
#include "base/timeline.h"
#include "korvex/korvex.h"
#include "korvex/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

struct Run {
  double seconds = 0;
  bool ok = true;
  // For the timeline: per delivered item, the consumer's wait before it.
  std::vector<std::pair<std::size_t, double>> waits;
};

Run RunBatch(const std::vector<std::filesystem::path>& paths, const korvex::SceneOptions& scene,
             const korvex::BatchOptions& batch, bool record_waits) {
  Run run;
  const auto start = Clock::now();
  korvex::Batch<korvex::Scene> loads = korvex::LoadSceneFiles(paths, scene, batch);
  for (;;) {
    const auto before = Clock::now();
    auto item = loads.Next();
    if (!item) break;
    if (record_waits) {
      run.waits.emplace_back(item->first,
                             std::chrono::duration<double>(Clock::now() - before).count());
    }
    if (item->second.error.code) {
      std::fprintf(stderr, "%s: %s\n", paths[item->first].c_str(),
                   item->second.error.code.message().c_str());
      run.ok = false;
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

Run RunLoop(const std::vector<std::filesystem::path>& paths, korvex::SceneOptions scene) {
  Run run;
  scene.max_threads = 1;
  const auto start = Clock::now();
  for (const auto& path : paths) {
    const korvex::Scene loaded = korvex::LoadSceneFile(path, scene);
    if (loaded.error.code) run.ok = false;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// On-CPU and run-queue time of every thread of the process but the caller's and its own,
// sampled every 5 ms from /proc/self/task/*/schedstat until Stop: the last sample of a
// thread that ended counts. Tells the time the workers ran from the time they were ready
// but waited for a CPU (other load) and the time they slept.
class SchedSampler {
 public:
  SchedSampler() : caller_(static_cast<long>(::syscall(SYS_gettid))) {
    thread_ = std::thread([this] {
      self_ = static_cast<long>(::syscall(SYS_gettid));
      while (!stop_.load()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Sample();
    });
  }
  ~SchedSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double on_cpu() const { return Sum(0); }
  double run_queue() const { return Sum(1); }

 private:
  void Sample() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const long tid = std::atol(entry->d_name);
      if (tid <= 0 || tid == caller_ || tid == self_) continue;
      const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/schedstat";
      unsigned long long run = 0, wait = 0;
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) last_[tid] = {run, wait};
        std::fclose(f);
      }
    }
    ::closedir(dir);
  }
  double Sum(int field) const {
    double total = 0;
    for (const auto& [tid, times] : last_) {
      total += static_cast<double>(field == 0 ? times.first : times.second) * 1e-9;
    }
    return total;
  }

  long caller_;
  long self_ = 0;
  std::atomic<bool> stop_{false};
  std::map<long, std::pair<unsigned long long, unsigned long long>> last_;
  std::thread thread_;
};

// Resident memory and the library's mapped memory, sampled every 2 ms until Stop.
class MemorySampler {
 public:
  struct Sample {
    double seconds;
    std::size_t resident;
    korvex::detail::MappedMemory mapped;
  };
  MemorySampler() {
    const auto start = Clock::now();
    thread_ = std::thread([this, start] {
      while (!stop_.load()) {
        samples_.push_back(Take(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      samples_.push_back(Take(start));
    });
  }
  ~MemorySampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void Print() const {
    if (samples_.empty()) return;
    const auto mib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
    const auto row = [&](const char* label, const Sample& s) {
      std::printf("    %-6s %7.3f s  resident %7.0f MiB  live %7.0f  kept %7.0f  doomed %6.0f  "
                  "other %7.0f\n",
                  label, s.seconds, mib(s.resident), mib(s.mapped.live), mib(s.mapped.kept),
                  mib(s.mapped.doomed),
                  mib(s.resident) - mib(s.mapped.live + s.mapped.kept + s.mapped.doomed));
    };
    std::printf("  memory (MiB; other = resident - live - kept - doomed):\n");
    const Sample* peak = &samples_[0];
    std::size_t peak_live = 0, peak_kept = 0, peak_doomed = 0, peak_mapped = 0;
    for (const Sample& s : samples_) {
      if (s.resident > peak->resident) peak = &s;
      peak_live = std::max(peak_live, s.mapped.live);
      peak_kept = std::max(peak_kept, s.mapped.kept);
      peak_doomed = std::max(peak_doomed, s.mapped.doomed);
      peak_mapped = std::max(peak_mapped, s.mapped.live + s.mapped.kept + s.mapped.doomed);
    }
    row("start", samples_.front());
    row("peak", *peak);
    std::printf("    most   live %.0f, kept %.0f, doomed %.0f, all mapped %.0f\n", mib(peak_live),
                mib(peak_kept), mib(peak_doomed), mib(peak_mapped));
    double next = 0;
    for (const Sample& s : samples_) {
      if (s.seconds < next) continue;
      row("", s);
      next += 0.1;
    }
  }

 private:
  static Sample Take(Clock::time_point start) {
    Sample s{std::chrono::duration<double>(Clock::now() - start).count(), 0,
             korvex::detail::MappedMemoryNow()};
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long long size = 0, resident = 0;
      if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
        s.resident = static_cast<std::size_t>(resident) *
                     static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      }
      std::fclose(f);
    }
    return s;
  }

  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

// Thread time by phase over one batch, and the consumer's waits by the size of the item
// it waited for.
void PrintTimeline(const std::vector<korvex::detail::TimelineEvent>& events, double wall,
                   std::uint64_t threads, const Run& run,
                   const std::vector<std::uint64_t>& sizes) {
  std::map<std::string, std::pair<double, int>> by_phase;
  // "batch wait for helpers" lies inside an item or a help; the others do not overlap.
  for (const auto& event : events) {
    auto& entry = by_phase[event.phase];
    entry.first += event.end - event.start;
    entry.second += 1;
  }
  std::printf("  timeline: %.3f s wall, %llu workers = %.3f thread-s\n", wall,
              static_cast<unsigned long long>(threads), wall * static_cast<double>(threads));
  for (const auto& [phase, entry] : by_phase) {
    std::printf("    %-28s %6d events %9.3f thread-s (%5.1f%% of the workers')\n",
                phase.c_str(), entry.second, entry.first,
                100.0 * entry.first / (wall * static_cast<double>(threads)));
  }
  // The consumer's waits, by the size class of the item it waited for.
  const std::uint64_t bounds[] = {1 << 20, 4 << 20, 16 << 20, UINT64_MAX};
  const char* names[] = {"<= 1 MiB", "<= 4 MiB", "<= 16 MiB", "> 16 MiB"};
  double wait[4] = {}, items[4] = {};
  int waited[4] = {};
  for (const auto& [index, seconds] : run.waits) {
    int k = 0;
    while (sizes[index] > bounds[k]) ++k;
    items[k] += 1;
    wait[k] += seconds;
    if (seconds > 1e-4) ++waited[k];
  }
  double total = 0;
  for (double w : wait) total += w;
  std::printf("  consumer waited %.3f s of %.3f s:\n", total, run.seconds);
  for (int k = 0; k < 4; ++k) {
    std::printf("    items %-10s %5.0f items, %5d waited over 0.1 ms, %8.3f s\n", names[k],
                items[k], waited[k], wait[k]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* list = nullptr;
  int reps = 1;
  bool loop = false, timeline = false, memory_trace = false;
  korvex::BatchOptions batch;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      batch.max_threads = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--max-pending") == 0 && i + 1 < argc) {
      batch.max_pending = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--max-pending-bytes") == 0 && i + 1 < argc) {
      batch.max_pending_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--retain-bytes") == 0 && i + 1 < argc) {
      korvex::MemoryRetention retention = korvex::GetMemoryRetention();
      retention.max_bytes = std::strtoull(argv[++i], nullptr, 10);
      korvex::SetMemoryRetention(retention);
    } else if (std::strcmp(argv[i], "--unordered") == 0) {
      batch.ordered = false;
    } else if (std::strcmp(argv[i], "--loop") == 0) {
      loop = true;
    } else if (std::strcmp(argv[i], "--timeline") == 0) {
      timeline = true;
    } else if (std::strcmp(argv[i], "--memory-trace") == 0) {
      memory_trace = true;
    } else if (argv[i][0] != '-' && list == nullptr) {
      list = argv[i];
    } else {
      list = nullptr;
      break;
    }
  }
  if (list == nullptr) {
    std::fprintf(stderr,
                 "usage: korvex_many_bench LIST [--threads N] [--unordered] [--reps N] [--loop] "
                 "[--timeline] [--max-pending N] [--max-pending-bytes N] [--retain-bytes N] "
                 "[--memory-trace]\n");
    return 2;
  }
  std::vector<std::filesystem::path> paths;
  std::vector<std::uint64_t> sizes;
  std::uint64_t bytes = 0;
  {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      struct stat status;
      if (::stat(line.c_str(), &status) != 0) {
        std::fprintf(stderr, "%s: cannot stat\n", line.c_str());
        return 1;
      }
      paths.emplace_back(line);
      sizes.push_back(static_cast<std::uint64_t>(status.st_size));
      bytes += sizes.back();
    }
  }
  korvex::SceneOptions scene;
  scene.materials = korvex::MaterialPolicy::Ignore;

  std::vector<double> times;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  bool ok = true;
  std::optional<MemorySampler> memory;
  for (int r = 0; r < reps; ++r) {
    if (memory_trace && r == 0) memory.emplace();
    const Run run = loop ? RunLoop(paths, scene) : RunBatch(paths, scene, batch, false);
    if (memory) memory->Stop();
    ok = ok && run.ok;
    times.push_back(run.seconds);
  }
  ::getrusage(RUSAGE_SELF, &after);
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("time: %.4f s\nbytes: %llu\nfiles: %zu\n", median,
              static_cast<unsigned long long>(bytes), paths.size());
  std::printf("MB/s: %.0f (runs:", static_cast<double>(bytes) / 1e6 / median);
  for (double t : times) std::printf(" %.3f", t);
  std::printf(")\ncpu per run: user %.3f s, sys %.3f s, %.0f page faults\n",
              (CpuSeconds(after.ru_utime) - CpuSeconds(before.ru_utime)) / reps,
              (CpuSeconds(after.ru_stime) - CpuSeconds(before.ru_stime)) / reps,
              static_cast<double>(after.ru_minflt - before.ru_minflt) / reps);

  if (timeline && !loop) {
    static auto* recorder = new korvex::detail::TimelineRecorder();  // never destroyed
    korvex::detail::InstallTimeline(recorder);
    const auto start = Clock::now();
    SchedSampler sampler;
    const Run run = RunBatch(paths, scene, batch, true);
    sampler.Stop();
    korvex::detail::InstallTimeline(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late background releases
    const double origin = std::chrono::duration<double>(start - recorder->origin()).count();
    std::vector<korvex::detail::TimelineEvent> events;
    for (auto event : recorder->Events()) {
      const std::string phase = event.phase;
      if (phase.rfind("batch", 0) != 0 || phase == "batch consumer wait") continue;
      event.start -= origin;
      event.end -= origin;
      events.push_back(event);
    }
    const std::uint64_t threads = korvex::detail::ResolveThreads(batch.max_threads);
    PrintTimeline(events, run.seconds, threads, run, sizes);
    const double all = run.seconds * static_cast<double>(threads);
    std::printf("  workers' threads: %.3f s on a CPU (%.1f%%), %.3f s ready for one "
                "(%.1f%%), the rest asleep\n",
                sampler.on_cpu(), 100 * sampler.on_cpu() / all, sampler.run_queue(),
                100 * sampler.run_queue() / all);
  }
  if (memory) memory->Print();
  return ok ? 0 : 1;
}
