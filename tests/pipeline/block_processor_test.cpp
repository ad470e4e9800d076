// Block processing: RunWorker over files and streams with range plans chosen here, so any
// machine simulates several workers over one file. Every line must be parsed and counted
// once, and where ranges and blocks fall must never change the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/shared_context.h"
#include "korvex/error.h"
#include "obj/chunk.h"
#include "pipeline/block_processor.h"
#include "pipeline/range_plan.h"
#include "pipeline/reader.h"
#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

using korvex::testing::TempDir;

constexpr std::size_t B = kBlockSize;

std::shared_ptr<SharedContext> NewContext(std::uint64_t workers) {
  auto context = std::make_shared<SharedContext>();  // material statements ignored
  context->thread_count = workers;
  return context;
}

std::uint64_t LinesOf(const std::string& text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Line feeds among the first n bytes: the lines a worker has cut from them.
std::uint64_t FeedsIn(const std::string& text, std::size_t n) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + n, '\n'));
}

std::uint64_t BlocksOf(std::size_t size) { return (size + B - 1) / B; }

// OBJ text whose vertex lines carry their running number as x, so the positions of all
// chunks, taken in order, show which lines were parsed and how often.
class Text {
 public:
  // "v <id> 0 0" padded with blanks to length bytes (a carriage return included), then
  // the line feed unless final is set.
  Text& Vertex(std::size_t length, bool crlf = false, bool final = false) {
    std::string line = "v " + std::to_string(next_id_++) + " 0 0";
    const std::size_t body = crlf ? length - 1 : length;
    EXPECT_LE(line.size(), body);
    line.resize(body, ' ');
    if (crlf) line += '\r';
    if (!final) line += '\n';
    text_ += line;
    return *this;
  }
  // Vertex lines (and at most one line of blanks) until the text is offset bytes long.
  Text& FillTo(std::size_t offset) {
    EXPECT_LE(text_.size(), offset);
    while (text_.size() < offset) {
      const std::size_t remaining = offset - text_.size();
      if (remaining >= 160) {
        Vertex(40 + text_.size() % 40);
      } else if (remaining >= 20) {
        Vertex(remaining - 1);
      } else {
        text_ += std::string(remaining - 1, ' ') + "\n";
      }
    }
    return *this;
  }
  Text& Raw(const std::string& bytes) {
    text_ += bytes;
    return *this;
  }
  std::size_t size() const { return text_.size(); }
  int vertices() const { return next_id_; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  int next_id_ = 0;
};

class OpenedFile {
 public:
  explicit OpenedFile(const std::filesystem::path& path, int flags = O_RDONLY) {
    file.fd = ::open(path.c_str(), flags);
    EXPECT_NE(file.fd, -1) << path;
    if (file.fd != -1) ::fstat(file.fd, &file.status);
  }
  ~OpenedFile() {
    if (file.fd != -1) ::close(file.fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  InputFile file;
};

using Range = BlockRange;

// The input of a worker: a file or a stream.
struct InputSource {
  const InputFile* file = nullptr;
  std::istream* stream = nullptr;
};

// One worker: the reader of its input, then its range.
void RunWorker(InputSource source, const Range& range, Chunk& chunk, SharedContext& context) {
  if (source.file != nullptr) {
    sys::FileReader reader(*source.file);
    RunRange(reader, range.first, range.end, range.has_next, chunk, context);
  } else {
    StreamReader reader(*source.stream);
    RunRange(reader, range.first, range.end, range.has_next, chunk, context);
  }
}

std::vector<Chunk> RunRanges(InputSource source, const std::vector<Range>& ranges,
                             bool threaded = false) {
  std::vector<Chunk> chunks(ranges.size());
  auto context = NewContext(ranges.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (threaded) {
      threads.emplace_back(
          [&, i] { RunWorker(source, ranges[i], chunks[i], *context); });
    } else {
      RunWorker(source, ranges[i], chunks[i], *context);
    }
  }
  for (std::thread& thread : threads) thread.join();
  return chunks;
}

// What the driver makes of the chunks: the earliest failure with its line number made
// absolute, or all lines and positions in order.
struct Outcome {
  std::uint64_t lines = 0;
  std::vector<float> positions;
  std::error_code code;
  std::string line;
  std::uint64_t line_num = 0;
};

Outcome Combine(const std::vector<Chunk>& chunks) {
  Outcome outcome;
  for (const Chunk& chunk : chunks) {
    if (chunk.error.code) {
      outcome.code = chunk.error.code;
      outcome.line = chunk.error.line;
      outcome.line_num = outcome.lines + chunk.error.line_num;
      return outcome;
    }
    outcome.positions.insert(outcome.positions.end(), chunk.positions.data.get(),
                             chunk.positions.data.get() + chunk.positions.size);
    outcome.lines += chunk.text_lines;
    // A parsed chunk's index range covers every triple it holds.
    EXPECT_EQ(chunk.index_range_covered[0], chunk.face_indices.size);
    EXPECT_EQ(chunk.index_range_covered[1], chunk.line_indices.size);
    EXPECT_EQ(chunk.index_range_covered[2], chunk.point_indices.size);
  }
  return outcome;
}

Outcome ParseFileWith(const std::filesystem::path& path, const std::vector<Range>& ranges,
                      bool threaded = false) {
  OpenedFile opened(path);
  return Combine(RunRanges(InputSource{&opened.file, nullptr}, ranges, threaded));
}

Outcome ParseFileWhole(const std::filesystem::path& path) {
  return ParseFileWith(path, {{0, BlocksOf(std::filesystem::file_size(path)), false}});
}

Outcome ParseString(const std::string& text) {
  std::istringstream stream(text);
  return Combine(RunRanges(InputSource{nullptr, &stream}, {{0, UINT64_MAX, false}}));
}

std::vector<float> XsFrom0To(int count) {
  std::vector<float> positions;
  for (int i = 0; i < count; ++i) positions.insert(positions.end(), {float(i), 0.0f, 0.0f});
  return positions;
}

void ExpectSameOutcome(const Outcome& actual, const Outcome& expected) {
  EXPECT_EQ(actual.code, expected.code);
  EXPECT_EQ(actual.line, expected.line);
  EXPECT_EQ(actual.line_num, expected.line_num);
  if (!expected.code) {
    EXPECT_EQ(actual.lines, expected.lines);
    EXPECT_TRUE(actual.positions == expected.positions) << "vertices differ";
  }
}

// Small texts in one range, read from a file and from a stream.

TEST(BlockProcessor, LinesOfOneRange) {
  struct Case {
    const char* input;
    std::uint64_t lines;
    std::vector<float> positions;
  };
  const Case cases[] = {
      {"", 0, {}},
      {"v 1 2 3\n", 1, {1, 2, 3}},
      {"v 1 2 3", 1, {1, 2, 3}},  // final line without a line feed
      {"v 1 2 3\r\nv 4 5 6\r\n", 2, {1, 2, 3, 4, 5, 6}},
      {"v 1 2 3\r\nv 4 5 6", 2, {1, 2, 3, 4, 5, 6}},
      {"\r\n", 1, {}},  // a lone carriage return is an empty line
      {"\n\n\n", 3, {}},
      {"\n", 1, {}},
      {"# note\n\nv 1 2 3\n   \n", 4, {1, 2, 3}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input '" << c.input << "'");
    const auto path = dir.Write("lines.obj", c.input);
    for (const Outcome& outcome : {ParseFileWhole(path), ParseString(c.input)}) {
      EXPECT_FALSE(outcome.code) << outcome.code.message();
      EXPECT_EQ(outcome.lines, c.lines);
      EXPECT_EQ(outcome.positions, c.positions);
    }
  }
}

// The final line has no line feed, and the buffer it lies in held block 0 before: the
// bytes after it are digits of that block, which must not be read as part of its last
// number.
TEST(BlockProcessor, FinalLineEndsAtTheInputsEndWhateverTheBufferHoldsAfterIt) {
  const std::size_t end = 2 * B + 101;  // where the final line ends, in a third block
  std::string text;
  while (text.size() + 10 <= end - 8) text += "#45454545\n";
  text += std::string(end - 7 - text.size() - 1, ' ') + "\n";
  text += "v 1 2 3";
  ASSERT_EQ(text.size(), end);
  ASSERT_EQ(text[end % B], '4');
  TempDir dir;
  const auto path = dir.Write("final.obj", text);
  for (const Outcome& outcome : {ParseFileWhole(path), ParseString(text)}) {
    EXPECT_FALSE(outcome.code) << outcome.code.message();
    EXPECT_EQ(outcome.lines, LinesOf(text));
    EXPECT_EQ(outcome.positions, (std::vector<float>{1, 2, 3}));
  }
}

TEST(BlockProcessor, FailuresOfOneRange) {
  struct Case {
    const char* input;
    ErrorCode code;
    const char* line;
    std::uint64_t line_num;
  };
  const Case cases[] = {
      // The carriage return of a final line without a line feed reaches ParseLine.
      {"v 1 2 3\nf 1 2 3\r", ErrorCode::ObjectFileParseError, "f 1 2 3\r", 2},
      {"v 1 2 3\r", ErrorCode::ObjectFileParseError, "v 1 2 3\r", 1},
      {"v 1 2 3\n\r", ErrorCode::ObjectFileParseError, "\r", 2},
      // Only one carriage return before the line feed is removed.
      {"v 1 2 3\r\r\n", ErrorCode::ObjectFileParseError, "v 1 2 3\r", 1},
      // The line reported is the one ParseLine saw: its carriage return removed.
      {"v 1 2 3\r\nbad\r\nv 4 5 6\r\n", ErrorCode::ObjectFileParseError, "bad", 2},
      // Line 7 fails: the lines after it are never counted.
      {"v 1 2 3\n\n#\nv 1 2 3\n\nv 1 2 3\nf 1\nv 1 2 3\nbad\n", ErrorCode::PolygonTooFewIndices,
       "f 1", 7},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input '" << c.input << "'");
    const auto path = dir.Write("fails.obj", c.input);
    OpenedFile opened(path);
    std::istringstream stream(c.input);
    const std::vector<Chunk> from_file =
        RunRanges(InputSource{&opened.file, nullptr}, {{0, 1, false}});
    const std::vector<Chunk> from_stream =
        RunRanges(InputSource{nullptr, &stream}, {{0, UINT64_MAX, false}});
    for (const Chunk* chunk : {&from_file[0], &from_stream[0]}) {
      EXPECT_EQ(chunk->error.code, make_error_code(c.code));
      EXPECT_EQ(chunk->error.line, c.line);
      EXPECT_EQ(chunk->error.line_num, c.line_num);
      EXPECT_EQ(chunk->text_lines, c.line_num);
    }
  }
}

// Line lengths in every position a line can take relative to blocks and ranges. Each
// text is parsed as one range and with the plan that puts the line in that position;
// both give the expected outcome.

enum class Where {
  InsideBlock,
  CrossingBlockBoundary,   // from block 0 into block 1 within one range
  CrossingRangeBoundary,   // from range 0 into range 1
  StartingAtRangeBoundary,
  EndingAtRangeBoundary,   // its line feed is the first byte of range 1
  FinalInOwnBlock,         // the final line, without a line feed
  FinalCrossingIntoShortLastRange,  // the last range is short and holds no line feed
};

const char* NameOf(Where where) {
  switch (where) {
    case Where::InsideBlock: return "inside a block";
    case Where::CrossingBlockBoundary: return "crossing a block boundary";
    case Where::CrossingRangeBoundary: return "crossing a range boundary";
    case Where::StartingAtRangeBoundary: return "starting at a range boundary";
    case Where::EndingAtRangeBoundary: return "ending at a range boundary";
    case Where::FinalInOwnBlock: return "final line";
    case Where::FinalCrossingIntoShortLastRange: return "final line into a short last range";
  }
  return "?";
}

struct Placed {
  Text text;
  int long_id = 0;             // vertex id of the long line
  std::uint64_t long_line = 0;  // its 1-based line number
  std::size_t long_offset = 0;
  std::vector<std::uint64_t> starts;  // the plan that puts it there
};

Placed PlaceLongLine(Where where, std::size_t length, bool crlf) {
  Placed placed;
  Text& text = placed.text;
  bool final = false;
  switch (where) {
    case Where::InsideBlock:
      text.FillTo(1000);
      placed.starts = {0, 1};
      break;
    case Where::CrossingBlockBoundary:
      text.FillTo(B - 2000);
      placed.starts = {0, 2};
      break;
    case Where::CrossingRangeBoundary:
      text.FillTo(B - 2000);
      placed.starts = {0, 1};
      break;
    case Where::StartingAtRangeBoundary:
      text.FillTo(B);
      placed.starts = {0, 1};
      break;
    case Where::EndingAtRangeBoundary:
      text.FillTo(B - length);
      placed.starts = {0, 1};
      break;
    case Where::FinalInOwnBlock:
      text.FillTo(2 * B + 1000);
      placed.starts = {0, 1, 2};
      final = true;
      break;
    case Where::FinalCrossingIntoShortLastRange:
      text.FillTo(2 * B - 100);
      placed.starts = {0, 1, 2};
      final = true;
      break;
  }
  placed.long_offset = text.size();
  placed.long_id = text.vertices();
  placed.long_line = LinesOf(text.str()) + 1;
  text.Vertex(length, crlf, final);
  if (!final) {
    text.FillTo(std::max<std::size_t>(text.size() + 3000, 3 * B + 500));
  }
  return placed;
}

TEST(BlockProcessor, LineLengthsInEveryPosition) {
  const Where positions[] = {
      Where::InsideBlock,           Where::CrossingBlockBoundary,
      Where::CrossingRangeBoundary, Where::StartingAtRangeBoundary,
      Where::EndingAtRangeBoundary, Where::FinalInOwnBlock,
      Where::FinalCrossingIntoShortLastRange,
  };
  TempDir dir;
  for (Where where : positions) {
    for (std::size_t length : {4095u, 4096u, 4097u}) {
      for (bool crlf : {false, true}) {
        const bool final = where == Where::FinalInOwnBlock ||
                           where == Where::FinalCrossingIntoShortLastRange;
        if (final && crlf) continue;  // a final carriage return stays: see CarriageReturns
        SCOPED_TRACE(::testing::Message() << NameOf(where) << ", " << length << " bytes"
                                          << (crlf ? " with CR" : ""));
        const Placed placed = PlaceLongLine(where, length, crlf);
        const std::string& text = placed.text.str();
        const auto path = dir.Write("long.obj", text);

        Outcome expected;
        if (length <= kMaxLineLength) {
          expected.lines = LinesOf(text);
          expected.positions = XsFrom0To(placed.text.vertices());
        } else {
          expected.code = make_error_code(ErrorCode::LineTooLong);
          expected.line = text.substr(placed.long_offset, kMaxLineLength);
          expected.line_num = placed.long_line;
        }
        {
          SCOPED_TRACE("one range");
          ExpectSameOutcome(ParseFileWhole(path), expected);
        }
        {
          SCOPED_TRACE("ranges from blocks");
          ExpectSameOutcome(ParseFileWith(path, RangesFromStarts(placed.starts, BlocksOf(text.size()))),
                            expected);
        }
      }
    }
  }
}

TEST(BlockProcessor, LineBeginningAtARangeBoundaryIsParsedByTheEarlierWorker) {
  Text text;
  text.FillTo(B);  // the line feed of the last line of range 0 is its last byte
  const int boundary_id = text.vertices();
  text.Vertex(30).FillTo(2 * B + 77);
  TempDir dir;
  OpenedFile opened(dir.Write("boundary.obj", text.str()));
  ASSERT_EQ(text.str()[B - 1], '\n');

  const auto chunks = RunRanges(InputSource{&opened.file, nullptr}, RangesFromStarts({0, 1}, 3));
  ASSERT_FALSE(chunks[0].error.code);
  ASSERT_FALSE(chunks[1].error.code);
  EXPECT_EQ(chunks[0].text_lines, LinesOf(text.str().substr(0, B)) + 1);
  EXPECT_EQ(chunks[0].position_count, static_cast<std::uint64_t>(boundary_id) + 1);
  EXPECT_EQ(chunks[0].positions.data[3 * boundary_id], float(boundary_id));
  ASSERT_GT(chunks[1].position_count, 0u);
  EXPECT_EQ(chunks[1].positions.data[0], float(boundary_id + 1));
  EXPECT_EQ(chunks[0].text_lines + chunks[1].text_lines, LinesOf(text.str()));
}

TEST(BlockProcessor, CarriageReturnsAtBlockAndRangeBoundaries) {
  struct Case {
    const char* what;
    std::string text;
    ErrorCode code;
    std::string line;
    std::uint64_t line_num;
  };
  std::vector<Case> cases;
  {
    // A carriage return as the last byte of block 0, its line feed the first of block 1.
    Text text;
    text.FillTo(B - 20).Vertex(20, true).FillTo(B + 5000);
    EXPECT_EQ(text.str()[B - 1], '\r');
    EXPECT_EQ(text.str()[B], '\n');
    cases.push_back({"CR LF split by the boundary", text.str(), ErrorCode::NoError, "", 0});
  }
  {
    // The final line, with a carriage return and no line feed, lies in a short last
    // range: the earlier worker parses it, and its carriage return stays.
    Text text;
    text.FillTo(B - 4);
    const std::uint64_t line_num = LinesOf(text.str()) + 1;
    text.Raw("v 1 2 3\r");
    cases.push_back({"final CR crossing into a short last range", text.str(),
                     ErrorCode::ObjectFileParseError, "v 1 2 3\r", line_num});
  }
  {
    Text text;
    text.FillTo(B + 100);
    const std::uint64_t line_num = LinesOf(text.str()) + 1;
    text.Raw("v 1 2 3\r");
    cases.push_back({"final CR in the last range", text.str(), ErrorCode::ObjectFileParseError,
                     "v 1 2 3\r", line_num});
  }
  {
    // A line of a single carriage return right at the range boundary is an empty line.
    Text text;
    text.FillTo(B).Raw("\r\n").FillTo(B + 3000);
    cases.push_back({"CR-only line at the boundary", text.str(), ErrorCode::NoError, "", 0});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.Write("cr.obj", c.text);
    const auto blocks = BlocksOf(c.text.size());
    for (const Outcome& outcome :
         {ParseFileWhole(path), ParseFileWith(path, RangesFromStarts({0, 1}, blocks))}) {
      if (c.code == ErrorCode::NoError) {
        EXPECT_FALSE(outcome.code) << outcome.code.message() << " at " << outcome.line_num;
        EXPECT_EQ(outcome.lines, LinesOf(c.text));
      } else {
        EXPECT_EQ(outcome.code, make_error_code(c.code));
        EXPECT_EQ(outcome.line, c.line);
        EXPECT_EQ(outcome.line_num, c.line_num);
      }
    }
  }
}

TEST(BlockProcessor, RangeWhoseStartHoldsNoLineFeedFailsAtItsFirstLine) {
  for (std::size_t no_feed : {std::size_t{4097}, std::size_t{4200}, 2 * B}) {
    SCOPED_TRACE(no_feed);
    Text text;
    text.FillTo(B - 10);
    text.Raw(std::string(10 + no_feed, 'x'));  // range 1 begins with no_feed bytes
    text.Raw("\n").FillTo(text.size() + 1000);
    TempDir dir;
    OpenedFile opened(dir.Write("start.obj", text.str()));
    const auto blocks = BlocksOf(text.size());

    // Range 1 alone, as its worker sees it.
    const auto chunks = RunRanges(InputSource{&opened.file, nullptr}, {{1, blocks, false}});
    EXPECT_EQ(chunks[0].error.code, make_error_code(ErrorCode::LineTooLong));
    EXPECT_EQ(chunks[0].error.line, text.str().substr(B, kMaxLineLength));
    EXPECT_EQ(chunks[0].error.line_num, 1u);
    EXPECT_EQ(chunks[0].text_lines, 1u);
  }
  // Up to kMaxLineLength bytes before the first line feed belong to the earlier
  // worker's line and are skipped.
  Text text;
  text.FillTo(B).Raw(std::string(4095, ' ') + "\n").FillTo(B + 9000);
  TempDir dir;
  OpenedFile opened(dir.Write("start.obj", text.str()));
  const auto chunks = RunRanges(InputSource{&opened.file, nullptr}, {{1, 2, false}});
  EXPECT_FALSE(chunks[0].error.code);
  EXPECT_EQ(chunks[0].text_lines, LinesOf(text.str().substr(B)) - 1);
}

TEST(BlockProcessor, ShortLastRangeWithoutLineFeedHoldsNoLine) {
  Text text;
  text.FillTo(B - 50);
  text.Raw("v 7 8 9 " + std::string(200, ' '));  // ends 158 bytes into block 1
  TempDir dir;
  OpenedFile opened(dir.Write("tail.obj", text.str()));
  const auto chunks = RunRanges(InputSource{&opened.file, nullptr}, RangesFromStarts({0, 1}, 2));
  ASSERT_FALSE(chunks[0].error.code);
  ASSERT_FALSE(chunks[1].error.code);
  EXPECT_EQ(chunks[1].text_lines, 0u);
  EXPECT_EQ(chunks[1].position_count, 0u);
  EXPECT_EQ(chunks[0].text_lines, LinesOf(text.str()));
  const float* last = chunks[0].positions.data.get() + chunks[0].positions.size - 3;
  EXPECT_EQ(std::vector<float>(last, last + 3), (std::vector<float>{7, 8, 9}));
}

TEST(BlockProcessor, InputEndingAtARangeBoundaryCountsNoExtraLine) {
  Text text;
  text.FillTo(B);  // ends exactly with block 0
  TempDir dir;
  OpenedFile opened(dir.Write("exact.obj", text.str()));
  // A plan made when the file was longer: range 0 still has an extra block to read.
  const auto chunks = RunRanges(InputSource{&opened.file, nullptr}, RangesFromStarts({0, 1}, 2));
  const Outcome outcome = Combine(chunks);
  EXPECT_FALSE(outcome.code);
  EXPECT_EQ(outcome.lines, LinesOf(text.str()));
  EXPECT_EQ(outcome.positions, XsFrom0To(text.vertices()));
}

// Many plans over one text of varied lines: the same lines, once each, in order.

std::string VariedText(int blocks_wanted, unsigned seed) {
  std::mt19937 random(seed);
  Text text;
  while (text.size() < static_cast<std::size_t>(blocks_wanted) * B + 1234) {
    switch (random() % 8) {
      case 0: text.Raw("\n"); break;
      case 1: text.Raw("\r\n"); break;
      case 2: text.Raw("# " + std::string(random() % 3000, 'c') + "\n"); break;
      case 3: text.Vertex(20 + random() % 4000, true); break;
      case 4: text.Raw(random() % 2 ? "f 1 2 -1\n" : "l 1 -1\n"); break;
      default: text.Vertex(12 + random() % 60); break;
    }
  }
  return text.str();
}

TEST(BlockProcessor, EveryPlanParsesEveryLineOnce) {
  TempDir dir;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string text = VariedText(6, seed);
    const auto path = dir.Write("varied.obj", text);
    const std::uint64_t blocks = BlocksOf(text.size());
    const Outcome whole = ParseFileWhole(path);
    ASSERT_FALSE(whole.code) << whole.code.message() << " at " << whole.line_num;
    EXPECT_EQ(whole.lines, LinesOf(text));
    ExpectSameOutcome(ParseString(text), whole);

    std::vector<std::vector<Range>> plans;
    for (std::uint64_t threads : {2u, 3u, 4u, 5u, 16u}) plans.push_back(PlanRanges(blocks, threads));
    plans.push_back(RangesFromStarts({0, 5}, blocks));
    for (const auto& plan : plans) {
      SCOPED_TRACE(::testing::Message() << plan.size() << " ranges");
      ExpectSameOutcome(ParseFileWith(path, plan), whole);
      ExpectSameOutcome(ParseFileWith(path, plan, /*threaded=*/true), whole);
    }
  }
}

TEST(BlockProcessor, CorpusFileParsesAlikeUnderEveryPlan) {
  const std::filesystem::path path = KORVEX_SOURCE_DIR "/../shared/corpus/stanford-bunny.obj";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus not present";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const Outcome whole = ParseFileWhole(path);
  ASSERT_FALSE(whole.code) << whole.code.message() << " at " << whole.line_num;
  EXPECT_EQ(whole.lines, LinesOf(text));
  for (std::uint64_t threads : {2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    ExpectSameOutcome(ParseFileWith(path, PlanRanges(BlocksOf(text.size()), threads), true),
                      whole);
  }
}

// The read pattern, seen through a reader that records every request.

struct Request {
  std::uint64_t offset;
  std::uint64_t size;
  char* destination;
  std::uint64_t lines_before;  // text_lines when the request was made
  std::uint64_t bytes = 0;
};

class RecordingReader : public Reader {
 public:
  RecordingReader(Reader& inner, const Chunk& chunk) : inner_(inner), chunk_(chunk) {}
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size, char* destination) override {
    requests.push_back({offset, size, destination, chunk_.text_lines});
    return inner_.ReadBlock(offset, size, destination);
  }
  ReadResult WaitForResult() override {
    ReadResult result = inner_.WaitForResult();
    requests.back().bytes = result.bytes;
    return result;
  }
  std::vector<Request> requests;

 private:
  Reader& inner_;
  const Chunk& chunk_;
};

TEST(BlockProcessor, StreamOfExactlyOneBlockReadsOneFullAndOneEmptyBlock) {
  Text text;
  text.FillTo(B - 8).Raw("v 1 2 3 ");  // the final line ends exactly with the block
  ASSERT_EQ(text.size(), B);
  std::istringstream stream(text.str());
  StreamReader inner(stream);
  Chunk chunk;
  RecordingReader reader(inner, chunk);
  auto context = NewContext(1);
  ProcessBlocks(reader, 0, UINT64_MAX, false, chunk, *context);

  EXPECT_FALSE(chunk.error.code);
  EXPECT_EQ(chunk.text_lines, LinesOf(text.str()));
  EXPECT_EQ(chunk.position_count, static_cast<std::uint64_t>(text.vertices()) + 1);
  ASSERT_EQ(reader.requests.size(), 2u);
  EXPECT_EQ(reader.requests[0].bytes, B);
  EXPECT_EQ(reader.requests[1].bytes, 0u);
}

TEST(BlockProcessor, NextBlockIsRequestedBeforeTheCurrentOneIsCut) {
  Text text;
  text.FillTo(3 * B + 500);
  TempDir dir;
  OpenedFile opened(dir.Write("order.obj", text.str()));
  sys::FileReader inner(opened.file.fd);
  Chunk chunk;
  RecordingReader reader(inner, chunk);
  auto context = NewContext(1);
  ProcessBlocks(reader, 0, 4, false, chunk, *context);
  ASSERT_FALSE(chunk.error.code);
  EXPECT_EQ(chunk.text_lines, LinesOf(text.str()));

  ASSERT_EQ(reader.requests.size(), 4u);
  for (std::size_t i = 0; i < reader.requests.size(); ++i) {
    SCOPED_TRACE(i);
    const Request& r = reader.requests[i];
    EXPECT_EQ(r.offset, i * B);
    EXPECT_EQ(r.size, B);
    // Blocks land 4096 bytes into a 4096-aligned buffer; two buffers alternate.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.destination - 4096) % 4096, 0u);
    EXPECT_EQ(r.destination, reader.requests[i % 2].destination);
    // Block i + 1 is asked for while no line of block i has been cut yet.
    if (i > 0) {
      EXPECT_EQ(r.lines_before, FeedsIn(text.str(), (i - 1) * B));
    }
  }
  EXPECT_NE(reader.requests[0].destination, reader.requests[1].destination);
}

// The next range's first block is read only as far as a crossing line may reach.
TEST(BlockProcessor, OfTheNextRangesBlockOnlyTheLineWindowIsRead) {
  Text text;
  text.FillTo(3 * B + 500);
  TempDir dir;
  OpenedFile opened(dir.Write("window.obj", text.str()));
  sys::FileReader inner(opened.file.fd);
  Chunk chunk;
  RecordingReader reader(inner, chunk);
  auto context = NewContext(1);
  ProcessBlocks(reader, 0, 3, /*has_next_range=*/true, chunk, *context);
  ASSERT_FALSE(chunk.error.code);
  // Its lines: every line that begins before the next range.
  EXPECT_EQ(chunk.text_lines, FeedsIn(text.str(), 2 * B - 1) + 1);
  ASSERT_EQ(reader.requests.size(), 3u);
  EXPECT_EQ(reader.requests[0].size, B);
  EXPECT_EQ(reader.requests[1].size, B);
  EXPECT_EQ(reader.requests[2].offset, 2 * B);
  EXPECT_EQ(reader.requests[2].size, kMaxLineLength + 1);
}

// Read failures: the reader's code, no line, line number 0.

class FailingReader : public Reader {
 public:
  FailingReader(std::string text, int fail_request, int fail_wait)
      : text_(std::move(text)), fail_request_(fail_request), fail_wait_(fail_wait) {}
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size, char* destination) override {
    offset_ = offset;
    size_ = size;
    destination_ = destination;
    if (++requests_ == fail_request_) return {EIO, std::system_category()};
    return {};
  }
  ReadResult WaitForResult() override {
    if (++waits_ == fail_wait_) return {0, {EIO, std::system_category()}};
    const std::uint64_t bytes =
        offset_ >= text_.size() ? 0 : std::min<std::uint64_t>(size_, text_.size() - offset_);
    if (bytes != 0) std::memcpy(destination_, text_.data() + offset_, bytes);
    return {bytes, {}};
  }

 private:
  std::string text_;
  int fail_request_;
  int fail_wait_;
  int requests_ = 0;
  int waits_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  char* destination_ = nullptr;
};

TEST(BlockProcessor, ReadFailureEndsTheWorkerWithTheReadersCode) {
  Text text;
  text.FillTo(2 * B + 100);
  const std::uint64_t lines_of_block_0 = FeedsIn(text.str(), B);
  struct Case {
    const char* what;
    int fail_request;
    int fail_wait;
    std::uint64_t lines;
  };
  const Case cases[] = {
      {"first request", 1, 0, 0},
      {"first read", 0, 1, 0},
      {"second request", 2, 0, 0},  // made before block 0 is cut
      {"second read", 0, 2, lines_of_block_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingReader reader(text.str(), c.fail_request, c.fail_wait);
    Chunk chunk;
    auto context = NewContext(1);
    ProcessBlocks(reader, 0, 3, false, chunk, *context);
    EXPECT_EQ(chunk.error.code, std::error_code(EIO, std::system_category()));
    EXPECT_EQ(chunk.error.line, "");
    EXPECT_EQ(chunk.error.line_num, 0u);
    EXPECT_EQ(chunk.text_lines, c.lines);
  }
}

TEST(BlockProcessor, ReaderErrorsReachTheChunk) {
  TempDir dir;
  OpenedFile directory(dir.path(), O_RDONLY | O_DIRECTORY);
  std::istringstream failed("v 1 2 3\n");
  failed.setstate(std::ios_base::failbit);
  std::istringstream at_end("");
  at_end.get();  // sets eof and fail

  struct Case {
    const char* what;
    InputSource source;
    std::error_code code;
  };
  const Case cases[] = {
      {"directory", {&directory.file, nullptr}, {EISDIR, std::system_category()}},
      {"failed stream", {nullptr, &failed}, std::make_error_code(std::io_errc::stream)},
      {"stream at its end", {nullptr, &at_end}, std::make_error_code(std::io_errc::stream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chunks = RunRanges(c.source, {{0, UINT64_MAX, false}});
    EXPECT_EQ(chunks[0].error.code, c.code);
    EXPECT_EQ(chunks[0].error.line, "");
    EXPECT_EQ(chunks[0].error.line_num, 0u);
    EXPECT_EQ(chunks[0].text_lines, 0u);
  }
  EXPECT_EQ(failed.rdstate(), std::ios_base::failbit) << "a failed stream is never read";
}

// A resource failure inside the worker: a chunk buffer that cannot grow.
void RigPositionsToFailGrowth(Chunk& chunk) {
  chunk.positions.size = SIZE_MAX / sizeof(float);
  chunk.positions.free = 0;
}

TEST(BlockProcessor, ExceptionInAWorkerFailsTheChunk) {
  for (bool on_own_thread : {false, true}) {
    SCOPED_TRACE(on_own_thread ? "worker thread" : "caller's thread");
    std::istringstream stream("# first\nv 1 2 3\n");
    std::vector<Chunk> chunks(1);
    RigPositionsToFailGrowth(chunks[0]);
    auto context = NewContext(1);
    InputSource source{nullptr, &stream};
    const Range range{0, UINT64_MAX, false};
    if (on_own_thread) {
      std::thread([&] { RunWorker(source, range, chunks[0], *context); }).join();
    } else {
      EXPECT_NO_THROW(RunWorker(source, range, chunks[0], *context));
    }
    EXPECT_EQ(chunks[0].error.code, make_error_code(ErrorCode::InternalError));
    ASSERT_TRUE(chunks[0].exception);
    EXPECT_THROW(std::rethrow_exception(chunks[0].exception), std::bad_alloc);
    chunks[0].positions.size = 0;  // undo the rig before the chunk is destroyed
  }
}

}  // namespace
}  // namespace korvex::detail
