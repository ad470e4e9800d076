// Bad input end to end: binary garbage, truncated files, special files and unreadable
// paths, broken material libraries, enormous numbers and indices, and lines around the
// 4096-byte limit. Each ends in a clear error code or a correct result, never a crash or
// a hang, and a failed result never carries part of the data.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "korvex/korvex.h"
#include "mtl/material_parser.h"
#include "pipeline/driver.h"
#include "pipeline/range_plan.h"
#include "support/result_compare.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::ExpectSameResult;
using testing::TempDir;

constexpr std::uint64_t B = 262144;  // block size

std::error_code Sys(int value) { return {value, std::system_category()}; }
std::error_code Lib(ErrorCode code) { return make_error_code(code); }

// A failed result carries nothing but its error.
void ExpectNoData(const ParseResult& result) {
  EXPECT_TRUE(result.attributes.positions.empty());
  EXPECT_TRUE(result.attributes.texcoords.empty());
  EXPECT_TRUE(result.attributes.normals.empty());
  EXPECT_TRUE(result.attributes.colors.empty());
  EXPECT_TRUE(result.shapes.empty());
  EXPECT_TRUE(result.materials.empty());
}

void ExpectFailure(const ParseResult& result, std::error_code code, const std::string& line,
                   std::uint64_t line_num) {
  EXPECT_EQ(result.error.code, code) << result.error.code.message();
  EXPECT_EQ(result.error.line, line);
  EXPECT_EQ(result.error.line_num, line_num);
  ExpectNoData(result);
}

ParseResult Stream(const std::string& text, const MaterialLibrary& library = {}) {
  std::istringstream stream(text);
  return ParseStream(stream, library);
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Deterministic bytes (mt19937's output is fixed by the standard).
std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The range starts ParseFile plans for a file of the given number of blocks.
// Whole valid lines (vertices and faces on the last three of them) of exactly n bytes.
std::string Filler(std::size_t n) {
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  static const char* const kCycle[] = {"v 0.5 1.5 -2\n", "f -3 -2 -1\n", "vt 0.25 0.75\n",
                                       "vn 0 0 1\n", "f -1/-1/-1 -2/-1/-1 -3/-1/-1\n"};
  for (std::size_t k = 0; text.size() + 64 < n; ++k) text += kCycle[k % 5];
  if (text.size() > n) return std::string(n, '\n');  // n below the prelude: empty lines
  const std::size_t rest = n - text.size();
  if (rest == 1) return text + "\n";
  if (rest >= 2) text += "#" + Repeat('x', rest - 2) + "\n";
  return text;
}

// Runs parse on a thread of its own. If it has not returned after a generous grace period
// it hangs: release() must unblock it, and the test fails.
ParseResult WithoutHanging(const std::function<ParseResult()>& parse,
                           const std::function<void()>& release) {
  std::future<ParseResult> done = std::async(std::launch::async, parse);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the parse blocked";
    release();
  }
  return done.get();
}

// Opens and closes the FIFO for writing, which ends a reader's wait for a writer.
void ReleaseFifoReader(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd != -1) ::close(fd);
}

// Runs fn on a new thread whose effective capabilities lack the two that let root ignore
// permission bits (capabilities are per thread, and threads it starts inherit them), so
// that a file of mode 000 is unreadable even when the tests run as root. Returns false
// when that cannot be arranged.
bool WithoutPermissionOverride(const std::function<void()>& fn) {
  bool arranged = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header, data) != 0) return;
    arranged = true;
    fn();
  }).join();
  return arranged;
}

// Whether this thread is denied reading path (for checking the arrangement above).
bool ReadDenied(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd != -1) ::close(fd);
  return fd == -1 && errno == EACCES;
}

// ---------------------------------------------------------------------------------------
// Binary garbage

