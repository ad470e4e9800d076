// Inputs that are not regular files with a size: FIFOs with a writer, pipes named through
// /proc/self/fd (what /dev/stdin is behind a pipe), character devices and /proc files that
// report size 0. Each is read to its end as one range and parses exactly as a regular file
// with the same bytes would, with the same line numbers and errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "korvex/korvex.h"
#include "pipeline/driver.h"
#include "support/result_compare.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::ExpectSameResult;
using testing::TempDir;

std::error_code Sys(int value) { return {value, std::system_category()}; }

// A parse that stops at an error closes its end while the writer may still be writing.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Writes all of text to fd, then closes it. Stops at the first failed write (EPIPE once
// the reader has gone).
void WriteAllAndClose(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Opens the FIFO for writing once a reader has it open (within a minute) and writes text.
void WriteFifo(const fs::path& fifo, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO: no reader yet
    if (fd != -1) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      WriteAllAndClose(fd, text);
      return;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ParseResult ParseThroughFifo(const std::string& text, const MaterialLibrary& library = {}) {
  TempDir dir;
  const fs::path fifo = dir.path() / "input.obj";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return {};
  }
  std::thread writer(WriteFifo, fifo, text);
  ParseResult result = ParseFile(fifo, library);
  writer.join();
  return result;
}

// The read end of a pipe by its /proc/self/fd name, as a shell passes "/dev/stdin" or a
// process substitution "<(...)".
ParseResult ParseThroughPipe(const std::string& text) {
  int ends[2];
  if (::pipe(ends) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::thread writer(WriteAllAndClose, ends[1], text);
  ParseResult result = ParseFile("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  writer.join();
  return result;
}

std::string Lines(const std::string& line, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line;
  return text;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A triangle fan; with more than a few thousand lines it spans several 256 KiB blocks.
std::string Fan(std::size_t triangles) {
  std::string text = "v 0 0 0\nv 1 0 0\n";
  for (std::size_t i = 0; i < triangles; ++i) text += "v 0.5 1.5 -2\nf 1 -2 -1\n";
  return text;
}

struct Case {
  const char* name;
  std::string text;
};

const Case kCases[] = {
    {"empty", ""},
    {"one triangle", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"},
    {"no final line feed, CRLF", "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3"},
    {"error on line 3", "v 0 0 0\nv 1 0 0\nbogus line\nf 1 2 3\n"},
    {"index out of bounds", "v 0 0 0\nf 1 2 3\n"},
    {"line of 4097 bytes", "v 1 2 3\n#" + std::string(4096, 'x') + "\n"},
    {"line of exactly 4096 bytes", "v 1 2 3\n#" + std::string(4095, 'x') + "\n"},
    {"several blocks", Fan(60000)},
    {"several blocks, error near the end", Fan(60000) + "f 1 2\n" + Fan(10)},
    {"long line across the first block end",
     Lines("v 1 2 3\n", 262144 / 8 - 1) + "#" + std::string(5000, 'y') + "\n"},
};

// A FIFO, and a pipe reached through /proc/self/fd, parse like a regular file.
TEST(SpecialInput, FifoAndPipeParseLikeARegularFile) {
  const struct {
    const char* name;
    ParseResult (*parse)(const std::string& text);
  } readers[] = {
      {"fifo", [](const std::string& text) { return ParseThroughFifo(text); }},
      {"pipe behind /proc/self/fd", ParseThroughPipe},
  };
  TempDir dir;
  for (const auto& reader : readers) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      const ParseResult file = detail::ParseFileWithThreads(dir.Write("same.obj", c.text), {}, 4);
      ExpectSameResult(file, reader.parse(c.text));
    }
  }
}

// The material library of a FIFO is looked up next to it, as for a file.
TEST(SpecialInput, FifoFindsItsMaterialLibrary) {
  TempDir dir;
  dir.Write("input.mtl", "newmtl red\nKd 1 0 0\n");
  const fs::path fifo = dir.path() / "input.obj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string text = "mtllib input.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
  std::thread writer(WriteFifo, fifo, text);
  const ParseResult result = ParseFile(fifo);
  writer.join();
  ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
  ASSERT_EQ(result.materials.size(), 1u);
  EXPECT_EQ(result.materials[0].name, "red");
  ASSERT_EQ(result.shapes.size(), 1u);
  ASSERT_EQ(result.shapes[0].mesh.material_ids.size, 1u);
  EXPECT_EQ(result.shapes[0].mesh.material_ids[0], 0);
}

// The open waits for a writer, as cat's does; a writer that comes late is read in full.
TEST(SpecialInput, FifoOpenWaitsForALateWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "late.obj";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string text = Fan(100);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // blocks until the parse has opened it
    if (fd != -1) WriteAllAndClose(fd, text);
  });
  const ParseResult result = ParseFile(fifo);
  writer.join();
  ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
  EXPECT_EQ(result.attributes.positions.size, 3u * 102);
}

// An endless device has no line feed in its first 4096 bytes; an empty one is empty input.
TEST(SpecialInput, CharacterDevices) {
  const ParseResult zero = ParseFile("/dev/zero");
  EXPECT_EQ(zero.error.code, make_error_code(ErrorCode::LineTooLong));
  EXPECT_EQ(zero.error.line, std::string(4096, '\0'));
  EXPECT_EQ(zero.error.line_num, 1u);
  EXPECT_TRUE(zero.attributes.positions.empty());

  const ParseResult null_device = ParseFile("/dev/null");
  EXPECT_EQ(null_device.error.code.value(), 0);
  EXPECT_TRUE(null_device.shapes.empty());
}

// /proc files report size 0 but have content; it is read and parsed, not taken as empty.
TEST(SpecialInput, ProcFilesAreReadToTheirEnd) {
  for (const char* path : {"/proc/version", "/proc/self/status", "/proc/cpuinfo"}) {
    SCOPED_TRACE(path);
    struct stat status {};
    if (::stat(path, &status) != 0) GTEST_SKIP() << path << " is not there";
    EXPECT_EQ(status.st_size, 0);
    const std::string content = ReadWhole(path);
    ASSERT_FALSE(content.empty());
    const ParseResult result = ParseFile(path);
    // Each fails at an early line that is no OBJ statement (figures in later lines may
    // change between two reads, so only the error is compared).
    std::istringstream stream(content);
    const ParseResult expected = ParseStream(stream, {});
    ASSERT_EQ(expected.error.code, make_error_code(ErrorCode::ObjectFileParseError));
    EXPECT_EQ(result.error.code, expected.error.code);
    EXPECT_EQ(result.error.line_num, expected.error.line_num);
    EXPECT_EQ(result.error.line, expected.error.line);
  }
  // A regular file that really is empty stays an empty success.
  TempDir dir;
  const ParseResult empty = ParseFile(dir.Write("empty.obj", ""));
  EXPECT_EQ(empty.error.code.value(), 0);
  EXPECT_TRUE(empty.shapes.empty());
}

// A socket cannot be opened by name; the open's error is reported.
TEST(SpecialInput, SocketByNameReportsTheOpenError) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0) << std::strerror(errno);
  const ParseResult result = ParseFile("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(result.error.code, Sys(ENXIO)) << result.error.code.message();
  EXPECT_TRUE(result.error.line.empty());
  EXPECT_EQ(result.error.line_num, 0u);
}

}  // namespace
}  // namespace korvex
