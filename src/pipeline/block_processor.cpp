// Block processing: a worker reads its range into two alternating buffers and cuts it into
// lines. Every line is parsed and counted once, by the worker in whose range it begins (one
// beginning exactly at a range start by the previous worker), whatever the range plan.
// Under the full grammar a line is a logical line (physical lines joined by a backslash at
// their end) of any length: one that outgrows the head room is gathered in a string of
// its own, and the worker reads on past its range until its last line ends.
#include "pipeline/block_processor.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/buffer_memory.h"
#include "base/line_feeds.h"
#include "base/number_parser.h"
#include "base/timeline.h"
#include "korvex/error.h"
#include "obj/statement_parser.h"
#include "pipeline/second_pass.h"

namespace korvex::detail {
namespace {

// A block lands at kHeadRoom in its buffer; the unfinished last line of the previous
// block is copied in front of it. A carried line is at most kMaxLineLength bytes long
// (longer ones fail first), so the head room always holds it.
constexpr std::uint64_t kHeadRoom = kMaxLineLength;
// The line feed search may read a few bytes past a block that fills its buffer, and the
// statement readers the padding of a line there (ParseLine with BodyEnd::kPadded).
constexpr std::uint64_t kBufferBytes = kHeadRoom + kBlockSize + kLineFeedPadding;
static_assert(kLineFeedPadding >= kBodyPadding);
// Buffer memory of this size is mapped, so page-aligned, and mostly an earlier parse's.
static_assert(kBufferBytes >= kMappedOnceBytes);

// A line may hold kMaxLineLength bytes before its line feed, so the line feed that ends
// an accepted line lies within the first kLineWindow bytes of the line. The same window
// applies where a line meets a range boundary, so where the ranges fall never decides
// whether a line is accepted.
constexpr std::uint64_t kLineWindow = kMaxLineLength + 1;


const char* FindLineFeed(const char* text, std::uint64_t length) noexcept {
  return static_cast<const char*>(std::memchr(text, '\n', length));
}

std::uint64_t WithoutCarriageReturn(const char* line, std::uint64_t length) noexcept {
  return length != 0 && line[length - 1] == '\r' ? length - 1 : length;
}

void RecordReadFailure(Chunk& chunk, std::error_code code) {
  chunk.error.line.clear();
  chunk.error.line_num = 0;
  chunk.error.code = code;
}

// The code is written last, so a chunk never shows a failure with half its record.
void RecordLineFailure(Chunk& chunk, ErrorCode code, const char* line, std::uint64_t length) {
  chunk.error.line.assign(line, length);
  chunk.error.line_num = chunk.text_lines;
  chunk.error.code = make_error_code(code);
}

// ParseCountedLine in a second pass (context.statement_target set): the worker also stops
// at the statement looked for, which becomes the chunk's failure.
__attribute__((noinline)) bool ParseLineInSecondPass(const char* line, std::uint64_t length,
                                                     Chunk& chunk, SharedContext& context) {
  const ChunkMark before = MarkOf(chunk);
  ErrorCode code = ParseLine<BodyEnd::kPadded>(line, length, chunk, context);
  if (code == ErrorCode::NoError) {
    if (!IsTargetStatement(*context.statement_target, before, chunk)) return true;
    code = ErrorCode::IndexOutOfBounds;
  }
  RecordLineFailure(chunk, code, line, length);
  return false;
}

// Counts the line, parses it and records its failure (or, in a second pass, that it is
// the statement looked for). Returns false when the worker stops. The first pass, which
// every parse makes, tests for the second with one comparison. line[length] is its line
// feed or carriage return, in a block buffer (ParseLine with BodyEnd::kPadded).
bool ParseCountedLine(const char* line, std::uint64_t length, Chunk& chunk,
                      SharedContext& context) {
  ++chunk.text_lines;
  if (context.statement_target != nullptr) {
    return ParseLineInSecondPass(line, length, chunk, context);
  }
  const ErrorCode code = ParseLine<BodyEnd::kPadded>(line, length, chunk, context);
  if (code == ErrorCode::NoError) return true;
  RecordLineFailure(chunk, code, line, length);
  return false;
}

void RecordLineTooLong(Chunk& chunk, const char* line) {
  ++chunk.text_lines;
  RecordLineFailure(chunk, ErrorCode::LineTooLong, line, kMaxLineLength);
}

// The final line of the input, n bytes without a line feed at the end of a block's data:
// a line feed is written after it (in the buffer's padding) to end it as every other
// line ends.
bool ParseFinalLine(char* line, std::uint64_t n, Chunk& chunk, SharedContext& context) {
  line[n] = '\n';
  return ParseCountedLine(line, n, chunk, context);
}

// The extra block: text holds the line that began in this worker's own blocks (carried
// into the head room, possibly empty) followed by the first block of the next range.
// Only that line is parsed; the rest belongs to the next worker.
void FinishCrossingLine(char* text, std::uint64_t n, Chunk& chunk, SharedContext& context) {
  if (n == 0) return;  // the input ended exactly at the range boundary
  const std::uint64_t window = n < kLineWindow ? n : kLineWindow;
  if (const char* lf = FindLineFeed(text, window)) {
    const auto k = static_cast<std::uint64_t>(lf - text);
    ParseCountedLine(text, WithoutCarriageReturn(text, k), chunk, context);
  } else if (n < kLineWindow) {
    // The input ends inside this line: it is the final line, which has no line feed,
    // so a carriage return at its end stays, as for a final line anywhere else.
    ParseFinalLine(text, n, chunk, context);
  } else {
    RecordLineTooLong(chunk, text);
  }
}

// --- The full grammar ---

// Codes of a statement that skip_bad_statements passes over; any other failure (a material
// library, a resource) still ends the parse.
bool IsStatementError(ErrorCode code) noexcept {
  return code == ErrorCode::ObjectFileParseError || code == ErrorCode::IndexOutOfBounds ||
         code == ErrorCode::PolygonTooFewIndices || code == ErrorCode::PolygonTooManyIndices;
}

// Keyword and code of a notice kind, as one key.
std::string NoticeKey(std::string_view keyword, ErrorCode code) {
  std::string key(keyword);
  key.push_back(static_cast<char>(static_cast<int>(code)));
  return key;
}

// Whether a line feed at lf ends a line that goes on in the next one: the byte before it is
// a backslash, or a carriage return after a backslash. Reads lf[-2] and lf[-1].
inline bool ContinuedAt(const char* lf) noexcept {
  return lf[-1] == '\\' || (lf[-1] == '\r' && lf[-2] == '\\');
}

// Gathers the physical lines of the full grammar into logical lines and parses them.
class LogicalLines {
 public:
  enum Status { kFailed, kContinued, kDone };