TEST(BadInput, GarbageFailsAtItsLine) {
  struct Case {
    const char* name;
    std::string text;
    std::error_code code;
    std::string line;
    std::uint64_t line_num;
  };
  const Case cases[] = {
      {"NUL bytes", Repeat('\0', 100), Lib(ErrorCode::ObjectFileParseError), Repeat('\0', 100), 1},
      {"UTF-8 byte order mark", "\xEF\xBB\xBFv 1 2 3\n", Lib(ErrorCode::ObjectFileParseError),
       "\xEF\xBB\xBFv 1 2 3", 1},
      {"UTF-16", std::string("\xFF\xFEv\0 \0" "1\0\n\0", 10), Lib(ErrorCode::ObjectFileParseError),
       std::string("\xFF\xFEv\0 \0" "1\0", 8), 1},
      {"PNG header", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR", Lib(ErrorCode::ObjectFileParseError),
       "\x89PNG", 1},
      {"gzip header", "\x1F\x8B\x08\x00\x00\x00", Lib(ErrorCode::ObjectFileParseError),
       "\x1F\x8B\x08", 1},
      {"no line feed at all", Repeat('v', 5000), Lib(ErrorCode::LineTooLong), Repeat('v', kMaxLineLength), 1},
      {"control byte after empty lines", Repeat('\n', 100000) + "\x01", Lib(ErrorCode::ObjectFileParseError),
       "\x01", 100001},
      {"DEL inside a vertex", "v 1 2 3\nv 1 \x7F 3\n", Lib(ErrorCode::ObjectFileParseError),
       "v 1 \x7F 3", 2},
      {"high bytes after a face", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 \xC3\xA9\n",
       Lib(ErrorCode::ObjectFileParseError), "f 1 2 3 \xC3\xA9", 4},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Stream(c.text), c.code, c.line, c.line_num);
    ExpectFailure(ParseFile(dir.Write("garbage.obj", c.text)), c.code, c.line, c.line_num);
  }
}

TEST(BadInput, RandomBytesFailCleanlyAndAlikeEverywhere) {
  TempDir dir;
  const std::size_t sizes[] = {4097, 70000, 300000, 1100000, 2 * 1048576 + 17};
  for (std::size_t size : sizes) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::to_string(size) + " bytes, seed " + std::to_string(seed));
      const std::string bytes = RandomBytes(size, seed);
      const auto path = dir.Write("random.obj", bytes);
      const ParseResult streamed = Stream(bytes);
      EXPECT_NE(streamed.error.code.value(), 0);
      EXPECT_EQ(&streamed.error.code.category(), &korvex_error_category());
      ExpectNoData(streamed);
      ExpectSameResult(streamed, detail::ParseFileWithThreads(path, {}, 1));
      ExpectSameResult(streamed, detail::ParseFileWithThreads(path, {}, 5));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Truncated input

constexpr const char* kValidObj =
    "# every statement, each referring only to what came before it\n"
    "mtllib scene.mtl\n"
    "o box\n"
    "v 0 0 0\nv 1.5 0 0\nv 1.5 1.25 0\nv 0 1.25 -0.5\nv 0.5 0.5 0.5 1 0.5 0.25\n"
    "vt 0 0\nvt 1 0 0\nvt 1 1\n"
    "vn 0 0 1\nvn 0 1 0\n"
    "usemtl red\n"
    "s 12\n"
    "f 1/1/1 2/2/1 3/3/1\n"
    "f 1//2 3//2 4//2 5//1\n"
    "g lid\n"
    "s off\n"
    "usemtl blue\n"
    "f -1/-1/-1 -2/-2/-2 -3/-3/-1\n"
    "l 1 2 3 4\n"
    "l 1/1 5/3\n"
    "p 1 2 3 4 5\n"
    "p -1\n";

