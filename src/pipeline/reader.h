// Block readers: a worker asks for one block with ReadBlock and collects it with
// WaitForResult, parsing the previous block in between.
#pragma once

#include <cstdint>
#include <istream>
#include <system_error>

#include "base/shared_context.h"

namespace korvex::detail {

struct ReadResult {
  std::uint64_t bytes = 0;  // bytes written to the destination; fewer than asked = end of input
  std::error_code error;
};

// One request is outstanding at a time: every ReadBlock is collected by WaitForResult
// before the next. A reader belongs to one worker thread. Readers never throw.
class Reader {
 public:
  virtual ~Reader() = default;
  // Requests size bytes at offset into destination (at least size writable bytes).
  virtual std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size,
                                    char* destination) = 0;
  virtual ReadResult WaitForResult() = 0;

  // Set by the constructor; non-zero means the reader must not be used.
  std::error_code error;
};

namespace sys {

// Reads an OBJ file through its descriptor (not owned) with positioned reads only, so
// several readers may share one descriptor from different threads. WaitForResult reads
// the range requested, from the page cache where it holds it; once a read had to wait
// for the disk, ReadBlock announces each later range to the kernel as read-ahead.
//
// A descriptor that cannot seek (a FIFO, a pipe behind /dev/stdin, a terminal) refuses
// positioned reads; the reader then reads it in sequence, as a stream. That serves one
// reader that asks for the input from offset 0 upwards, block after block, which is how
// the driver reads every input that is not a regular file with a size; any other request
// on such a descriptor fails with ESPIPE.
//
// Built from an opened regular file with a size, the reader delivers that file as it was
// at open: never a byte past that size, and a read that ends before it (the file shrank)
// fails with ErrorCode::FileChanged rather than looking like the end of the input. Built
// from a bare descriptor, it reads up to whatever end the descriptor reports.
class FileReader final : public Reader {
 public:
  explicit FileReader(int fd) noexcept;
  explicit FileReader(const InputFile& file) noexcept;
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size, char* destination) override;
  ReadResult WaitForResult() override;

 private:
  int fd_;
  std::uint64_t size_at_open_ = UINT64_MAX;  // UINT64_MAX: read to the end the file reports
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  char* destination_ = nullptr;
  bool requested_ = false;              // a block was requested before
  bool read_cached_ = true;             // reads try the page cache alone first (ReadCached)
  bool advise_ = false;                 // a read missed the page cache: requests advise
  bool sequential_ = false;             // the descriptor refused a positioned read
  bool made_blocking_ = false;          // O_NONBLOCK was cleared after an EAGAIN
  std::uint64_t sequential_offset_ = 0;  // bytes consumed by sequential reads so far
};

// ErrorCode::FileChanged when the regular file behind file.fd no longer has the size or
// the modification time it had at open (file.status), else no error. Called once every
// read of a load is done, it catches what a read cannot: a file that grew, or that was
// rewritten in place. Other inputs (FIFOs, pipes, devices) are never "changed".
std::error_code CheckUnchanged(const InputFile& file) noexcept;

// Tests only: called with the descriptor and the offset before each read of a regular
// file through an InputFile-built reader, so a test can change the file at an exact
// point of a load. Null (the default) in every real use.
using ReadObserver = void (*)(int fd, std::uint64_t offset);
void SetReadObserverForTesting(ReadObserver observer) noexcept;

}  // namespace sys

// Reads the caller's stream strictly in sequence; request offsets are ignored. A stream
// that is not good at construction sets error to value 1 of the iostream category.
class StreamReader final : public Reader {
 public:
  explicit StreamReader(std::istream& stream);
  std::error_code ReadBlock(std::uint64_t offset, std::uint64_t size, char* destination) override;
  ReadResult WaitForResult() override;

 private:
  std::istream& stream_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  char* destination_ = nullptr;
};

}  // namespace korvex::detail