  LogicalLines(Chunk& chunk, SharedContext& context) : chunk_(chunk), context_(context) {}

  bool pending() const noexcept { return pending_; }

  // The physical line line[0, k), whose line feed is line[k]. The common case (a whole
  // line that parses) is inline; the rest is not.
  Status EndLine(const char* line, std::uint64_t k) {
    if (pending_) return EndPendingLine(line, k);
    const std::uint64_t length = WithoutCarriageReturn(line, k);
    if (length != 0 && line[length - 1] == '\\') return StartContinuedLine(line, length);
    ++chunk_.text_lines;
    if (context_.statement_target != nullptr) {
      return ParseInSecondPass(line, length, chunk_.text_lines, 0) ? kDone : kFailed;
    }
    const ErrorCode code = ParseFullLine<BodyEnd::kPadded>(line, length, chunk_, context_);
    if (code == ErrorCode::NoError) return kDone;
    return Refused(code, line, length, chunk_.text_lines) ? kDone : kFailed;
  }

  // The unfinished end of a block, n bytes without a line feed, when it does not fit the
  // head room or a logical line is pending already.
  void AddTail(const char* text, std::uint64_t n) {
    if (!pending_) {
      text_.clear();
      pending_ = true;
      lines_ = 0;
    }
    text_.append(text, n);
    partial_ = partial_ || n != 0;
    ShrinkUnusedText();
  }