constexpr const char* kValidMtl =
    "newmtl red\nKd 1 0 0\nNs 96.5\nd 0.5\nillum 2\n"
    "map_Kd -o 0.5 0.25 -s 2 -clamp on -imfchan r red tex.png\n"
    "newmtl blue\nKa 0.1 0.2 0.3\nTr 0.25\nmap_bump -bm 0.5 bump.png\n";

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::uint64_t LineCount(const std::string& text) {
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

std::string LastLine(const std::string& text) {
  const std::size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

TEST(BadInput, EveryTruncatedPrefixParsesOrFailsAtItsLastLine) {
  TempDir dir;
  const MaterialLibrary library = MaterialLibrary::FromText(kValidMtl);
  for (const std::string& full : {std::string(kValidObj), WithCrLf(kValidObj)}) {
    ASSERT_EQ(Stream(full, library).error.code.value(), 0);
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string prefix = full.substr(0, n);
      SCOPED_TRACE(::testing::PrintToString(prefix));
      const ParseResult streamed = Stream(prefix, library);
      if (prefix.empty() || prefix.back() == '\n') {
        EXPECT_EQ(streamed.error.code.value(), 0) << streamed.error.code.message();
      } else if (streamed.error.code.value() != 0) {
        // Only the cut line can be wrong, and it is reported as it stands, a final
        // carriage return included.
        const std::error_code code = streamed.error.code;
        EXPECT_TRUE(code == Lib(ErrorCode::ObjectFileParseError) ||
                    code == Lib(ErrorCode::PolygonTooFewIndices) ||
                    code == Lib(ErrorCode::MaterialNotFound))
            << code.message();
        EXPECT_EQ(streamed.error.line, LastLine(prefix));
        EXPECT_EQ(streamed.error.line_num, LineCount(prefix));
        ExpectNoData(streamed);
      }
      ExpectSameResult(streamed, ParseFile(dir.Write("prefix.obj", prefix), library));
    }
  }
}

TEST(BadInput, EveryTruncatedMaterialTextParsesOrFailsAtItsLastLine) {
  for (const std::string& full : {std::string(kValidMtl), WithCrLf(kValidMtl)}) {
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string prefix = full.substr(0, n);
      SCOPED_TRACE(::testing::PrintToString(prefix));
      // An exact-size copy, so that a read past the end is an AddressSanitizer report.
      const std::unique_ptr<char[]> exact(new char[n + 1]);
      std::memcpy(exact.get(), prefix.data(), n);
      const detail::ParseMaterialsResult result = detail::ParseMaterialText(exact.get(), n);
      if (result.error.code.value() == 0) continue;
      EXPECT_EQ(result.error.code, Lib(ErrorCode::MaterialFileParseError));
      std::string last = LastLine(prefix);
      if (!last.empty() && last.back() == '\r') last.pop_back();
      EXPECT_EQ(result.error.line, last);
      EXPECT_EQ(result.error.line_num, LineCount(prefix));
      EXPECT_TRUE(result.materials.empty());
      EXPECT_TRUE(result.material_ids_by_name.empty());
    }
  }
}

std::string LargeScene(std::size_t min_bytes) {
  std::string text = "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
  for (std::size_t k = 0; text.size() < min_bytes; ++k) {
    text += "v " + std::to_string(k) + ".25 -1 2e-3\nvt 0.5 0.5\nvn 0 1 0\n";
    text += "f -3/-1/-1 -2/-2/-1 -1/-3/-1\n";
    if (k % 777 == 0) text += k % 1554 == 0 ? "usemtl red\n" : "usemtl blue\n";
    if (k % 4000 == 0) text += "g part" + std::to_string(k) + "\n";
  }
  return text;
}

TEST(BadInput, TruncatedLargeFileAgreesAcrossThreadPlans) {
  TempDir dir;
  const std::string full = LargeScene(3 * 1048576);
  const MaterialLibrary library = MaterialLibrary::FromText(kValidMtl);
  const std::uint64_t cuts[] = {1048577, 4 * B + 4095, 5 * B - 1, 5 * B, 5 * B + 1,
                                8 * B + 33, 10 * B + 1, full.size() - 3};
  for (std::uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string prefix = full.substr(0, cut);
    const auto path = dir.Write("cut.obj", prefix);
    const ParseResult streamed = Stream(prefix, library);
    for (std::uint64_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      ExpectSameResult(streamed, detail::ParseFileWithThreads(path, library, threads));
    }
  }
}

