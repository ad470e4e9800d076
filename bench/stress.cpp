// Stress program (not a test): many parses at once from several threads of one process,
// over generated files above and below 1 MiB and the shared corpus when present. Every
// result must equal the single-threaded stream parse of the same bytes; exits 1 if not.
//
//   korvex_stress [--threads N] [--rounds R] [--corpus DIR]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/result_checks.h"
#include "korvex/korvex.h"
#include "pipeline/driver.h"

namespace {

namespace fs = std::filesystem;
using korvex::MaterialLibrary;
using korvex::ParseResult;

// Scene picks between these two material names, and missing-material.obj relies on green not being
// among them.
constexpr const char* kMtl =
    "newmtl red\nKd 1 0 0\nmap_Kd -o 0.5 red.png\nnewmtl blue\nKd 0 0 1\nd 0.25\n";

// A scene whose relative indices, shapes, materials, smoothing groups, colours, lines and
// points fall on every side of the range boundaries. bad_line (1-based, 0 for none)
// replaces that line with one that fails.
std::string Scene(std::size_t min_bytes, std::uint32_t seed, std::size_t bad_line = 0) {
  // A fixed seed gives the same draws, so each generated file has the same bytes in every run.
  std::mt19937 random(seed);
  std::string text;
  std::size_t line = 0;
  // Counts every line, the two header lines included, so bad_line is the line number within the
  // file. The caller has drawn its random numbers before the swap, so replacing a line does not
  // shift the draws after it.
  auto emit = [&](const std::string& s) {
    ++line;
    text += line == bad_line ? std::string("f 1 2 x") : s;
    text += '\n';
  };
  emit("mtllib scene.mtl");
  emit("o first");
  // Each turn adds one v, one vt and one vn, so k is the 1-based index of the newest of each. The
  // size is tested between turns only, so the text ends with a whole turn, at min_bytes or a
  // little above.
  for (std::size_t k = 1; text.size() < min_bytes; ++k) {
    const bool colour = random() % 5 == 0;
    emit("v " + std::to_string(static_cast<double>(k) * 0.25) + " " + std::to_string(-static_cast<double>(k)) +
         " " + std::to_string(random() % 1000) + "e-3" + (colour ? " 0.5 0.25 1" : ""));
    emit("vt 0." + std::to_string(random() % 997) + " 0.5");
    emit("vn 0 0 1");
    // Index -3 needs three vertices before it. Both faces name the same corners, first relative
    // and then absolute: at k = 10 they use vertices 8, 9 and 10.
    if (k >= 3) {
      emit("f -3/-3/-3 -2/-2/-2 -1/-1/-1");
      emit("f " + std::to_string(k) + "//" + std::to_string(k) + " " + std::to_string(k - 1) +
           "//" + std::to_string(k - 1) + " " + std::to_string(k - 2) + "//1");
    }
    // These draws hit about once in 1000, 1500 and 20000 turns, so a material or group set by one
    // line stays in force over a long stretch of the lines that follow.
    if (random() % 1000 == 0) emit(random() % 2 ? "usemtl red" : "usemtl blue");
    if (random() % 1500 == 0) emit("s " + std::to_string(random() % 7));
    if (random() % 20000 == 0) emit("g part " + std::to_string(k));
    // Relative and absolute indices in one element: at k = 50 the line joins vertices 49, 50 and
    // 1.
    if (k % 50 == 0) emit("l -2 -1 1");
    if (k % 70 == 0) emit("p -1 1");
  }
  return text;
}

// Mostly triangles: enough chunk memory (above 25 MiB) for the background release.
std::string Faces(std::size_t min_bytes) {
  // The three vertices are followed by faces alone, four triangles in 35 bytes. At 14 MiB that
  // makes about 1.7 million triangles.
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  while (text.size() < min_bytes) text += "f 1 2 3\nf 3 2 1\nf 2 3 1\nf -1 -2 -3\n";
  return text;
}

// The file at path and text hold the same bytes, so file and stream parses can be compared.
// reference stays empty until main fills it, before the first worker starts.
struct Input {
  fs::path path;
  std::string text;
  ParseResult reference;
};

// The one check after the write also catches a failed open, since the stream then stays in its
// failed state. Status 2 keeps setup trouble apart from the 1 of a mismatch.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) {
    std::fprintf(stderr, "stress: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reference: one worker on the calling thread, the MTL library looked up in the
// file's directory with the Mandatory policy, as ParseFile does by default.
ParseResult SingleThreaded(const Input& input) {
  std::istringstream stream(input.text);
  return korvex::ParseStream(
      stream, MaterialLibrary::FromSearchPaths({fs::absolute(input.path).parent_path()},
                                               korvex::LoadPolicy::Mandatory));
}

// The ways a worker parses an input, chosen per parse.
ParseResult ParseOneWay(const Input& input, unsigned way) {
  // Only the remainder counts: a draw of 13 gives 3, so 32 threads. The result must not depend on
  // the thread count, and the default case runs the reference's own parse while other threads are
  // busy.
  switch (way % 5) {
    case 0:
      return korvex::ParseFile(input.path);
    case 1:
      return korvex::detail::ParseFileWithThreads(input.path, {}, 2);
    case 2:
      return korvex::detail::ParseFileWithThreads(input.path, {}, 7);
    case 3:
      return korvex::detail::ParseFileWithThreads(input.path, {}, 32);
    default:
      return SingleThreaded(input);
  }
}

class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string. It creates a
    // new directory, so runs at the same time do not share files.
    std::string pattern = (fs::temp_directory_path() / "korvex-stress-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("stress: mkdtemp");
      std::exit(2);
    }
    path_ = pattern;
  }
  ~TempDirectory() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 8;
  unsigned rounds = 3;
  fs::path corpus = fs::path(KORVEX_SOURCE_DIR) / ".." / "shared" / "corpus";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number. The floor of 1 catches that and negative
      // values before the cast, which would turn -1 into more than four billion.
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--corpus" && i + 1 < argc) {
      corpus = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--rounds R] [--corpus DIR]\n", argv[0]);
      return 2;
    }
  }

  TempDirectory dir;
  // The generated scenes name this library in their first line, so it has to be in place before
  // the references are parsed.
  WriteFile(dir.path() / "scene.mtl", kMtl);
  std::vector<Input> inputs;
  auto add = [&](const std::string& name, std::string text) {
    Input input;
    input.path = dir.path() / name;
    // The file is written first because the move below takes the text away.
    WriteFile(input.path, text);
    input.text = std::move(text);
    inputs.push_back(std::move(input));
  };
  add("small.obj", Scene(40000, 1));
  add("threshold.obj", Scene(1048577, 2));
  add("medium.obj", Scene(3 * 1048576 + 4321, 3));
  add("large.obj", Scene(6 * 1048576 + 99, 4));
  add("late-error.obj", Scene(2 * 1048576, 5, 60000));
  add("faces.obj", Faces(14 * 1048576));
  {
    std::string missing = Scene(1500000, 6);
    missing += "usemtl green\n";  // not in the library: fails at the merge with its line
    add("missing-material.obj", std::move(missing));
  }
  // A scene of this size has far fewer vertices than 99999999, and the bad face is the last line
  // of the file.
  add("out-of-bounds.obj", Scene(1200000, 7) + "f 1 2 99999999\n");
  if (fs::is_directory(corpus)) {
    for (const auto& entry : fs::directory_iterator(corpus)) {
      // Only the .obj files are copied, so every way of parsing looks for their libraries in the
      // temporary directory.
      if (entry.path().extension() == ".obj") add(entry.path().filename().string(), ReadFile(entry.path()));
    }
  }
  // Directory iteration has no fixed order. Sorting gives the seeded shuffles the same starting
  // list in each run.
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.path < b.path; });

  std::uint64_t total_bytes = 0;
  for (Input& input : inputs) {
    input.reference = SingleThreaded(input);
    total_bytes += input.text.size();
    // Comparing results shows only that they agree, so the reference itself is checked first. A
    // parse error does not end the loop, since some inputs are meant to fail and must fail alike
    // everywhere.
    const std::string why = korvex::fuzzing::CheckInvariants(input.reference);
    if (!why.empty()) {
      std::fprintf(stderr, "stress: %s: reference breaks an invariant: %s\n",
                   input.path.filename().c_str(), why.c_str());
      return 1;
    }
    std::printf("  %-26s %10zu bytes  %s\n", input.path.filename().c_str(), input.text.size(),
                input.reference.error.code.value() == 0
                    ? "parses"
                    : ("fails: " + input.reference.error.code.message()).c_str());
  }

  std::atomic<std::uint64_t> parses{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<unsigned> ready{0};
  std::mutex report;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while threads run. The inputs are shared
    // without a lock, as workers only read them.
    workers.emplace_back([&, t] {
      // Each thread has its own generator, which needs no locking and gives it its own order and
      // ways.
      std::mt19937 random(1000 + t);
      std::vector<std::size_t> order(inputs.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // All threads start parsing together.
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      // Each round visits every input once: 8 threads, 3 rounds and the 8 generated inputs make
      // 192 parses.
      for (unsigned round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
          const unsigned way = static_cast<unsigned>(random());
          const ParseResult result = ParseOneWay(inputs[i], way);
          parses.fetch_add(1);
          const std::string why = korvex::fuzzing::ResultDifference(inputs[i].reference, result);
          // The worker goes on after a mismatch, so one run reports each one it meets.
          if (!why.empty()) {
            mismatches.fetch_add(1);
            std::lock_guard<std::mutex> lock(report);
            std::fprintf(stderr, "stress: thread %u, %s, way %u: %s\n", t,
                         inputs[i].path.filename().c_str(), way % 5, why.c_str());
          }
        }
      }
    });
  }
  // The workers hold references to main's locals, and the counters are final only after the joins.
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("stress: %u threads x %u rounds over %zu inputs (%.1f MiB): %llu parses in %.1f s, "
              "%llu mismatches\n",
              threads, rounds, inputs.size(), static_cast<double>(total_bytes) / 1048576.0,
              static_cast<unsigned long long>(parses.load()), seconds,
              static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load() == 0 ? 0 : 1;
}