  // The final line of the input, n bytes without a line feed (possibly none). A carriage
  // return and then a backslash at its end are dropped.
  void EndInput(const char* text, std::uint64_t n) {
    if (!pending_) {
      if (n == 0) return;
      text_.assign(text, n);
      lines_ = 0;
    } else {
      text_.append(text, n);
    }
    if (n != 0 || partial_) ++lines_;
    if (lines_ == 0) return;
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    if (!text_.empty() && text_.back() == '\\') text_.pop_back();
    ParsePending();
  }

 private:
  __attribute__((noinline)) Status StartContinuedLine(const char* line, std::uint64_t length) {
    text_.assign(line, length - 1);
    text_.push_back(' ');
    pending_ = true;
    lines_ = 1;
    return kContinued;
  }

  __attribute__((noinline)) Status EndPendingLine(const char* line, std::uint64_t k) {
    text_.append(line, k);
    partial_ = false;
    ++lines_;
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    if (!text_.empty() && text_.back() == '\\') {
      text_.back() = ' ';
      ShrinkUnusedText();
      return kContinued;
    }
    return ParsePending() ? kDone : kFailed;
  }

  // Text the parser does not read (a comment, a statement it skips, blanks) says nothing,
  // so a long logical line of it (a licence header on one line, a device of endless
  // bytes) keeps only its first kMaxNoticeLine bytes, which hold the keyword and all that
  // a notice quotes, and its last two, which decide whether it goes on.
  void ShrinkUnusedText() {
    constexpr std::size_t kKeep = kMaxNoticeLine;
    if (text_.size() <= kKeep + 2) return;
    const std::string_view keyword = StatementKeyword(text_.data(), text_.size());
    const auto offset = static_cast<std::size_t>(keyword.data() - text_.data());
    if (!keyword.empty()) {
      if (offset + kMaxKeywordLength > kKeep) return;  // the keyword may not be whole yet
      if (keyword[0] != '#' && IsParsedKeyword(keyword)) return;
    }
    text_.erase(kKeep, text_.size() - kKeep - 2);
  }

  // The keywords whose statements the full grammar reads; every other one is skipped.
  static bool IsParsedKeyword(std::string_view k) {
    return k == "v" || k == "vt" || k == "vn" || k == "f" || k == "l" || k == "p" ||
           k == "o" || k == "g" || k == "s" || k == "usemtl" || k == "mtllib";
  }

  bool ParsePending() {
    // Errors and notices name the first physical line of the statement; text_lines
    // counts them all.
    ++chunk_.text_lines;
    const std::uint64_t first_line = chunk_.text_lines;
    bool ok;
    if (context_.statement_target != nullptr) {
      ok = ParseInSecondPass(text_.data(), text_.size(), first_line, lines_ - 1);
    } else {
      const ErrorCode code = ParseFullLine(text_.data(), text_.size(), chunk_, context_);
      chunk_.text_lines += lines_ - 1;
      ok = code == ErrorCode::NoError || Refused(code, text_.data(), text_.size(), first_line);
    }
    pending_ = false;
    partial_ = false;
    lines_ = 0;
    // A very long line's memory goes now, not with the worker.
    if (text_.capacity() > kMaxNoticeLine) std::string().swap(text_);
    return ok;
  }

  // A logical line of a second pass (context_.statement_target set): parsed as in the
  // first, then the worker stops at the statement looked for, which becomes the chunk's
  // failure. more_lines: its physical lines after the first.
  __attribute__((noinline)) bool ParseInSecondPass(const char* text, std::uint64_t length,
                                                   std::uint64_t line_num,
                                                   std::uint64_t more_lines) {
    const ChunkMark before = MarkOf(chunk_);
    const ErrorCode code = ParseFullLine(text, length, chunk_, context_);
    chunk_.text_lines += more_lines;
    if (code != ErrorCode::NoError) return Refused(code, text, length, line_num);
    if (!IsTargetStatement(*context_.statement_target, before, chunk_)) return true;
    chunk_.error.line.assign(text, length < kMaxNoticeLine ? length : kMaxNoticeLine);
    chunk_.error.line_num = line_num;
    chunk_.error.code = make_error_code(ErrorCode::IndexOutOfBounds);
    return false;
  }