// Regression: the line that crosses into a last range shorter than 4096 bytes is parsed
// by the earlier worker; as the final line without a line feed it keeps its carriage
// return, exactly as a one-range parse keeps it.
TEST(BadInput, FinalCarriageReturnIsKeptWhateverThePlan) {
  TempDir dir;
  for (const char* last : {"v 1 2 3\r", "f 1 2 3\r", "# note\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(last)));
    std::string text = Filler(1048576 - 4);
    text += last;
    ASSERT_GT(text.size(), 1048576u);
    const auto path = dir.Write("cr.obj", text);
    const ParseResult one = Stream(text);
    for (std::uint64_t threads : {1u, 3u, 5u, 8u}) {
      SCOPED_TRACE(threads);
      ExpectSameResult(one, detail::ParseFileWithThreads(path, {}, threads));
    }
    if (std::string(last)[0] != '#') {
      ExpectFailure(one, Lib(ErrorCode::ObjectFileParseError), last, LineCount(text));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Paths that are not regular files, and unreadable ones

TEST(BadInput, PathsThatCannotBeParsed) {
  TempDir dir;
  const auto file = dir.Write("a.obj", "v 1 2 3\n");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("loop1", dir.path() / "loop2");
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("nowhere.obj", dir.path() / "dangling");
  struct Case {
    const char* name;
    fs::path path;
    std::error_code code;
  };
  const Case cases[] = {
      {"empty path", "", std::make_error_code(std::errc::invalid_argument)},
      {"missing file", dir.path() / "missing.obj", Sys(ENOENT)},
      {"directory", dir.path() / "sub", Sys(EISDIR)},
      {"directory with a trailing slash", dir.path() / "sub" / "", Sys(EISDIR)},
      {"below a regular file", file / "child.obj", Sys(ENOTDIR)},
      {"name too long", dir.path() / Repeat('n', 300), Sys(ENAMETOOLONG)},
      {"symbolic link loop", dir.path() / "loop1", Sys(ELOOP)},
      {"dangling symbolic link", dir.path() / "dangling", Sys(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(ParseFile(c.path), c.code, "", 0);
  }
  // FIFOs, devices and /proc files: nonregular_input_test.cpp.
}

TEST(BadInput, UnreadableFilesReportPermissionDenied) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto obj = dir.Write("locked.obj", "v 1 2 3\n");
  fs::permissions(obj, fs::perms::none);
  const auto hidden = dir.Write("closed/inside.obj", "v 1 2 3\n");
  fs::permissions(dir.path() / "closed", fs::perms::none);

  bool denied = false;
  ParseResult locked, inside;
  const bool arranged = WithoutPermissionOverride([&] {
    denied = ReadDenied(obj);
    if (!denied) return;
    locked = ParseFile(obj);
    inside = ParseFile(hidden);
  });
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  if (!arranged || !denied) GTEST_SKIP() << "permission bits are not enforced for this process";
  {
    SCOPED_TRACE("file of mode 000");
    ExpectFailure(locked, Sys(EACCES), "", 0);
  }
  {
    SCOPED_TRACE("file in a directory of mode 000");
    ExpectFailure(inside, Sys(EACCES), "", 0);
  }
}

// ---------------------------------------------------------------------------------------
// Material libraries that are not regular, readable files

constexpr const char* kUsesMtl =
    "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";

// Lends no thread: what a thread in its scope offers (a parse's ranges, its material load)
// runs on that thread or not at all, whatever helpers the process already has.
class NoLender final : public detail::PartLender {
 public:
  std::error_code Offer(detail::PartJob&) noexcept override { return {}; }
  void Withdraw(detail::PartJob&) noexcept override {}
};

// Takes the first part of every offer at once, as an idle helper would, and runs it on a
// thread of its own after a delay; Withdraw waits for that run.
class LateLender final : public detail::PartLender {
 public:
  std::error_code Offer(detail::PartJob& job) noexcept override {
    const std::uint64_t part = job.next.fetch_add(1);
    if (part >= job.parts) return {};
    runs_.emplace_back(&job, std::thread([&job, part] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      job.run(job.context, part);
    }));
    return {};
  }
  void Withdraw(detail::PartJob& job) noexcept override {
    for (auto& [owner, thread] : runs_) {
      if (owner == &job && thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::pair<detail::PartJob*, std::thread>> runs_;
};

// Counts the opens of the files in a directory (inotify), by name. Closes are watched as
// well, since inotify merges an event with an identical one just before it.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ == -1 ||
        ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) == -1) {
      throw std::runtime_error("inotify is not available");
    }
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call. An open queues its event before it returns.
  std::map<std::string, int> Take() {
    std::map<std::string, int> opens;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_OPEN) != 0 && event->len != 0) ++opens[event->name];
        p += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int fd_;
};

// A material load that the parse no longer needs (it failed, or it names other libraries
// than the one loaded while the geometry was read) is dropped without running, unless a
// helper has begun it.
TEST(BadInput, DroppedMaterialLoadsDoNotRun) {
  TempDir dir;
  dir.Write("a.mtl", "newmtl red\nKd 1 0 0\n");
  dir.Write("b.mtl", "newmtl blue\nKd 0 0 1\n");
  constexpr const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  struct Case {
    const char* name;
    std::string text;
    Grammar grammar;
    std::error_code code;  // 0: the parse succeeds
    std::map<std::string, int> opens;
  };
  const Case cases[] = {
      {"a bad statement after the mtllib", std::string("mtllib a.mtl\n") + kTriangle + "f 1 2 x\n",
       Grammar::Specified, Lib(ErrorCode::ObjectFileParseError), {}},
      {"a second library name", std::string("mtllib a.mtl\nmtllib b.mtl\n") + kTriangle,
       Grammar::Specified, Lib(ErrorCode::AmbiguousMaterialLibrary), {}},
      {"a used library", std::string("mtllib a.mtl\n") + kTriangle + "usemtl red\nf 1 2 3\n",
       Grammar::Specified, {}, {{"a.mtl", 1}}},
      // The load begun at the first "mtllib" is replaced by one that reads both.
      {"two libraries", std::string("mtllib a.mtl\nmtllib b.mtl\n") + kTriangle + "usemtl blue\nf 1 2 3\n",
       Grammar::Full, {}, {{"a.mtl", 1}, {"b.mtl", 1}}},
      {"two libraries and a bad statement",
       std::string("mtllib a.mtl\nmtllib b.mtl\n") + kTriangle + "f 1 2 x\n", Grammar::Full,
       Lib(ErrorCode::ObjectFileParseError), {}},
  };
  OpenCounter counter(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path obj = dir.Write("a.obj", c.text);
    ParseOptions options;
    options.grammar = c.grammar;
    counter.Take();
    NoLender lender;
    ParseResult result;
    {
      const detail::LenderScope scope(&lender);
      result = ParseFile(obj, MaterialLibrary(), options);
    }
    std::map<std::string, int> opens = counter.Take();
    opens.erase("a.obj");
    EXPECT_EQ(result.error.code, c.code) << result.error.code.message();
    EXPECT_EQ(opens, c.opens);
  }

  // A load that a helper has begun reads the caller's record: the parse returns only once
  // it has finished, whatever the parse's own outcome.
  const fs::path obj = dir.Write("a.obj", std::string("mtllib a.mtl\n") + kTriangle + "f 1 2 x\n");
  counter.Take();
  LateLender lender;
  ParseResult result;
  {
    const detail::LenderScope scope(&lender);
    const MaterialLibrary library = MaterialLibrary::FromSearchPaths({dir.path()});
    result = ParseFile(obj, library);
  }
  EXPECT_EQ(result.error.code, Lib(ErrorCode::ObjectFileParseError));
  EXPECT_EQ(counter.Take()["a.mtl"], 1);
}

TEST(BadInput, MaterialLibrariesThatCannotBeLoaded) {
  TempDir dir;
  const auto obj = dir.Write("a.obj", kUsesMtl);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::error_code code;
  };
  const fs::path mtl = dir.path() / "m.mtl";
  auto clear = [mtl] {
    std::error_code ignored;
    fs::remove_all(mtl, ignored);
  };
  const Case cases[] = {
      {"a directory", [&] { fs::create_directory(mtl); }, Lib(ErrorCode::MaterialFileNotFound)},
      {"a directory holding the name", [&] {
         fs::create_directory(mtl);
         dir.Write("m.mtl/m.mtl", "newmtl red\n");
       }, Lib(ErrorCode::MaterialFileNotFound)},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(mtl.c_str(), 0600), 0); },
       Lib(ErrorCode::MaterialFileNotFound)},
      {"a link to a character device", [&] { fs::create_symlink("/dev/zero", mtl); },
       Lib(ErrorCode::MaterialFileNotFound)},
      {"a dangling link", [&] { fs::create_symlink("gone.mtl", mtl); },
       Lib(ErrorCode::MaterialFileNotFound)},
      {"an empty file", [&] { dir.Write("m.mtl", ""); }, std::make_error_code(std::io_errc::stream)},
      {"binary garbage", [&] { dir.Write("m.mtl", "newmtl red\n" + RandomBytes(5000, 9)); },
       Lib(ErrorCode::MaterialFileParseError)},
      {"a NUL byte on line 2", [&] { dir.Write("m.mtl", std::string("newmtl red\n\0Kd 1 0 0\n", 21)); },
       Lib(ErrorCode::MaterialFileParseError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.prepare();
    const ParseResult result =
        WithoutHanging([&] { return ParseFile(obj); }, [&] { ReleaseFifoReader(mtl); });
    ExpectFailure(result, c.code, "", 0);
    // Optional: the load's failure is dropped and the names still get ids.
    MaterialLibrary optional;
    optional.policy = LoadPolicy::Optional;
    const ParseResult dropped =
        WithoutHanging([&] { return ParseFile(obj, optional); }, [&] { ReleaseFifoReader(mtl); });
    ASSERT_EQ(dropped.error.code.value(), 0) << dropped.error.code.message();
    EXPECT_TRUE(dropped.materials.empty());
    ASSERT_EQ(dropped.shapes.size(), 1u);
    EXPECT_EQ(dropped.shapes[0].mesh.material_ids[0], 0);
  }
  clear();
}

TEST(BadInput, UnreadableMaterialLibraries) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto locked_obj = dir.Write("a.obj", kUsesMtl);
  const auto locked_mtl = dir.Write("m.mtl", "newmtl red\n");
  fs::permissions(locked_mtl, fs::perms::none);
  const auto hidden_obj =
      dir.Write("b.obj", "mtllib closed/m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  dir.Write("closed/m.mtl", "newmtl red\n");
  fs::permissions(dir.path() / "closed", fs::perms::none);

  bool denied = false;
  ParseResult locked;
  ParseResult hidden;
  const bool arranged = WithoutPermissionOverride([&] {
    denied = ReadDenied(locked_mtl);
    if (!denied) return;
    // Capabilities belong to a thread: a pool helper started earlier in the process keeps
    // the override and would read the library. The load runs on this thread.
    NoLender lender;
    const detail::LenderScope scope(&lender);
    locked = ParseFile(locked_obj);
    // A search that cannot look into a directory is not "not found": the parse fails with
    // the file-system error of the query (never an exception).
    hidden = ParseFile(hidden_obj);
  });
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  if (!arranged || !denied) GTEST_SKIP() << "permission bits are not enforced for this process";
  ExpectFailure(locked, std::make_error_code(std::io_errc::stream), "", 0);
  ExpectFailure(hidden, std::error_code(EACCES, std::system_category()), "", 0);
}

// ---------------------------------------------------------------------------------------
// Enormous numbers and indices

std::uint32_t Bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(BadInput, EnormousNumbersAreAcceptedAsInfinityOrZero) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string line;
    float x, y, z;
  };
  const Case cases[] = {
      {"v 1e999 -1e999 1e-999", inf, -inf, 0.0f},
      {"v -1e-999 -0 0.0", -0.0f, -0.0f, 0.0f},
      {"v 1" + Repeat('0', 4000) + " 0 0", inf, 0.0f, 0.0f},
      {"v 0." + Repeat('0', 4000) + "1 1 1", 0.0f, 1.0f, 1.0f},
      {"v 1e2147483648 1e-2147483649 1e99999999999999999999", inf, 0.0f, inf},
      {"v 3.5e38 -3.5e38 1.4e-45", inf, -inf, std::numeric_limits<float>::denorm_min()},
      {"v 340282346638528859811704183484516925440 1 1", std::numeric_limits<float>::max(), 1, 1},
      {"v infinity -INF Inf", inf, -inf, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const ParseResult result = Stream(c.line + "\n");
    ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
    ASSERT_EQ(result.attributes.positions.size, 3u);
    EXPECT_EQ(Bits(result.attributes.positions[0]), Bits(c.x));
    EXPECT_EQ(Bits(result.attributes.positions[1]), Bits(c.y));
    EXPECT_EQ(Bits(result.attributes.positions[2]), Bits(c.z));
  }
  const ParseResult nan = Stream("vt nan(payload_1) -nan\n");
  ASSERT_EQ(nan.error.code.value(), 0);
  EXPECT_TRUE(std::isnan(nan.attributes.texcoords[0]));
  EXPECT_TRUE(std::isnan(nan.attributes.texcoords[1]));
}

