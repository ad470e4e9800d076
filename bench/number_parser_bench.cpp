// Throughput of the number and index parsers over OBJ-like text generated here with a
// fixed seed: vertex coordinates ("0.123456 -1.5e-3 42.0"), coordinates of nine significant
// digits ("-12.3456789") and face bodies ("12/34/56 ..."). The ...InLines cases read the
// same bodies as lines of a block buffer do (each ended by a line feed, padding after the
// last), with the padded readers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/chunk_buffer.h"
#include "base/number_parser.h"
#include "korvex/result.h"

namespace korvex::detail {
namespace {

constexpr int kLines = 100000;

// Statement bodies stored back to back in one string, so the loops touch no allocator.
struct Bodies {
  std::string text;
  std::vector<std::uint32_t> offsets;  // kLines + 1 entries
  void Add(const std::string& body) {
    text += body;
    offsets.push_back(static_cast<std::uint32_t>(text.size()));
  }
  std::uint32_t Begin(int line) const { return offsets[line] + (line_feeds ? line : 0); }
  std::uint32_t Length(int line) const { return offsets[line + 1] - offsets[line]; }
  bool line_feeds = false;  // each body followed by a line feed in text
};

// The same bodies, each followed by a line feed, and padding after the last.
Bodies AsLines(const Bodies& bodies) {
  Bodies lines = bodies;
  lines.line_feeds = true;
  lines.text.clear();
  for (int line = 0; line < kLines; ++line) {
    lines.text.append(bodies.text, bodies.offsets[line], bodies.Length(line));
    lines.text += '\n';
  }
  lines.text.append(kBodyPadding, ' ');
  return lines;
}

// Three numbers per line, each written by write(random, value, number), which draws its
// value from the distribution value (the order of draws keeps each input as it was).
template <class Write>
Bodies CoordinateBodiesWritten(unsigned seed, Write&& write) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  Bodies bodies;
  bodies.offsets.push_back(0);
  char number[64];
  for (int line = 0; line < kLines; ++line) {
    std::string body;
    for (int i = 0; i < 3; ++i) {
      write(random, value, number);
      if (i != 0) body += ' ';
      body += number;
    }
    bodies.Add(body);
  }
  return bodies;
}

// Coordinates as exporters write them: mostly six decimals, some signs and exponents.
Bodies CoordinateBodies() {
  std::uniform_int_distribution<int> form(0, 9);
  return CoordinateBodiesWritten(42, [&form](std::mt19937& random, auto& value, char* number) {
    const int f = form(random);
    if (f == 0) {
      std::snprintf(number, 64, "%.6e", value(random) * 1e-3);
    } else if (f == 1) {
      std::snprintf(number, 64, "%.1f", value(random));
    } else {
      std::snprintf(number, 64, "%.6f", value(random));
    }
  });
}

// Coordinates with nine significant digits, too many to take the short form's single word.
Bodies LongCoordinateBodies() {
  return CoordinateBodiesWritten(43, [](std::mt19937& random, auto& value, char* number) {
    std::snprintf(number, 64, "%.9g", value(random));
  });
}

// Triangles with v/vt/vn corners, indices up to a few hundred thousand.
Bodies FaceBodies() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> index(1, 300000);
  Bodies bodies;
  bodies.offsets.push_back(0);
  for (int line = 0; line < kLines; ++line) {
    std::string body;
    for (int corner = 0; corner < 3; ++corner) {
      if (corner != 0) body += ' ';
      body += std::to_string(index(random)) + '/' + std::to_string(index(random)) + '/' +
              std::to_string(index(random));
    }
    bodies.Add(body);
  }
  return bodies;
}