  // A line that ParseFullLine did not accept: a notice when it is skipped (true), else
  // the chunk's failure (false).
  __attribute__((noinline)) bool Refused(ErrorCode code, const char* text, std::uint64_t length, std::uint64_t line_num) {
    if (code == ErrorCode::StatementSkipped ||
        (context_.skip_bad_statements && IsStatementError(code))) {
      AddNotice(code, text, length, line_num);
      return true;
    }
    chunk_.error.line.assign(text, length < kMaxNoticeLine ? length : kMaxNoticeLine);
    chunk_.error.line_num = line_num;
    chunk_.error.code = make_error_code(code);
    return false;
  }

  void AddNotice(ErrorCode code, const char* text, std::uint64_t length,
                 std::uint64_t line_num) {
    AddTo(chunk_.notice_summary, code, {}, text, length, line_num);
    if (chunk_.notices_overflowed) return;
    const std::string_view keyword = StatementKeyword(text, length);
    std::vector<NoticeRecord>& notices = chunk_.notices;
    if (!notices.empty() && notices.back().code == code && notices.back().keyword == keyword) {
      ++notices.back().count;
      return;
    }
    const auto [found, added] = kinds_.emplace(NoticeKey(keyword, code), notices.size());
    if (!added) {
      ++notices[found->second].count;
      return;
    }
    if (notices.size() == kMaxNoticeKinds) {
      // No OBJ file: from now on only the summary counts.
      chunk_.notices_overflowed = true;
      std::vector<NoticeRecord>().swap(notices);
      kinds_ = {};
      return;
    }
    AddTo(notices, code, keyword, text, length, line_num);
  }

  // A new kind at the end of list; in the summary (one entry per code) also a known one.
  static void AddTo(std::vector<NoticeRecord>& list, ErrorCode code, std::string_view keyword,
                    const char* text, std::uint64_t length, std::uint64_t line_num) {
    if (keyword.empty()) {
      for (NoticeRecord& record : list) {
        if (record.code == code) {
          ++record.count;
          return;
        }
      }
    }
    NoticeRecord& record = list.emplace_back();
    record.code = code;
    record.keyword.assign(keyword);
    record.line.assign(text, length < kMaxNoticeLine ? length : kMaxNoticeLine);
    record.line_num = line_num;
    record.count = 1;
  }