TEST(BadInput, EnormousIndicesFail) {
  const std::string vertices = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  struct Case {
    std::string line;
    ErrorCode code;
    bool has_line;  // failures found by the merge have no line
  };
  const Case cases[] = {
      // Outside the signed 32-bit range, or too many digits: the statement is malformed.
      {"f 2147483648 1 2", ErrorCode::ObjectFileParseError, true},
      {"f 1 2 -2147483649", ErrorCode::ObjectFileParseError, true},
      {"f 4294967296 1 2", ErrorCode::ObjectFileParseError, true},
      {"f 4294967297 1 2", ErrorCode::ObjectFileParseError, true},  // not wrapped to 1
      {"f 12345678901 1 2", ErrorCode::ObjectFileParseError, true},
      {"f 99999999999999999999999999999 1 2", ErrorCode::ObjectFileParseError, true},
      {"f 0000000000004294967295 1 2", ErrorCode::ObjectFileParseError, true},
      {"f 1/2147483648 2 3", ErrorCode::ObjectFileParseError, true},
      {"f 1//4294967297 2 3", ErrorCode::ObjectFileParseError, true},
      {"f 1/-18446744073709551617 2 3", ErrorCode::ObjectFileParseError, true},
      {"l 1 2147483648", ErrorCode::ObjectFileParseError, true},
      {"p 18446744073709551617", ErrorCode::ObjectFileParseError, true},
      {"s 4294967296", ErrorCode::ObjectFileParseError, true},
      {"s 18446744073709551617", ErrorCode::ObjectFileParseError, true},
      {"f 0 1 2", ErrorCode::IndexOutOfBounds, true},
      {"f -0000000000 1 2", ErrorCode::IndexOutOfBounds, true},
      // In range for the parser but naming nothing: the merge rejects them.
      {"f 2147483647 1 2", ErrorCode::IndexOutOfBounds, false},
      {"f 1 2 -2147483648", ErrorCode::IndexOutOfBounds, false},
      {"f 1 2 -4", ErrorCode::IndexOutOfBounds, false},
      {"f 1 2 4", ErrorCode::IndexOutOfBounds, false},
      {"f 1/1 2/1 3/1", ErrorCode::IndexOutOfBounds, false},
      {"l 1/-1 2/-1", ErrorCode::IndexOutOfBounds, false},
      {"p -2147483648", ErrorCode::IndexOutOfBounds, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult result = Stream(vertices + c.line + "\n");
    ExpectFailure(result, Lib(c.code), c.has_line ? c.line : "", c.has_line ? 4 : 0);
  }
}

TEST(BadInput, EnormousMaterialNumbers) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"Ns 1e999", true},
      {"Kd 1e-999 -1e999 nan", true},
      {"illum -2147483648", true},
      {"illum 2147483648", false},
      {"illum 4294967298", false},  // not wrapped to 2
      {"illum -2147483649", false},
      {"illum 99999999999999999999", false},
      {"map_Kd -texres 2147483647 a.png", true},
      {"map_Kd -texres 99999999999 a.png", false},
      {"map_Kd -texres 4294967808 a.png", false},
      {"map_Kd -o 1e999 -1e999 1e-999 a.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "newmtl m\n" + c.line + "\n";
    const detail::ParseMaterialsResult result = detail::ParseMaterialText(text.data(), text.size());
    if (c.ok) {
      EXPECT_EQ(result.error.code.value(), 0);
      EXPECT_EQ(result.materials.size(), 1u);
    } else {
      EXPECT_EQ(result.error.code, Lib(ErrorCode::MaterialFileParseError));
      EXPECT_EQ(result.error.line, c.line);
      EXPECT_EQ(result.error.line_num, 2u);
      EXPECT_TRUE(result.materials.empty());
    }
  }
}

