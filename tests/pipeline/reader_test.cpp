// Block readers: FileReader over a descriptor (ranges, the end of the file, read errors,
// readers sharing one descriptor) and StreamReader over caller streams in every state.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ios>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/reader.h"
#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

using korvex::testing::TempDir;

// Bytes that differ at every position of a small file, so a wrong offset shows.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  // Since 7 and 26 share no factor, 26 neighbouring bytes are 26 different letters, and i / 26
  // shifts each next run by one: index 0 gives 'a', 1 gives 'h', 26 gives 'b'. The text repeats
  // after 26 * 26 = 676 bytes, so a read that is off by a multiple of 676 looks right. An error of
  // one 4096-byte block does show, being 40 more than such a multiple.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Owns an opened descriptor until the end of the scope. A failed open leaves -1 for the test to
// check, and readers are only lent the number, so the Descriptor has to outlive them.
class Descriptor {
 public:
  explicit Descriptor(const std::string& path, int flags = O_RDONLY)
      : fd_(::open(path.c_str(), flags)) {}
  ~Descriptor() {
    if (fd_ != -1) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in the meantime.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(FileReader, ConstructionNeverFails) {
  // A bad descriptor is not noticed here: it shows as EBADF in the result of the first read, which
  // ReadFailuresCarryTheSystemErrorAndNoBytes checks.
  sys::FileReader reader(-1);
  EXPECT_EQ(reader.error.value(), 0);
  // A value of 0 says nothing about the category, so that is checked by its address.
  EXPECT_EQ(&reader.error.category(), &std::system_category());
}

TEST(FileReader, DeliversExactlyTheRequestedRangeOrUpToTheEnd) {
  constexpr std::uint64_t kSize = 10000;
  TempDir dir;
  const std::string content = Pattern(kSize);
  Descriptor fd(dir.Write("data.bin", content).string());
  ASSERT_NE(fd.get(), -1);

  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t expected_bytes;
  };
  // In the row near the top of the range, offset + size wraps round to 4085, which would pass for
  // a position inside the file. As a signed 64-bit off_t the offset is -11, which pread refuses
  // with EINVAL. The expected outcome is still zero bytes and no error, as for the other offsets
  // past the end.
  const Case cases[] = {
      {0, 4096, 4096},
      {1, 100, 100},                // unaligned offset
      {kSize - 1, 1, 1},            // the last byte
      {9000, 4096, 1000},           // reaches past the end: the bytes up to it
      {0, 262144, kSize},           // a whole block from a small file
      {kSize, 4096, 0},             // exactly at the end
      {kSize + 5000, 4096, 0},      // beyond the end
      {std::numeric_limits<std::uint64_t>::max() - 10, 4096, 0},  // beyond any file
      {5, 0, 0},                    // an empty request
  };
  // One reader serves the cases in turn, so the offsets jump forwards and backwards; a regular
  // file allows that, a pipe does not.
  sys::FileReader reader(fd.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " size " << c.size);
    // The extra byte keeps buffer[expected_bytes] valid even when the request is filled completely
    // or has size 0. '#' never occurs in Pattern, so an overrun shows: for offset 9000, bytes 0 to
    // 999 are content and byte 1000 must still be '#'.
    std::vector<char> buffer(c.size + 1, '#');
    // ReadBlock only reports whether the request was accepted. The byte count and any read error
    // come from WaitForResult, so the buffer is examined after that call.
    EXPECT_FALSE(reader.ReadBlock(c.offset, c.size, buffer.data()));
    const ReadResult result = reader.WaitForResult();
    EXPECT_FALSE(result.error) << result.error.message();
    ASSERT_EQ(result.bytes, c.expected_bytes);
    if (c.expected_bytes != 0) {
      EXPECT_EQ(std::string(buffer.data(), c.expected_bytes),
                content.substr(c.offset, c.expected_bytes));
    }
    EXPECT_EQ(buffer[c.expected_bytes], '#') << "wrote past the delivered bytes";
  }
}

