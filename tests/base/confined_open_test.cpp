// OpenBeneath and its walk: which paths open beneath a directory and which are refused,
// checked on the file that was opened; ConfinedRoot's path below the root.
#include "base/confined_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads at offset 0 without moving the descriptor's file position. A failed read and an empty file
// both give an empty string, and at most 64 bytes come back, enough for the one to three bytes the
// fixture writes.
std::string Content(int fd) {
  char buffer[64];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Googletest builds a new fixture for each test, so a link added by one test is not seen by
// another. The files to be kept out of reach sit beside root, so a path that escapes would find a
// real file and fail the test, not just end in ENOENT.
class ConfinedOpenTest : public ::testing::Test {
 protected:
  ConfinedOpenTest() {
    tmp_.Write("root/a.txt", "a");
    tmp_.Write("root/sub/b.txt", "b");
    tmp_.Write("out.txt", "out");
    tmp_.Write("outdir/c.txt", "c");
    const fs::path root = tmp_.path() / "root";
    fs::create_symlink("sub/b.txt", root / "link_in");
    fs::create_directory_symlink("sub", root / "dir_in");
    // Needs a link followed in mid-path and then a step up: dir_in leads to sub, ".." returns to
    // root, and a.txt is found there.
    fs::create_symlink("dir_in/../a.txt", root / "chain");
    fs::create_symlink("../out.txt", root / "link_out");
    // Goes down before it climbs: sub, back to root, then one step above it to out.txt. A check of
    // only the first component would miss this.
    fs::create_symlink("sub/../../out.txt", root / "link_out_deep");
    // Its target lies inside root, yet the table expects EXDEV: an absolute link is refused for
    // its form, wherever it points.
    fs::create_symlink(root / "a.txt", root / "absolute_in");
    fs::create_symlink("/etc/passwd", root / "absolute_out");
    fs::create_directory_symlink("../outdir", root / "dir_out");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink(".", root / "self");
    root_fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // The descriptor is closed here, before the members are destroyed and tmp_ with them.
  ~ConfinedOpenTest() override { ::close(root_fd_); }

  TempDir tmp_;
  int root_fd_ = -1;
};

TEST_F(ConfinedOpenTest, OpensBeneathAndRefusesEveryWayOut) {
  struct Case {
    const char* path;
    const char* content;  // of the opened file; nullptr when refused
    int error;            // errno when refused
  };
  const Case cases[] = {
      {"a.txt", "a", 0},
      {"sub/b.txt", "b", 0},
      {"./sub//b.txt", "b", 0},
      {"sub/../a.txt", "a", 0},
      {"link_in", "b", 0},
      {"dir_in/b.txt", "b", 0},
      {"chain", "a", 0},
      {"self/self/a.txt", "a", 0},
      {"missing.txt", nullptr, ENOENT},
      {"a.txt/x", nullptr, ENOTDIR},
      {"loop", nullptr, ELOOP},
      // Out by "..", by an absolute path or link, by a link to a file or a directory.
      {"../out.txt", nullptr, EXDEV},
      {"sub/../../out.txt", nullptr, EXDEV},
      {"/etc/passwd", nullptr, EXDEV},
      {"link_out", nullptr, EXDEV},
      {"link_out_deep", nullptr, EXDEV},
      {"absolute_in", nullptr, EXDEV},
      {"absolute_out", nullptr, EXDEV},
      {"dir_out/c.txt", nullptr, EXDEV},
  };
  using Open = UniqueFd (*)(int, const fs::path&, int);
  // Both functions share one signature, so the same table holds them to the same results and the
  // same errno values.
  const std::pair<const char*, Open> ways[] = {{"openat2", OpenBeneath},
                                               {"walk", OpenBeneathByWalk}};
  for (const auto& [way, open] : ways) {
    for (const Case& c : cases) {
      for (const int flags : {O_RDONLY, O_PATH}) {
        SCOPED_TRACE(std::string(way) + " " + c.path + (flags == O_PATH ? " O_PATH" : ""));
        // Cleared so that an errno left by an earlier case cannot pass for this one's.
        errno = 0;
        const UniqueFd fd = open(root_fd_, c.path, flags);
        // Saved at once, since the checks and messages below may change errno.
        const int error = errno;
        if (c.content == nullptr) {
          EXPECT_FALSE(fd);
          EXPECT_EQ(error, c.error) << strerror(error);
          continue;
        }
        ASSERT_TRUE(fd) << strerror(error);
        struct stat status {};
        ASSERT_EQ(::fstat(fd.get(), &status), 0);
        // With O_PATH this is the only check on what was opened, as such a descriptor cannot be
        // read. It also shows that a final link such as link_in was followed, not opened itself.
        EXPECT_TRUE(S_ISREG(status.st_mode));
        if (flags == O_RDONLY) {
          EXPECT_EQ(Content(fd.get()), c.content);
        }
      }
    }
  }
}

TEST_F(ConfinedOpenTest, PathsEndingInADirectoryOpenIt) {
  // The empty path and "sub/.." both end at the root itself, which counts as beneath.
  for (const char* path : {"", ".", "sub", "sub/..", "dir_in"}) {
    SCOPED_TRACE(path);
    const UniqueFd fd = OpenBeneathByWalk(root_fd_, path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd) << strerror(errno);
    struct stat status {};
    ASSERT_EQ(::fstat(fd.get(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
  }
  EXPECT_FALSE(OpenBeneathByWalk(root_fd_, "..", O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(ConfinedOpenTest, RootGivesThePathBelowIt) {
  std::error_code failed;
  fs::create_directory_symlink("root", tmp_.path() / "root_link");
  // Opened through a link, so real_path must be the resolved directory and not the path given.
  const ConfinedRoot root = ConfinedRoot::Open(tmp_.path() / "root_link", failed);
  ASSERT_FALSE(failed) << failed.message();
  EXPECT_EQ(root.real_path(), fs::canonical(tmp_.path() / "root"));
  struct Case {
    fs::path path;
    // An empty string is a result too: the path is the root itself.
    const char* below;  // nullptr for none
  };
  const Case cases[] = {
      {tmp_.path() / "root/a.txt", "a.txt"},
      {tmp_.path() / "root_link/sub/b.txt", "sub/b.txt"},
      {tmp_.path() / "root/link_out", "link_out"},  // the last component is not resolved
      {tmp_.path() / "root/dir_out/c.txt", nullptr},
      {tmp_.path() / "root/../out.txt", nullptr},
      {tmp_.path() / "rootx/a.txt", nullptr},
      {tmp_.path() / "root", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<fs::path> below = root.Beneath(c.path);
    if (c.below == nullptr) {
      // The message is evaluated only when the check fails, so below is dereferenced only when it
      // holds a path.
      EXPECT_FALSE(below) << *below;
      EXPECT_FALSE(root.Open(c.path, O_RDONLY));
      EXPECT_EQ(errno, EXDEV);
    } else {
      ASSERT_TRUE(below);
      EXPECT_EQ(*below, fs::path(c.below));
    }
  }
  EXPECT_TRUE(root.Open(tmp_.path() / "root_link/a.txt", O_RDONLY));
  // Beneath accepts this same path as "link_out" because it leaves the last component alone;
  // opening follows the link and is refused.
  EXPECT_FALSE(root.Open(tmp_.path() / "root/link_out", O_RDONLY));

  const ConfinedRoot missing = ConfinedRoot::Open(tmp_.path() / "nowhere", failed);
  EXPECT_EQ(failed, std::error_code(ENOENT, std::system_category()));
  // A root that failed to open can still be asked, and it places no path below itself.
  EXPECT_FALSE(missing.Beneath(tmp_.path() / "nowhere/a.txt"));
}

}  // namespace
}  // namespace korvex::detail