// A sparse file of 5 GiB: ranges start beyond 4 GiB, and every worker meets 4096 NUL bytes
// without a line feed. The earliest failure, line 2, is reported.
TEST(BadInput, SparseFileOfFiveGibibytes) {
  TempDir dir;
  const auto path = dir.Write("sparse.obj", "v 1 2 3\n");
  std::error_code resized;
  fs::resize_file(path, std::uint64_t{5} << 30, resized);
  if (resized) GTEST_SKIP() << "cannot make a sparse file: " << resized.message();
  for (std::uint64_t threads : {1u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    ExpectFailure(detail::ParseFileWithThreads(path, {}, threads), Lib(ErrorCode::LineTooLong),
                  Repeat('\0', kMaxLineLength), 2);
  }
}

// ---------------------------------------------------------------------------------------
// A stream that fails part way

class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("device gone"); }

 private:
  std::string text_;
};

TEST(BadInput, StreamFailingPartWayLeavesNoData) {
  // Three full blocks of valid lines parse before the stream fails.
  FailingBuffer buffer(Filler(3 * B + 1000));
  std::istream stream(&buffer);
  ExpectFailure(ParseStream(stream), std::make_error_code(std::io_errc::stream), "", 0);
}

// Regression (found by fuzz_obj_stream on a working-tree change): a stream has no end
// block, so only a block shorter than 256 KiB ends its parse; without that test the
// worker read empty blocks for ever. Sizes on both sides of a block multiple.
TEST(BadInput, StreamParseEndsAtItsFirstShortBlock) {
  for (std::uint64_t size : {std::uint64_t{1}, B - 1, B, B + 1, 3 * B, 3 * B + 5}) {
    SCOPED_TRACE(size);
    const std::string text = Filler(size);
    ASSERT_EQ(text.size(), size);
    const ParseResult result = WithoutHanging([&] { return Stream(text); }, [] {});
    EXPECT_EQ(result.error.code.value(), 0) << result.error.code.message();
    TempDir dir;
    ExpectSameResult(result, ParseFile(dir.Write("same.obj", text)));
  }
}

