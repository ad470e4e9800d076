// korvex_readahead_bench: does a read-ahead advisory per requested block speed up the
// parse of a file that is not in the page cache? Runs the real block loop (ProcessBlocks)
// with the driver's range plan under several read hints, evicting the file first.
//
//   korvex_readahead_bench FILE [--threads N,...] [--reps N] [--read-only]
//                          [--drop-caches | --warm]
//
// Before every run the file's pages are evicted with POSIX_FADV_DONTNEED (or, with
// --drop-caches, all clean caches through /proc/sys/vm/drop_caches, as root); the share of
// the file still resident is printed so a failed eviction shows. --read-only replaces the
// parse by a line feed count, to see the reads alone. Prints the median of --reps runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_context.h"
#include "obj/chunk.h"
#include "pipeline/block_processor.h"
#include "pipeline/range_plan.h"
#include "pipeline/reader.h"

namespace {

using korvex::detail::Chunk;
using korvex::detail::kBlockSize;
using korvex::detail::ReadResult;
using korvex::detail::Reader;
using korvex::detail::SharedContext;

// The hints under comparison. FileReader itself is one of the rows.
enum class Hint { None, WillNeed, SequentialWillNeed, Sequential, FileReader };

const char* NameOf(Hint hint) {
  switch (hint) {
    case Hint::None: return "no hints";
    case Hint::WillNeed: return "WILLNEED per block";
    case Hint::SequentialWillNeed: return "SEQUENTIAL + WILLNEED";
    case Hint::Sequential: return "SEQUENTIAL only";
    case Hint::FileReader: return "FileReader (NOREUSE, WILLNEED after a miss)";
  }
  return "?";
}

// Splits each read in two: ReadBlock only records the request and, for two of the hints, tells the
// kernel about it, while WaitForResult does the actual pread. Whatever the caller does between the
// two calls is time the kernel can use to fetch the block. It holds one request at a time, so a
// second ReadBlock before WaitForResult would replace the first.
class HintReader final : public Reader {
 public:
  HintReader(int fd, Hint hint) : fd_(fd), hint_(hint) {
    if (hint == Hint::SequentialWillNeed || hint == Hint::Sequential) {
      // Length 0 means up to the end of the file. The setting belongs to the open file, so all
      // workers' readers on the same descriptor share it.
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size, char* destination) override {
    offset_ = offset;
    size_ = size;
    destination_ = destination;
    if (hint_ == Hint::WillNeed || hint_ == Hint::SequentialWillNeed) {
      posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
    }
    // Reports success even if the advice was refused, since a hint does not affect correctness;
    // read errors come out of WaitForResult.
    return {};
  }
  // Blocks until pread returns. The byte count is smaller than requested at the end of the file
  // and 0 beyond it; a failed read also gives 0 bytes, along with the errno code.
  ReadResult WaitForResult() override {
    const ssize_t got = pread(fd_, destination_, size_, static_cast<off_t>(offset_));
    if (got < 0) return {0, {errno, std::system_category()}};
    return {static_cast<std::uint64_t>(got), {}};
  }

 private:
  // Borrowed: the reader never closes it, so the caller must keep it open while the reader is in
  // use.
  int fd_;
  Hint hint_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  char* destination_ = nullptr;
};

using Range = korvex::detail::BlockRange;

// The driver's plan: nearly equal ranges, each but the last reaching into the next.
std::vector<Range> Plan(std::uint64_t blocks, std::uint64_t threads) {
  return korvex::detail::PlanRanges(blocks, threads);
}

// The block loop without the parse: request the next block, count the current one's line
// feeds, collect the next.
std::uint64_t CountLines(Reader& reader, const Range& range) {
  // Memory from the aligned operator new must go back through the aligned operator delete with the
  // same alignment, which the default deleter would not do.
  struct Free {
    void operator()(char* p) const { ::operator delete(p, std::align_val_t{4096}); }
  };
  std::unique_ptr<char, Free> a(static_cast<char*>(::operator new(kBlockSize, std::align_val_t{4096})));
  std::unique_ptr<char, Free> b(static_cast<char*>(::operator new(kBlockSize, std::align_val_t{4096})));
  // Plain pointers are swapped below while a and b keep ownership, so both buffers are freed once
  // whatever the number of swaps.
  char* current = a.get();
  char* other = b.get();
  std::uint64_t lines = 0;
  reader.ReadBlock(range.first * kBlockSize, kBlockSize, current);
  std::uint64_t n = reader.WaitForResult().bytes;
  for (std::uint64_t block = range.first; n != 0;) {
    // A short block means the file ended, and range.end is exclusive: for blocks 0 to 3, block 2
    // is the last and block 3 is not requested. Stopping here also leaves no request without its
    // WaitForResult.
    const bool last = block + 1 == range.end || n < kBlockSize;
    if (!last) reader.ReadBlock((block + 1) * kBlockSize, kBlockSize, other);
    // The length shrinks as p moves on; when the block ends in a line feed it reaches 0, and
    // memchr returns null, which ends the loop.
    for (const char* p = current; (p = static_cast<const char*>(std::memchr(p, '\n', current + n - p)));) {
      ++lines;
      ++p;
    }
    if (last) break;
    // The next block must be collected before the swap makes its buffer current; the buffer just
    // counted then becomes the target of the following request.
    n = reader.WaitForResult().bytes;
    std::swap(current, other);
    ++block;
  }
  return lines;
}

// Fraction of the file's pages in the page cache, from 0 to 1, or -1 when mmap or mincore fails.
// Mapping the file and asking mincore do not read its pages, so the measurement does not warm the
// cache.
double ResidentShare(int fd, std::uint64_t size) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  // One byte per page, with a partial last page rounded up: 10000 bytes with 4096-byte pages need
  // 3 entries.
  std::vector<unsigned char> pages((size + page - 1) / page);
  double share = -1;
  if (mincore(map, size, pages.data()) == 0) {
    std::uint64_t resident = 0;
    // Only the lowest bit of each mincore byte tells residency.
    for (unsigned char p : pages) resident += p & 1;
    share = static_cast<double>(resident) / static_cast<double>(pages.size());
  }
  munmap(map, size);
  return share;
}

bool Evict(int fd, bool drop_caches) {
  // Dirty pages cannot be dropped by either method, so they are written back first.
  sync();
  if (drop_caches) {
    FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("3\n", f) >= 0;
    // The text is buffered, so a refused write may show only at fclose. Closing comes first in the
    // expression so that the file is closed even when fputs failed.
    return std::fclose(f) == 0 && ok;
  }
  return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

// Times one pass over the file with one worker per planned range, and stores the line total in
// lines. Each worker writes only its own slot of chunks and counts, so these need no lock, and
// they are read after the join.
double RunOnce(int fd, std::uint64_t size, Hint hint, std::uint64_t threads, bool read_only,
               std::uint64_t& lines) {
  const auto ranges = Plan((size + kBlockSize - 1) / kBlockSize, threads);
  std::vector<Chunk> chunks(ranges.size());
  std::vector<std::uint64_t> counts(ranges.size());
  auto context = std::make_shared<SharedContext>();
  context->thread_count = threads;
  korvex::detail::InputFile file;
  file.fd = fd;

  // Planning and the result vectors are set up before the clock starts; thread start, reader
  // construction and joining are inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The index is captured by value because the loop changes it while workers run; the locals
    // captured by reference outlive the workers thanks to the join below.
    workers.emplace_back([&, i] {
      const Range& r = ranges[i];
      auto run = [&](Reader& reader) {
        if (read_only) {
          counts[i] = CountLines(reader, r);
        } else {
          korvex::detail::ProcessBlocks(reader, r.first, r.end, r.has_next, chunks[i], *context);
          counts[i] = chunks[i].text_lines;
        }
      };
      if (hint == Hint::FileReader) {
        korvex::detail::sys::FileReader reader(fd);
        run(reader);
      } else {
        HintReader reader(fd, hint);
        run(reader);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lines = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (chunks[i].error.code) {
      std::fprintf(stderr, "range %zu failed: %s at line %llu\n", i,
                   chunks[i].error.code.message().c_str(),
                   static_cast<unsigned long long>(chunks[i].error.line_num));
    }
    lines += counts[i];
  }
  return seconds;
}

std::vector<std::uint64_t> ParseList(const std::string& text) {
  std::vector<std::uint64_t> values;
  for (std::size_t pos = 0; pos < text.size();) {
    // Without a further comma, find gives npos, which min turns into the text's length. For "1,8"
    // the values start at 0 and 2, then pos becomes 4 and the loop ends.
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    // strtoull stops at the comma by itself. Zero or text that is no number becomes 1, so a run
    // has at least one thread.
    values.push_back(std::max<std::uint64_t>(1, std::strtoull(text.c_str() + pos, nullptr, 10)));
    pos = comma + 1;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s FILE [--threads N,...] [--reps N] [--read-only] [--drop-caches | --warm]\n",
                 argv[0]);
    return 2;
  }
  const char* path = argv[1];
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  std::vector<std::uint64_t> thread_counts = {1, std::max(1u, std::thread::hardware_concurrency())};
  int reps = 3;
  bool read_only = false;
  bool drop_caches = false;
  bool warm = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      thread_counts = ParseList(argv[++i]);
    } else if (arg == "--reps" && i + 1 < argc) {
      // At least one repetition keeps the list of times non-empty, which the median, front and
      // back below rely on.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--read-only") {
      read_only = true;
    } else if (arg == "--warm") {
      warm = true;
    } else if (arg == "--drop-caches") {
      drop_caches = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd == -1 || fstat(fd, &status) != 0) {
    std::perror(path);
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::printf("%s: %.1f MiB, %s, %s\n", path, static_cast<double>(size) / (1 << 20),
              read_only ? "reads only" : "full block loop with ParseLine",
              warm ? "warm cache" : drop_caches ? "cold cache by drop_caches"
                                                : "cold cache by POSIX_FADV_DONTNEED");

  const Hint hints[] = {Hint::None, Hint::WillNeed, Hint::SequentialWillNeed, Hint::Sequential,
                        Hint::FileReader};
  constexpr std::size_t kHints = sizeof hints / sizeof hints[0];
  if (warm) {
    std::uint64_t lines = 0;
    RunOnce(fd, size, Hint::None, 1, true, lines);  // loads the file into the page cache
  }
  for (std::uint64_t threads : thread_counts) {
    // Rounds visit every hint once, so a slow phase of the machine hits all hints alike.
    std::vector<std::vector<double>> times(kHints);
    std::vector<double> worst_resident(kHints, 0);
    std::vector<std::uint64_t> lines(kHints, 0);
    for (int r = 0; r < reps; ++r) {
      for (std::size_t h = 0; h < kHints; ++h) {
        // Evicting through fd works for the descriptor opened below too, because cached pages
        // belong to the file and not to a descriptor. With --warm this step is skipped, even if
        // --drop-caches is given as well.
        if (!warm && !Evict(fd, drop_caches)) {
          std::fprintf(stderr, "cannot evict the file from the page cache\n");
          return 1;
        }
        // A fresh descriptor per run: SEQUENTIAL changes the open file's read-ahead state.
        const int run_fd = open(path, O_RDONLY | O_CLOEXEC);
        // Keeps the highest share over the repetitions, so a single poor eviction remains visible
        // in the row.
        worst_resident[h] = std::max(worst_resident[h], ResidentShare(run_fd, size));
        times[h].push_back(RunOnce(run_fd, size, hints[h], threads, read_only, lines[h]));
        close(run_fd);
      }
    }
    for (std::size_t h = 0; h < kHints; ++h) {
      std::vector<double>& t = times[h];
      std::sort(t.begin(), t.end());
      // The middle of the sorted times: index 1 of 3, and for an even count the upper of the two
      // middle values, such as index 2 of 4.
      const double median = t[t.size() / 2];
      std::printf("threads %3llu  %-34s median %7.3f s  %8.1f MiB/s  (min %.3f, max %.3f; "
                  "resident before run <= %.1f%%; %llu lines)\n",
                  static_cast<unsigned long long>(threads), NameOf(hints[h]), median,
                  static_cast<double>(size) / (1 << 20) / median, t.front(), t.back(),
                  100 * worst_resident[h], static_cast<unsigned long long>(lines[h]));
    }
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}
