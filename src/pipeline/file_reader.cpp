// FileReader: positioned reads of the OBJ file; once a read finds the file's pages not in
// the page cache, each later request is announced to the kernel as read-ahead. Only
// pread, preadv2 and posix_fadvise touch the descriptor of a seekable
// file, so readers on several threads share it without a shared file position; one that
// cannot seek is read in sequence by its single reader. A regular file is read to the
// size it had at open, and any sign that it changed since is an error, never a success.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/cancel.h"
#include "korvex/error.h"
#include "pipeline/reader.h"

namespace korvex::detail::sys {
namespace {

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Linux reads each pread through the page cache: there is no per-descriptor switch that
// bypasses it short of O_DIRECT, which would make every parse of a file hit the disk
// again. The parse reads every byte once, so say so: NOREUSE keeps the file's pages from
// being promoted over the caller's working set. A hint only; its result does not matter.
void AdviseReadOnce(int fd) noexcept { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE); }

// Starts fetching [offset, offset + size) into the page cache while the worker parses
// the block before it. Ignored when it fails: the hint fails only where the read then
// reports the real problem (a bad descriptor), on a pipe, which is read in sequence, or
// on a file system that takes no advice, where a readable file must still be read.
void AdviseWillNeed(int fd, std::uint64_t offset, std::uint64_t size) noexcept {
  if (offset > kMaxFileOffset || size > kMaxFileOffset - offset) return;
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                        POSIX_FADV_WILLNEED);
}

std::atomic<ReadObserver> read_observer{nullptr};