// ---------------------------------------------------------------------------------------
// Lines around the 4096-byte limit

// A line of exactly length bytes before its line feed (a carriage return counts):
// a vertex padded with blanks, so that an accepted line is seen in the result.
std::string VertexLine(std::size_t length, bool carriage_return) {
  std::string line = "v 7 8 9";
  line += Repeat(' ', length - line.size() - (carriage_return ? 1 : 0));
  if (carriage_return) line += '\r';
  return line;
}

TEST(BadInput, LinesAroundTheLimitInEveryPosition) {
  TempDir dir;
  const std::string before = "v 0 0 0\nv 1 0 0\n";
  const std::string after = "f 1 2 3\n";
  for (std::size_t length = 4090; length <= 4100; ++length) {
    for (bool cr : {false, true}) {
      const std::string line = VertexLine(length, cr);
      struct Place {
        const char* name;
        std::string text;
        std::uint64_t line_num;
        bool line_feed;
      };
      const Place places[] = {
          {"first", line + "\n" + before + after, 1, true},
          {"middle", before + line + "\n" + after, 3, true},
          {"last", before + after + line + "\n", 4, true},
          {"last without line feed", before + after + line, 4, false},
          {"only", line, 1, false},
      };
      for (const Place& place : places) {
        SCOPED_TRACE(std::to_string(length) + (cr ? " with CR, " : ", ") + place.name);
        const ParseResult streamed = Stream(place.text);
        ExpectSameResult(streamed, ParseFile(dir.Write("line.obj", place.text)));
        if (length > kMaxLineLength) {
          ExpectFailure(streamed, Lib(ErrorCode::LineTooLong), line.substr(0, kMaxLineLength), place.line_num);
        } else if (cr && !place.line_feed) {
          // The final line keeps its carriage return, which is not a blank.
          ExpectFailure(streamed, Lib(ErrorCode::ObjectFileParseError), line, place.line_num);
        } else {
          ASSERT_EQ(streamed.error.code.value(), 0) << streamed.error.code.message();
          const std::uint64_t vertices = place.text == line ? 1 : 3;
          ASSERT_EQ(streamed.attributes.positions.size, 3 * vertices);
          const std::uint64_t at = place.line_num == 1 ? 0 : 3 * (vertices - 1);
          EXPECT_EQ(streamed.attributes.positions[at], 7.0f);
        }
      }
    }
  }
}

