// A regular file that changes while it is read: the reader stops at the size the file had
// at open, a read that ends before it and a size or modification time that differs once
// every read is done fail with FileChanged, on one and on several threads; FIFOs, pipes
// and /proc files are read to their end as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "korvex/korvex.h"
#include "pipeline/driver.h"
#include "pipeline/reader.h"
#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

using korvex::testing::TempDir;

const std::error_code kChanged = make_error_code(ErrorCode::FileChanged);

// An opened file as the driver holds it: descriptor and status at open.
struct Opened {
  explicit Opened(const std::string& path) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd != -1) ::fstat(file.fd, &file.status);
  }
  ~Opened() {
    if (file.fd != -1) ::close(file.fd);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  InputFile file;
};

ReadResult Read(sys::FileReader& reader, std::uint64_t offset, std::uint64_t size,
                std::vector<char>& buffer) {
  buffer.assign(size, '#');
  EXPECT_FALSE(reader.ReadBlock(offset, size, buffer.data()));
  return reader.WaitForResult();
}

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(FileReaderSizeAtOpen, ReadsNothingPastTheSizeAtOpenAndFailsWhenTheFileShrank) {
  TempDir dir;
  const std::string path = dir.Write("a.obj", std::string(10000, 'x')).string();
  Opened opened(path);
  ASSERT_NE(opened.file.fd, -1);
  sys::FileReader reader(opened.file);
  std::vector<char> buffer;

  Append(path, std::string(500, 'y'));  // grown: the new bytes are not delivered
  ReadResult result = Read(reader, 9000, 4096, buffer);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.bytes, 1000u);
  EXPECT_EQ(buffer[999], 'x');
  EXPECT_EQ(Read(reader, 10000, 4096, buffer).bytes, 0u);  // the end at open
  EXPECT_EQ(sys::CheckUnchanged(opened.file), kChanged);

  ASSERT_EQ(::truncate(path.c_str(), 6000), 0);  // shrunk below the size at open
  result = Read(reader, 4096, 4096, buffer);
  EXPECT_EQ(result.error, kChanged);
  EXPECT_EQ(result.bytes, 0u);
  result = Read(reader, 0, 4096, buffer);  // bytes still there are still read
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.bytes, 4096u);
}

TEST(FileReaderSizeAtOpen, CheckUnchangedSeesEveryKindOfChange) {
  TempDir dir;
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    bool changed;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"grown", [](const std::string& path) { Append(path, "v 1 2 3\n"); }, true},
      {"shrunk", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }, true},
      {"rewritten in place, same size",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "w", 1, 0), 1);
         // Coarse file system clocks: move the time explicitly as well.
         const struct timeval later[2] = {{1, 0}, {2, 0}};
         ASSERT_EQ(::futimes(fd, later), 0);
         ::close(fd);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("c.obj", "v 0 0 0\nv 1 1 1\n").string();
    Opened opened(path);
    ASSERT_NE(opened.file.fd, -1);
    c.change(path);
    EXPECT_EQ(sys::CheckUnchanged(opened.file), c.changed ? kChanged : std::error_code());
  }
}

TEST(FileReaderSizeAtOpen, PipesAndProcFilesAreReadToTheirEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "v 1 2 3\n", 8), 8);
  ::close(ends[1]);
  InputFile pipe;
  pipe.fd = ends[0];
  ASSERT_EQ(::fstat(pipe.fd, &pipe.status), 0);
  sys::FileReader pipe_reader(pipe);
  std::vector<char> buffer;
  ReadResult result = Read(pipe_reader, 0, 4096, buffer);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.bytes, 8u);
  EXPECT_FALSE(sys::CheckUnchanged(pipe));
  ::close(ends[0]);

  Opened proc("/proc/self/status");  // a regular file of size 0 with content
  ASSERT_NE(proc.file.fd, -1);
  sys::FileReader proc_reader(proc.file);
  result = Read(proc_reader, 0, 65536, buffer);
  EXPECT_FALSE(result.error);
  EXPECT_GT(result.bytes, 0u);
  EXPECT_FALSE(sys::CheckUnchanged(proc.file));
}

// The whole parse, with the file changed by a read observer at a chosen read, so the
// change lands inside the load every time.
std::string path_to_change;
std::uint64_t change_at = 0;
std::atomic<int> change_kind{0};  // 0 none, 1 cut at a line boundary, 2 cut mid-line, 3 append

void ChangeOnce(int, std::uint64_t offset) {
  if (offset < change_at) return;
  const int kind = change_kind.exchange(0);
  if (kind == 1 || kind == 2) {
    struct stat status {};
    ::stat(path_to_change.c_str(), &status);
    // Line boundaries fall every 16 bytes of the file below.
    const off_t cut = status.st_size / 2 / 16 * 16 + (kind == 2 ? 5 : 0);
    (void)::truncate(path_to_change.c_str(), cut);
  } else if (kind == 3) {
    const int fd = ::open(path_to_change.c_str(), O_WRONLY | O_APPEND);
    (void)::write(fd, "f 1 2", 5);  // a half-written last line
    ::close(fd);
  }
}

TEST(ParseFileChanged, ShrunkOrGrownDuringTheLoadFailsOnEveryThreadCount) {
  TempDir dir;
  std::string text;
  while (text.size() < 6 * 1048576) text += "v 1.25 2.5 3.75\n";
  ASSERT_EQ(text.size() % 16, 0u);
  const std::string path = (dir.path() / "changing.obj").string();
  path_to_change = path;
  sys::SetReadObserverForTesting(ChangeOnce);

  struct Case {
    const char* what;
    int kind;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"cut at a line boundary", 1, 1048576},
      {"cut mid-line", 2, 1048576},
      {"cut before the first read", 1, 0},
      {"appended to", 3, 1048576},
      {"appended to after the last read", 3, UINT64_MAX - 1},
  };
  for (const std::uint64_t threads : {1, 2, 8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads");
      dir.Write("changing.obj", text);
      change_at = c.at;
      change_kind = c.kind;
      const ParseResult result =
          ParseFileWithThreads(path, MaterialLibrary::Ignored(), threads);
      if (c.at == UINT64_MAX - 1) {
        // No read reaches that offset: the file is unchanged and loads whole.
        EXPECT_EQ(change_kind.exchange(0), 3);
        EXPECT_FALSE(result.error.code) << result.error.code.message();
        EXPECT_EQ(result.attributes.positions.size, text.size() / 16 * 3);
        continue;
      }
      EXPECT_EQ(change_kind.load(), 0) << "the file was not changed";
      EXPECT_EQ(result.error.code, kChanged) << result.error.code.message();
      EXPECT_EQ(result.error.code.message(), "File changed while it was read.");
      EXPECT_EQ(result.attributes.positions.size, 0u);
    }
  }
  sys::SetReadObserverForTesting(nullptr);

  // Unchanged, the same file loads on every thread count.
  dir.Write("changing.obj", text);
  for (const std::uint64_t threads : {1, 2, 8}) {
    const ParseResult result = ParseFileWithThreads(path, MaterialLibrary::Ignored(), threads);
    EXPECT_FALSE(result.error.code) << result.error.code.message();
    EXPECT_EQ(result.attributes.positions.size, text.size() / 16 * 3);
  }
}

}  // namespace
}  // namespace korvex::detail