  Chunk& chunk_;
  SharedContext& context_;
  std::string text_;            // the logical line gathered so far
  bool pending_ = false;        // text_ holds the start of a logical line
  bool partial_ = false;        // its last physical line has no line feed yet
  std::uint64_t lines_ = 0;     // physical lines of text_ that ended in a line feed
  std::unordered_map<std::string, std::size_t> kinds_;  // keyword + code -> notice
};

// ProcessBlocks under the full grammar. A range other than the first begins after the
// first line feed at or past its start that ends a logical line; the worker goes on past
// its range until the logical line that ends at or after the range end is done (a range
// start belongs to the previous worker's line, as in the specified grammar). The two bytes
// before a range are read first, so that a line feed right at its start knows whether the
// line before it goes on.
void ProcessFullBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                       bool has_next_range, Chunk& chunk, SharedContext& context,
                       BlockBuffers& buffers) {
  char* current = buffers.Get(0);
  char* other = buffers.Get(1);
  // The last block of a range with a next one is that range's first.
  const std::uint64_t range_end = has_next_range ? (end_block - 1) * kBlockSize : UINT64_MAX;

  // Reads block b into buffer's block place; false (and the chunk's error) on failure.
  auto read = [&](std::uint64_t b, char* buffer) {
    if (std::error_code failure = reader.ReadBlock(b * kBlockSize, kBlockSize, buffer + kHeadRoom)) {
      RecordReadFailure(chunk, failure);
      return false;
    }
    return true;
  };
  auto wait = [&](ReadResult& result) {
    result = reader.WaitForResult();
    if (result.error) RecordReadFailure(chunk, result.error);
    return !result.error;
  };

  char before[2] = {0, 0};
  ReadResult block;
  if (first_block != 0) {
    if (std::error_code failure = reader.ReadBlock(first_block * kBlockSize - 2, 2, before)) {
      RecordReadFailure(chunk, failure);
      return;
    }
    if (!wait(block)) return;
  }
  if (!read(first_block, current) || !wait(block)) return;
  std::uint64_t current_block = first_block;
  char* p = current + kHeadRoom;
  std::uint64_t n = block.bytes;
  bool short_block = n < kBlockSize;
  // The input offset of a byte in the current buffer (carried bytes lie before the block).
  auto offset_of = [&](const char* at) {
    return current_block * kBlockSize + static_cast<std::uint64_t>(at - (current + kHeadRoom));
  };

  if (first_block != 0) {
    p[-2] = before[0];
    p[-1] = before[1];
    while (true) {
      const char* lf = FindLineFeed(p, n);
      while (lf != nullptr && ContinuedAt(lf)) {
        lf = FindLineFeed(lf + 1, n - static_cast<std::uint64_t>(lf + 1 - p));
      }
      if (lf != nullptr) {
        if (offset_of(lf) >= range_end) return;  // the range lies inside one line
        n -= static_cast<std::uint64_t>(lf + 1 - p);
        p = const_cast<char*>(lf) + 1;
        break;
      }
      // The input ends inside the previous worker's line, or the range does: either way
      // it holds no line of its own (and a line over many ranges is read once, by its
      // owner, not once per range).
      if (short_block || offset_of(p + n) >= range_end) return;
      if (!read(current_block + 1, other)) return;
      char* next = other + kHeadRoom;
      next[-2] = p[n - 2];
      next[-1] = p[n - 1];
      if (!wait(block)) return;
      std::swap(current, other);
      ++current_block;
      p = next;
      n = block.bytes;
      short_block = n < kBlockSize;
    }
  } else if (n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
    p += 3;  // a UTF-8 byte order mark
    n -= 3;
  }
  if (first_block >= end_block) return;

  LogicalLines lines(chunk, context);
  while (true) {
    const std::uint64_t next_block = current_block + 1;
    const bool last = short_block || (!has_next_range && next_block == end_block);
    if (!last && !read(next_block, other)) return;

    // A logical line done at a line feed this far from the block start or further ends
    // the worker's share.
    const char* const block_start = current + kHeadRoom;
    const std::int64_t stop_distance =
        range_end == UINT64_MAX
            ? INT64_MAX
            : static_cast<std::int64_t>(range_end - current_block * kBlockSize);
    while (n != 0) {
      const char* lf = FindLineFeedPadded(p, n);
      if (lf == nullptr) break;
      const auto k = static_cast<std::uint64_t>(lf - p);
      const LogicalLines::Status status = lines.EndLine(p, k);
      if (status == LogicalLines::kFailed) return;
      p += k + 1;
      n -= k + 1;
      if (lf - block_start >= stop_distance && status == LogicalLines::kDone) return;
    }
    CoverNewTriples(chunk);
    if (last) {
      lines.EndInput(p, n);
      return;
    }
    char* carried = other + kHeadRoom;
    if (!lines.pending() && n <= kHeadRoom) {
      carried -= n;
      if (n != 0) std::memcpy(carried, p, n);
    } else {
      lines.AddTail(p, n);
      n = 0;
    }
    if (!wait(block)) return;
    std::swap(current, other);
    current_block = next_block;
    p = carried;
    n += block.bytes;
    short_block = block.bytes < kBlockSize;
  }
}

}  // namespace

BlockBuffers::~BlockBuffers() {
  for (char* buffer : buffers_) ReleaseOnceMemory(buffer, kBufferBytes);
}

// Throws std::bad_alloc; RunRange turns that into the chunk's error.
char* BlockBuffers::Get(int which) {
  if (buffers_[which] == nullptr) {
    buffers_[which] = static_cast<char*>(AllocateOnceMemory(kBufferBytes));
  }
  return buffers_[which];
}

void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context) {
  BlockBuffers buffers;
  ProcessBlocks(reader, first_block, end_block, has_next_range, chunk, context, buffers);
}