// Quads of a grid written with relative v//vn corners, as exporters of large meshes do.
Bodies RelativeQuadBodies() {
  std::mt19937 random(8);
  std::uniform_int_distribution<int> row(100, 5000);
  Bodies bodies;
  bodies.offsets.push_back(0);
  for (int line = 0; line < kLines; ++line) {
    const int width = row(random);
    const int corners[4] = {2 * width, width, width - 1, 2 * width - 1};
    std::string body;
    for (int corner = 0; corner < 4; ++corner) {
      if (corner != 0) body += ' ';
      const std::string index = '-' + std::to_string(corners[corner]);
      body += index + "//" + index;
    }
    bodies.Add(body);
  }
  return bodies;
}

void ReportBytes(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes_per_iteration));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseFloat(benchmark::State& state) {
  const Bodies bodies = CoordinateBodies();
  std::string spaced;  // one long run of numbers, each followed by one blank
  for (int line = 0; line < kLines; ++line) {
    spaced.append(bodies.text, bodies.offsets[line],
                  bodies.offsets[line + 1] - bodies.offsets[line]);
    spaced += ' ';
  }
  for (auto _ : state) {
    const char* p = spaced.data();
    const char* const last = p + spaced.size();
    float sum = 0.0f;
    while (p != last) {
      float value;
      p = ParseFloat(p, last, value);
      if (p == nullptr) {
        state.SkipWithError("number did not parse");
        return;
      }
      sum += value;
      ++p;  // the blank
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportBytes(state, spaced.size());
}

template <BodyEnd kEnd = BodyEnd::kExact>
void ParseFloatBodies(benchmark::State& state, const Bodies& bodies) {
  ChunkBuffer<float> buffer;
  for (auto _ : state) {
    buffer.free += buffer.size;  // reuse the same storage each round
    buffer.size = 0;
    for (int line = 0; line < kLines; ++line) {
      if (ParseFloats<kEnd>(bodies.text.data() + bodies.Begin(line), bodies.Length(line), 3,
                            buffer) != 3) {
        state.SkipWithError("body did not parse");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.data.get());
  }
  ReportBytes(state, bodies.offsets.back());  // the bodies alone
}

void BM_ParseFloats(benchmark::State& state) { ParseFloatBodies(state, CoordinateBodies()); }

void BM_ParseFloatsLongNumbers(benchmark::State& state) {
  ParseFloatBodies(state, LongCoordinateBodies());
}

void BM_ParseFloatsInLines(benchmark::State& state) {
  ParseFloatBodies<BodyEnd::kPadded>(state, AsLines(CoordinateBodies()));
}

template <BodyEnd kEnd = BodyEnd::kExact>
void ParseIndexBodies(benchmark::State& state, const Bodies& bodies) {
  ChunkBuffer<VertexIndex> indices;
  ChunkBuffer<std::uint8_t> flags;
  const IndexLimits limits{1000, 1000, 1000, 3, 255,
                           kPositionComponent | kTexcoordComponent | kNormalComponent};
  for (auto _ : state) {
    indices.free += indices.size;
    indices.size = 0;
    flags.free += flags.size;
    flags.size = 0;
    for (int line = 0; line < kLines; ++line) {
      const IndexParseResult result = ParseIndices<kEnd>(
          bodies.text.data() + bodies.Begin(line), bodies.Length(line), limits, indices, flags);
      if (result.code != ErrorCode::NoError) {
        state.SkipWithError("face did not parse");
        return;
      }
    }
    benchmark::DoNotOptimize(indices.data.get());
  }
  ReportBytes(state, bodies.offsets.back());
}

void BM_ParseIndices(benchmark::State& state) { ParseIndexBodies(state, FaceBodies()); }

void BM_ParseIndicesInLines(benchmark::State& state) {
  ParseIndexBodies<BodyEnd::kPadded>(state, AsLines(FaceBodies()));
}

void BM_ParseRelativeIndicesInLines(benchmark::State& state) {
  ParseIndexBodies<BodyEnd::kPadded>(state, AsLines(RelativeQuadBodies()));
}

BENCHMARK(BM_ParseFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFloats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFloatsLongNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFloatsInLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIndices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIndicesInLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRelativeIndicesInLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex::detail

BENCHMARK_MAIN();