// Where a range boundary falls never decides whether a line is accepted: a line that
// crosses one may hold 4096 bytes like any other, and one byte more fails alike.
TEST(BadInput, LinesAroundTheLimitAcrossARangeBoundary) {
  TempDir dir;
  const std::uint64_t size = 6 * B - 1000;  // six blocks; three threads start at 0, 2, 4
  const std::uint64_t boundary = detail::PlanRanges(6, 3)[1].first * B;
  ASSERT_EQ(boundary, 2 * B);
  for (std::size_t length = 4090; length <= 4100; ++length) {
    for (std::size_t before_boundary :
         {std::size_t{0}, std::size_t{1}, length / 2, length - 1, length}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(before_boundary) +
                   " of them before the boundary");
      const std::string head = Filler(boundary - before_boundary);
      const std::string line = VertexLine(length, false);
      std::string text = head + line + "\n";
      text += Filler(size - text.size());
      ASSERT_EQ(text.size(), size);
      const std::uint64_t line_num = LineCount(head) + 1;
      const auto path = dir.Write("boundary.obj", text);

      const ParseResult one = detail::ParseFileWithThreads(path, {}, 1);
      if (length <= kMaxLineLength) {
        EXPECT_EQ(one.error.code.value(), 0) << one.error.code.message();
      } else {
        ExpectFailure(one, Lib(ErrorCode::LineTooLong), line.substr(0, kMaxLineLength), line_num);
      }
      ExpectSameResult(one, detail::ParseFileWithThreads(path, {}, 3));
    }
  }
}

}  // namespace
}  // namespace korvex