// A positioned read that takes only what the page cache holds: fewer bytes than asked
// (possibly none, as -1 with EAGAIN) where the rest would wait for the disk. -1 with
// EOPNOTSUPP where the system or the file system cannot read so.
ssize_t ReadCached(int fd, char* into, std::size_t count, off_t position) noexcept {
#ifdef RWF_NOWAIT
  iovec part{into, count};
  return ::preadv2(fd, &part, 1, position, RWF_NOWAIT);
#else
  (void)fd, (void)into, (void)count, (void)position;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

constexpr std::uint64_t kSmallFileBytes = std::uint64_t{1} << 18;  // one block

// A regular file that reports a size is read to that size; /proc files report 0 and are
// read to their end, as streams are.
std::uint64_t SizeAtOpen(const InputFile& file) noexcept {
  if (!S_ISREG(file.status.st_mode) || file.status.st_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(file.status.st_size);
}

}  // namespace

FileReader::FileReader(int fd) noexcept : fd_(fd) {
  error = std::error_code(0, std::system_category());
  AdviseReadOnce(fd_);
}

// A file of one block has too few pages for the hint to matter; it would only add a
// system call to every small load.
FileReader::FileReader(const InputFile& file) noexcept
    : fd_(file.fd), size_at_open_(SizeAtOpen(file)) {
  error = std::error_code(0, std::system_category());
  if (size_at_open_ > kSmallFileBytes) AdviseReadOnce(fd_);
}

std::error_code FileReader::ReadBlock(std::uint64_t offset, std::uint64_t size,
                                      char* destination) {
  offset_ = offset;
  size_ = size;
  destination_ = destination;
  // A worker collects its first request at once, having nothing to parse meanwhile: the
  // advice would only add a system call to every small parse. Nor is it given while the
  // reads find the file in the page cache, where it only looks up every page once more
  // (a tenth of the read's own kernel time), under a lock the file's readers share.
  if (requested_ && advise_) AdviseWillNeed(fd_, offset, size);
  requested_ = true;
  return std::error_code(0, std::system_category());
}

// Fewer bytes than requested means the end of the file, so a read that stops early for
// any other reason (a signal, a file system that returns short counts, a pipe that holds
// less than a block) is continued until the request is filled, the input ends or a read
// fails. With a size at open the request ends there, and an end before it is a change.
ReadResult FileReader::WaitForResult() {
  ReadResult result;
  result.error = std::error_code(0, std::system_category());
  if (sequential_ && offset_ != sequential_offset_) {
    result.error = std::error_code(ESPIPE, std::system_category());
    return result;  // a stream cannot go back or skip ahead
  }
  if (offset_ > kMaxFileOffset) return result;  // past the end of any file

  std::uint64_t wanted = size_;
  const bool sized = size_at_open_ != UINT64_MAX;
  if (sized) {
    wanted = offset_ >= size_at_open_ ? 0
             : size_at_open_ - offset_ < size_ ? size_at_open_ - offset_
                                                : size_;
    if (const ReadObserver observer = read_observer.load(std::memory_order_relaxed)) {
      observer(fd_, offset_);
    }
  }

  std::uint64_t done = 0;
  while (done < wanted) {
    std::uint64_t want = wanted - done;
    if (want > static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max())) {
      want = static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max());
    }
    const std::uint64_t position = offset_ + done;
    if (position > kMaxFileOffset) break;
    char* const into = destination_ + done;
    const auto count = static_cast<std::size_t>(want);
    // A stream may hold back its next bytes for ever: wait for them in steps that let
    // the caller give up (see base/cancel.h).
    if (sequential_) {
      if (const std::error_code stop = WaitReadable(fd_)) {
        result.error = stop;
        return result;
      }
    }
    ssize_t got = -1;
    if (sequential_) {
      got = ::read(fd_, into, count);
    } else {
      // From the page cache if it holds the bytes; a part it lacks is waited for by a
      // plain read, and from then on requests are announced ahead.
      if (read_cached_) {
        got = ReadCached(fd_, into, count, static_cast<off_t>(position));
        if (got < 0 && errno == EOPNOTSUPP) read_cached_ = false;
        if (got < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
          advise_ = true;
          got = ::pread(fd_, into, count, static_cast<off_t>(position));
        } else if (got > 0 && static_cast<std::uint64_t>(got) < want) {
          advise_ = true;
        }
      } else {
        got = ::pread(fd_, into, count, static_cast<off_t>(position));
      }
    }
    if (got < 0) {
      // A signal: retried unless the caller gave up meanwhile. A FIFO opened without
      // blocking may have nothing yet: wait again.
      if (errno == EINTR || (sequential_ && errno == EAGAIN)) {
        if (const std::error_code stop = StopRequested()) {
          result.error = stop;
          return result;
        }
        continue;
      }
      // The driver leaves a regular file with a size in the non-blocking mode of its
      // open, which reads of file content ignore; should a file system honour it after
      // all, the descriptor is made blocking once and the read tried again.
      if (errno == EAGAIN && !sequential_ && !made_blocking_) {
        made_blocking_ = true;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) != 0 &&
            ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
          continue;
        }
        errno = EAGAIN;
      }
      // Nothing was consumed by the refused pread: the stream still starts at byte 0.
      if (errno == ESPIPE && !sequential_ && position == 0) {
        sequential_ = true;
        continue;
      }
      result.error = std::error_code(errno, std::system_category());
      return result;  // bytes 0: a failed read delivers nothing
    }
    if (got == 0) {
      if (sized && !sequential_) {
        result.error = make_error_code(ErrorCode::FileChanged);  // it shrank
        return result;
      }
      break;
    }
    done += static_cast<std::uint64_t>(got);
  }
  if (sequential_) sequential_offset_ = offset_ + done;
  result.bytes = done;
  return result;
}

std::error_code CheckUnchanged(const InputFile& file) noexcept {
  if (!S_ISREG(file.status.st_mode)) return {};
  struct stat now {};
  if (::fstat(file.fd, &now) != 0) return {errno, std::system_category()};
  if (now.st_size != file.status.st_size || now.st_mtim.tv_sec != file.status.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != file.status.st_mtim.tv_nsec) {
    return make_error_code(ErrorCode::FileChanged);
  }
  return {};
}

void SetReadObserverForTesting(ReadObserver observer) noexcept {
  read_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace korvex::detail::sys