// Pages the page cache does not hold (dropped once the file reached the disk) are waited
// for and delivered as any others, and the blocks after them too.
TEST(FileReader, FileOutsideThePageCacheIsReadAlike) {
  // Gives four requests: three full blocks and a last one of 1234 bytes.
  constexpr std::uint64_t kSize = 3 * 262144 + 1234;
  TempDir dir;
  const std::string content = Pattern(kSize);
  Descriptor fd(dir.Write("cold.bin", content).string());
  ASSERT_NE(fd.get(), -1);
  // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so the data must be written out before
  // the advice can drop it.
  ASSERT_EQ(::fdatasync(fd.get()), 0);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  sys::FileReader reader(fd.get());
  std::string read;
  // The offset advances by the full block, not by the bytes received, so a short read in the
  // middle leaves a gap that the final comparison finds.
  for (std::uint64_t offset = 0; offset < kSize; offset += 262144) {
    std::vector<char> buffer(262144);
    EXPECT_FALSE(reader.ReadBlock(offset, buffer.size(), buffer.data()));
    const ReadResult result = reader.WaitForResult();
    ASSERT_FALSE(result.error) << result.error.message();
    read.append(buffer.data(), result.bytes);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of almost 800 KB.
  EXPECT_TRUE(read == content);
}

TEST(FileReader, ReadFailuresCarryTheSystemErrorAndNoBytes) {
  TempDir dir;
  struct Case {
    const char* what;
    int fd;
    int expected_errno;
  };
  Descriptor directory(dir.path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_NE(directory.get(), -1);
  Descriptor write_only(dir.Write("w.bin", "abc").string(), O_WRONLY);
  ASSERT_NE(write_only.get(), -1);
  // The rows hold bare numbers, so directory and write_only must stay open until the loop has
  // finished.
  const Case cases[] = {
      {"directory", directory.get(), EISDIR},
      {"not a descriptor", -1, EBADF},
      {"opened for writing only", write_only.get(), EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys::FileReader reader(c.fd);
    char buffer[64];
    // The read-ahead advisory is a hint: the request is made, the read reports.
    EXPECT_FALSE(reader.ReadBlock(0, sizeof buffer, buffer));
    const ReadResult result = reader.WaitForResult();
    EXPECT_EQ(result.bytes, 0u);
    // Equality of error codes covers the category too: the same errno in the generic category
    // would not match.
    EXPECT_EQ(result.error, std::error_code(c.expected_errno, std::system_category()));
  }
}

TEST(FileReader, ReadersOnSeveralThreadsShareOneDescriptor) {
  constexpr std::uint64_t kBlock = 65536;
  constexpr int kReaders = 8;
  constexpr int kBlocksPerReader = 6;
  TempDir dir;
  // The 123 extra bytes lie after the last block requested, so each read can be expected to return
  // a full kBlock.
  const std::string content = Pattern(kBlock * kReaders * kBlocksPerReader + 123);
  Descriptor fd(dir.Write("shared.bin", content).string());
  ASSERT_NE(fd.get(), -1);

  // Reader r reads blocks r, r + kReaders, ... so neighbouring reads interleave.
  std::vector<int> mismatches(kReaders, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    // r is copied because the loop changes it while threads run. The other captures are
    // references, which stay valid because the threads are joined before the test returns.
    threads.emplace_back([&, r] {
      // Reader and buffer belong to one thread; only the descriptor is shared. This works only if
      // each read carries its own offset instead of moving the descriptor's common file position.
      sys::FileReader reader(fd.get());
      std::vector<char> buffer(kBlock);
      for (int round = 0; round < 20; ++round) {
        for (int b = 0; b < kBlocksPerReader; ++b) {
          // Reader 2 with b = 1 asks for block 1 * 8 + 2 = 10, at offset 655360.
          const std::uint64_t offset = (static_cast<std::uint64_t>(b) * kReaders + r) * kBlock;
          // Each thread touches only its own counter, so no lock is needed; the main thread reads
          // them after the joins.
          if (reader.ReadBlock(offset, kBlock, buffer.data())) ++mismatches[r];
          const ReadResult result = reader.WaitForResult();
          if (result.error || result.bytes != kBlock ||
              content.compare(offset, kBlock, buffer.data(), kBlock) != 0) {
            ++mismatches[r];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(mismatches[r], 0) << "reader " << r;
}

// A pipe refuses positioned reads: it is read in sequence, each request filled from
// several writes; a request that does not continue where the last one ended fails.
TEST(FileReader, PipeIsReadInSequenceFromOffsetZero) {
  constexpr std::uint64_t kBlock = 4096;
  const std::string content = Pattern(3 * kBlock + 100);
  struct Case {
    const char* what;
    std::uint64_t second_offset;
    int expected_errno;
  };
  const Case cases[] = {
      {"in sequence", kBlock, 0},
      {"going back", 0, ESPIPE},
      {"skipping ahead", 2 * kBlock, ESPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      // Small writes, so that one request needs several reads.
      for (std::size_t done = 0; done < content.size(); done += 1000) {
        // The content is 12388 bytes: twelve writes of 1000 and one of 388. The first request of
        // 4096 bytes therefore takes data from five writes.
        const std::size_t n = std::min<std::size_t>(1000, content.size() - done);
        if (::write(ends[1], content.data() + done, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(ends[1]);
    });
    // Each case needs a new reader along with its new pipe, because the position reached in the
    // pipe is part of what is tested.
    sys::FileReader reader(ends[0]);
    std::vector<char> buffer(kBlock);
    EXPECT_FALSE(reader.ReadBlock(0, kBlock, buffer.data()));
    ReadResult result = reader.WaitForResult();
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_EQ(result.bytes, kBlock);
    EXPECT_EQ(std::string(buffer.data(), kBlock), content.substr(0, kBlock));

    EXPECT_FALSE(reader.ReadBlock(c.second_offset, kBlock, buffer.data()));
    result = reader.WaitForResult();
    if (c.expected_errno != 0) {
      EXPECT_EQ(result.error, std::error_code(c.expected_errno, std::system_category()));
      EXPECT_EQ(result.bytes, 0u);
    } else {
      // The rest, block by block, the last one short.
      std::string rest;
      // The second request has already been served when the loop starts, so result holds the block
      // at kBlock. The rounds append 4096, 4096 and 100 bytes, and the offset goes from 4096 to
      // 8192, 12288 and 12388.
      std::uint64_t offset = kBlock;
      for (;;) {
        ASSERT_FALSE(result.error) << result.error.message();
        rest.append(buffer.data(), result.bytes);
        offset += result.bytes;
        // A short block means the writer has closed its end, since a request is otherwise filled
        // completely. Content of an exact multiple of kBlock would end with a block of 0 bytes
        // instead.
        if (result.bytes < kBlock) break;
        EXPECT_FALSE(reader.ReadBlock(offset, kBlock, buffer.data()));
        result = reader.WaitForResult();
      }
      EXPECT_EQ(rest, content.substr(kBlock));
    }
    writer.join();  // the whole content fits in the pipe: the writer never waits for us
    ::close(ends[0]);
  }
}

// A pipe read first at another offset than 0 cannot serve it.
TEST(FileReader, PipeRequestedFromTheMiddleFails) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The write end stays open until after the check, so a reader that tried to skip to offset 8 by
  // consuming data would block after these 3 bytes.
  ASSERT_EQ(::write(ends[1], "abc", 3), 3);
  sys::FileReader reader(ends[0]);
  char buffer[16];
  EXPECT_FALSE(reader.ReadBlock(8, sizeof buffer, buffer));
  const ReadResult result = reader.WaitForResult();
  EXPECT_EQ(result.error, std::error_code(ESPIPE, std::system_category()));
  EXPECT_EQ(result.bytes, 0u);
  ::close(ends[0]);
  ::close(ends[1]);
}

// StreamReader

TEST(StreamReader, ErrorAtCreationFollowsTheStreamState) {
  struct Case {
    const char* what;
    std::ios_base::iostate state;
    bool fails;
  };
  const Case cases[] = {
      {"good", std::ios_base::goodbit, false},
      {"eof", std::ios_base::eofbit, true},
      {"fail", std::ios_base::failbit, true},
      {"bad", std::ios_base::badbit, true},
      {"eof and fail", std::ios_base::eofbit | std::ios_base::failbit, true},
  };
  // With eofbit alone, fail() is still false, so the reader has to test for more than fail() to
  // refuse that stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream stream("v 1 2 3\n");
    stream.setstate(c.state);
    StreamReader reader(stream);
    if (c.fails) {
      EXPECT_EQ(reader.error, std::make_error_code(std::io_errc::stream));
      EXPECT_EQ(reader.error.value(), 1);
    } else {
      EXPECT_EQ(reader.error.value(), 0);
      EXPECT_EQ(&reader.error.category(), &std::system_category());
    }
  }
}

TEST(StreamReader, EmptyStreamDeliversNothingWithoutError) {
  std::istringstream stream("");
  StreamReader reader(stream);
  EXPECT_FALSE(reader.error);
  char buffer[16];
  EXPECT_FALSE(reader.ReadBlock(0, sizeof buffer, buffer));
  const ReadResult result = reader.WaitForResult();
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_FALSE(result.error);
}

TEST(StreamReader, DeliversTheStreamInOrderWhateverTheOffsets) {
  const std::string content = Pattern(1000);
  std::istringstream stream(content);
  StreamReader reader(stream);
  ASSERT_FALSE(reader.error);
  struct Request {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t expected_bytes;
  };
  // The offsets are ignored and only the sizes count: 300 + 100 + 500 uses 900 of the 1000 bytes,
  // the fourth request gets the remaining 100 and the fifth gets none, without an error.
  const Request requests[] = {
      {900, 300, 300}, {0, 100, 100}, {123456789, 500, 500}, {7, 300, 100}, {0, 300, 0},
  };
  std::string delivered;
  for (const Request& r : requests) {
    SCOPED_TRACE(::testing::Message() << "offset " << r.offset << " size " << r.size);
    std::vector<char> buffer(r.size);
    EXPECT_FALSE(reader.ReadBlock(r.offset, r.size, buffer.data()));
    const ReadResult result = reader.WaitForResult();
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.bytes, r.expected_bytes);
    delivered.append(buffer.data(), result.bytes);
  }
  EXPECT_EQ(delivered, content);
}

// A stream buffer that hands out its text in pieces, then fails instead of ending.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {}

 protected:
  // The first call exposes the whole text as the get area; the next one, made when that is used
  // up, throws. The text must not be empty, because text_[0] is returned as the next character.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    // to_int_type keeps a byte of value 255 from being taken for the end-of-file mark.
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  bool served_ = false;
};

TEST(StreamReader, FailureBeforeTheEndIsTheStreamError) {
  FailingBuffer buffer("v 1 2 3\n");
  std::istream stream(&buffer);
  StreamReader reader(stream);
  ASSERT_FALSE(reader.error);
  // The buffer is larger than the 8 bytes of text, so the read has to call underflow a second time
  // and meets the exception.
  char destination[64];
  EXPECT_FALSE(reader.ReadBlock(0, sizeof destination, destination));
  const ReadResult result = reader.WaitForResult();
  // The 8 bytes that arrived before the failure are not reported: a failed read counts as
  // delivering nothing.
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(result.error, std::make_error_code(std::io_errc::stream));
}

TEST(StreamReader, NeverThrowsForAStreamWithAnExceptionMask) {
  const std::string content = "v 1 2 3\nv 4 5 6\n";
  {
    SCOPED_TRACE("end of the stream");
    std::istringstream stream(content);
    // The read asks for 64 bytes and finds 16, which sets eofbit and failbit. With this mask the
    // stream throws at that point, and the reader must turn that into a normal short result.
    stream.exceptions(std::ios_base::eofbit | std::ios_base::failbit | std::ios_base::badbit);
    StreamReader reader(stream);
    char destination[64];
    EXPECT_FALSE(reader.ReadBlock(0, sizeof destination, destination));
    ReadResult result;
    EXPECT_NO_THROW(result = reader.WaitForResult());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(std::string(destination, result.bytes), content);
  }
  {
    SCOPED_TRACE("failing device");
    FailingBuffer buffer(content);
    std::istream stream(&buffer);
    // With badbit in the mask, the stream rethrows the buffer's own std::runtime_error, not
    // std::ios_base::failure, so catching only the latter inside the reader would not be enough.
    stream.exceptions(std::ios_base::badbit);
    StreamReader reader(stream);
    char destination[64];
    EXPECT_FALSE(reader.ReadBlock(0, sizeof destination, destination));
    ReadResult result;
    EXPECT_NO_THROW(result = reader.WaitForResult());
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.error, std::make_error_code(std::io_errc::stream));
  }
}

}  // namespace
}  // namespace korvex::detail