void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context,
                   BlockBuffers& buffers) {
  if (context.grammar == Grammar::Full) {
    ProcessFullBlocks(reader, first_block, end_block, has_next_range, chunk, context, buffers);
    return;
  }
  char* current = buffers.Get(0);
  char* other = buffers.Get(1);

  if (std::error_code failure = reader.ReadBlock(first_block * kBlockSize, kBlockSize,
                                                 current + kHeadRoom)) {
    RecordReadFailure(chunk, failure);
    return;
  }
  ReadResult block = reader.WaitForResult();
  if (block.error) {
    RecordReadFailure(chunk, block.error);
    return;
  }
  char* p = current + kHeadRoom;
  std::uint64_t n = block.bytes;
  bool short_block = n < kBlockSize;

  // The bytes before the first line feed of a later range end a line that the previous
  // worker parses as its crossing line.
  if (first_block != 0) {
    const std::uint64_t window = n < kLineWindow ? n : kLineWindow;
    if (const char* lf = FindLineFeed(p, window)) {
      const auto skipped = static_cast<std::uint64_t>(lf - p) + 1;
      p += skipped;
      n -= skipped;
    } else if (n >= kLineWindow) {
      RecordLineTooLong(chunk, p);
      return;
    } else {
      return;  // the input ends inside the previous worker's line: nothing of our own
    }
  }
  if (first_block >= end_block) return;

  for (std::uint64_t current_block = first_block;;) {
    const std::uint64_t next_block = current_block + 1;
    const bool extra_block = has_next_range && next_block == end_block;
    const bool last = next_block == end_block || short_block;

    // Ask for the next block before cutting this one, so it arrives meanwhile. Of the
    // next range's first block only the line window is read: the crossing line ends
    // there or is too long, and the rest belongs to the next worker.
    if (!last) {
      const bool crossing = has_next_range && next_block + 1 == end_block;
      if (std::error_code failure = reader.ReadBlock(next_block * kBlockSize,
                                                     crossing ? kLineWindow : kBlockSize,
                                                     other + kHeadRoom)) {
        RecordReadFailure(chunk, failure);
        return;
      }
    }
    if (extra_block) {
      FinishCrossingLine(p, n, chunk, context);
      return;
    }

    while (n != 0) {
      const char* lf = FindLineFeedPadded(p, n);
      if (lf == nullptr) break;
      const auto k = static_cast<std::uint64_t>(lf - p);
      if (k > kMaxLineLength) {
        RecordLineTooLong(chunk, p);
        return;
      }
      if (!ParseCountedLine(p, WithoutCarriageReturn(p, k), chunk, context)) return;
      p += k + 1;
      n -= k + 1;
    }
    CoverNewTriples(chunk);  // while the block's triples are still in cache

    // The n bytes left hold no line feed.
    if (n > kMaxLineLength) {
      RecordLineTooLong(chunk, p);
      return;
    }
    if (last) {
      // The final line of the input, without a line feed: parsed as it is.
      if (n != 0) ParseFinalLine(p, n, chunk, context);
      return;
    }
    char* carried = other + kHeadRoom - n;
    if (n != 0) std::memcpy(carried, p, n);

    block = reader.WaitForResult();
    if (block.error) {
      RecordReadFailure(chunk, block.error);
      return;
    }
    p = carried;
    n += block.bytes;
    short_block = block.bytes < kBlockSize;
    std::swap(current, other);
    current_block = next_block;
  }
}

void RunRange(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
              bool has_next_range, Chunk& chunk, SharedContext& context) noexcept {
  BlockBuffers buffers;
  RunRange(reader, first_block, end_block, has_next_range, chunk, context, buffers);
}

void RunRange(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
              bool has_next_range, Chunk& chunk, SharedContext& context,
              BlockBuffers& buffers) noexcept {
  try {
    const TimelinePhase phase("read+parse");
    if (reader.error) {
      RecordReadFailure(chunk, reader.error);
      return;
    }
    ProcessBlocks(reader, first_block, end_block, has_next_range, chunk, context, buffers);
    CoverNewTriples(chunk);
  } catch (...) {
    chunk.error.line.clear();
    chunk.error.line_num = 0;
    chunk.error.code = make_error_code(ErrorCode::InternalError);
    chunk.exception = std::current_exception();
  }
}

}  // namespace korvex::detail
