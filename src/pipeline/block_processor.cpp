// Block processing: a worker reads its range into two alternating buffers and cuts it into
// lines. Every line is parsed and counted once, by the worker in whose range it begins (one
// beginning exactly at a range start by the previous worker), whatever the range plan.
#include "pipeline/block_processor.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/buffer_memory.h"
#include "base/line_feeds.h"
#include "korvex/error.h"
#include "obj/statement_parser.h"
#include "pipeline/second_pass.h"

namespace korvex::detail {
namespace {

// A block lands at kHeadRoom in its buffer; the unfinished last line of the previous
// block is copied in front of it. A carried line is at most kMaxLineLength bytes long
// (longer ones fail first), so the head room always holds it.
constexpr std::uint64_t kHeadRoom = kMaxLineLength;
// The line feed search may read a few bytes past a block that fills its buffer.
constexpr std::uint64_t kBufferBytes = kHeadRoom + kBlockSize + kLineFeedPadding;
// Buffer memory of this size is mapped, so page-aligned, and mostly an earlier parse's.
static_assert(kBufferBytes >= kMappedOnceBytes);

// A line may hold kMaxLineLength bytes before its line feed, so the line feed that ends
// an accepted line lies within the first kLineWindow bytes of the line. The same window
// applies where a line meets a range boundary, so where the ranges fall never decides
// whether a line is accepted.
constexpr std::uint64_t kLineWindow = kMaxLineLength + 1;

struct BufferDelete {
  void operator()(char* buffer) const noexcept { ReleaseOnceMemory(buffer, kBufferBytes); }
};
using BlockBuffer = std::unique_ptr<char, BufferDelete>;

// Throws std::bad_alloc; RunWorker turns that into the chunk's error.
BlockBuffer AllocateBlockBuffer() {
  return BlockBuffer(static_cast<char*>(AllocateOnceMemory(kBufferBytes)));
}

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

// Counts the line, parses it and records its failure (or, in a second pass, that it is
// the statement looked for). Returns false when the worker stops.
bool ParseCountedLine(const char* line, std::uint64_t length, Chunk& chunk,
                      SharedContext& context) {
  ++chunk.text_lines;
  const StatementTarget* const target = context.statement_target;
  const ChunkMark before = target != nullptr ? MarkOf(chunk) : ChunkMark{};
  ErrorCode code = ParseLine(line, length, chunk, context);
  if (code == ErrorCode::NoError) {
    if (target == nullptr || !IsTargetStatement(*target, before, chunk)) return true;
    code = ErrorCode::IndexOutOfBounds;
  }
  RecordLineFailure(chunk, code, line, length);
  return false;
}

void RecordLineTooLong(Chunk& chunk, const char* line) {
  ++chunk.text_lines;
  RecordLineFailure(chunk, ErrorCode::LineTooLong, line, kMaxLineLength);
}

// The extra block: text holds the line that began in this worker's own blocks (carried
// into the head room, possibly empty) followed by the first block of the next range.
// Only that line is parsed; the rest belongs to the next worker.
void FinishCrossingLine(const char* text, std::uint64_t n, Chunk& chunk,
                        SharedContext& context) {
  if (n == 0) return;  // the input ended exactly at the range boundary
  const std::uint64_t window = n < kLineWindow ? n : kLineWindow;
  if (const char* lf = FindLineFeed(text, window)) {
    const auto k = static_cast<std::uint64_t>(lf - text);
    ParseCountedLine(text, WithoutCarriageReturn(text, k), chunk, context);
  } else if (n < kLineWindow) {
    // The input ends inside this line: it is the final line, which has no line feed,
    // so a carriage return at its end stays, as for a final line anywhere else.
    ParseCountedLine(text, n, chunk, context);
  } else {
    RecordLineTooLong(chunk, text);
  }
}

}  // namespace

void ProcessBlocks(Reader& reader, std::uint64_t first_block, std::uint64_t end_block,
                   bool has_next_range, Chunk& chunk, SharedContext& context) {
  BlockBuffer first_buffer = AllocateBlockBuffer();
  BlockBuffer second_buffer = AllocateBlockBuffer();
  char* current = first_buffer.get();
  char* other = second_buffer.get();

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

    // Ask for the next block before cutting this one, so it arrives meanwhile.
    if (!last) {
      if (std::error_code failure = reader.ReadBlock(next_block * kBlockSize, kBlockSize,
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

    // The n bytes left hold no line feed.
    if (n > kMaxLineLength) {
      RecordLineTooLong(chunk, p);
      return;
    }
    if (last) {
      // The final line of the input, without a line feed: parsed as it is.
      if (n != 0) ParseCountedLine(p, n, chunk, context);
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

void RunWorker(InputSource source, std::uint64_t first_block, std::uint64_t end_block,
               bool has_next_range, Chunk& chunk, std::shared_ptr<SharedContext> context) {
  // Nothing may escape: on a worker thread an exception would end the process, and on
  // any thread a worker that does not signal leaves the driver waiting for ever. A caught
  // exception fails the chunk and is kept for the driver to rethrow on its own thread.
  try {
    auto run = [&](Reader& reader) {
      if (reader.error) {
        RecordReadFailure(chunk, reader.error);
        return;
      }
      ProcessBlocks(reader, first_block, end_block, has_next_range, chunk, *context);
    };
    if (source.file != nullptr) {
      sys::FileReader reader(source.file->fd);
      run(reader);
    } else if (source.stream != nullptr) {
      StreamReader reader(*source.stream);
      run(reader);
    } else {
      RecordReadFailure(chunk, make_error_code(ErrorCode::InternalError));
    }
  } catch (...) {
    chunk.error.line.clear();
    chunk.error.line_num = 0;
    chunk.error.code = make_error_code(ErrorCode::InternalError);
    chunk.exception = std::current_exception();
  }

  // After the last write to the chunk; the reader is gone already. The driver may
  // destroy the chunk as soon as the last worker has fulfilled parse_done.
  if (context->pending_tasks.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    context->parse_done.set_value();
  }
}

}  // namespace korvex::detail
