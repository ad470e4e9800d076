// material_root end to end: an OBJ input whose "mtllib" points outside the root parses as
// if the library were missing, with the error or the silence of the policy in effect;
// without a root the same input loads the library as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/confined_open.h"
#include "korvex/korvex.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const char* const kObjTemplate =
    "mtllib {name}\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";

std::string Obj(const std::string& name) {
  std::string text = kObjTemplate;
  text.replace(text.find("{name}"), 6, name);
  return text;
}

TEST(MaterialRoot, LibraryOutsideTheRootFollowsThePolicy) {
  TempDir dir;
  dir.Write("secret.mtl", "newmtl red\nKd 1 0 0\n");
  dir.Write("uploads/own.mtl", "newmtl red\nKd 0 1 0\n");
  fs::create_symlink("../secret.mtl", dir.path() / "uploads/link.mtl");
  const fs::path root = dir.path() / "uploads";

  struct Case {
    const char* name;  // the "mtllib" argument
    bool inside;
  };
  const Case cases[] = {
      {"own.mtl", true},
      {"../secret.mtl", false},
      {"link.mtl", false},
      {"", false},  // replaced by the absolute path of secret.mtl below
  };
  for (const Case& c : cases) {
    const std::string name = *c.name ? c.name : (dir.path() / "secret.mtl").string();
    SCOPED_TRACE(name);
    const fs::path obj = dir.Write("uploads/mesh.obj", Obj(name));

    // No root: the library is followed wherever it points.
    const ParseResult open = ParseFile(obj);
    ASSERT_EQ(open.error.code.value(), 0) << open.error.code.message();
    ASSERT_EQ(open.materials.size(), 1u);

    MaterialLibrary mandatory;
    mandatory.material_root = root;
    MaterialLibrary optional = mandatory;
    optional.policy = LoadPolicy::Optional;
    const ParseResult strict = ParseFile(obj, mandatory);
    const ParseResult lenient = ParseFile(obj, optional);
    if (c.inside) {
      ASSERT_EQ(strict.error.code.value(), 0) << strict.error.code.message();
      ASSERT_EQ(strict.materials.size(), 1u);
      EXPECT_EQ(strict.materials[0].diffuse[1], 1.0f);
      continue;
    }
    EXPECT_EQ(strict.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
    EXPECT_EQ(strict.error.line, "");
    EXPECT_EQ(strict.error.line_num, 0u);
    ASSERT_EQ(lenient.error.code.value(), 0) << lenient.error.code.message();
    EXPECT_TRUE(lenient.materials.empty());
    ASSERT_EQ(lenient.shapes.size(), 1u);
    ASSERT_EQ(lenient.shapes[0].mesh.material_ids.size, 1u);
    EXPECT_EQ(lenient.shapes[0].mesh.material_ids[0], 0);  // "usemtl" names still get ids
  }
}

// The caller's own search paths and a stream parse are confined alike; text given by the
// caller is no file and needs no confinement.
TEST(MaterialRoot, AppliesToSearchPathsAndStreams) {
  TempDir dir;
  dir.Write("secret.mtl", "newmtl red\nKd 1 0 0\n");
  dir.Write("uploads/keep", "");
  const fs::path root = dir.path() / "uploads";

  MaterialLibrary search = MaterialLibrary::FromSearchPaths({dir.path()});
  search.material_root = root;
  const fs::path obj = dir.Write("uploads/mesh.obj", Obj("secret.mtl"));
  EXPECT_EQ(ParseFile(obj, search).error.code, make_error_code(ErrorCode::MaterialFileNotFound));

  std::istringstream stream(Obj("secret.mtl"));
  EXPECT_EQ(ParseStream(stream, search).error.code,
            make_error_code(ErrorCode::MaterialFileNotFound));

  const std::string text = "newmtl red\n";
  MaterialLibrary given = MaterialLibrary::FromText(text);
  given.material_root = root;
  const ParseResult from_text = ParseFile(obj, given);
  ASSERT_EQ(from_text.error.code.value(), 0) << from_text.error.code.message();
  EXPECT_EQ(from_text.materials.size(), 1u);
}

// A directory inside the root swapped, over and over, with a link to a directory outside
// (RENAME_EXCHANGE, atomic) while loads run: each load finds the library inside or none,
// never the one outside; so does the walk that stands in where openat2 is missing.
TEST(MaterialRoot, SwappingADirectoryForALinkOutsideNeverEscapes) {
  TempDir dir;
  dir.Write("root/d/f.mtl", "newmtl inside\n");
  dir.Write("outside/f.mtl", "newmtl outside\n");
  const fs::path root = dir.path() / "root";
  fs::create_directory_symlink("../outside", root / "s");
  const fs::path obj = dir.Write("root/mesh.obj", "mtllib d/f.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const std::string real = (root / "d").string();
  const std::string link = (root / "s").string();
  if (::syscall(SYS_renameat2, AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(),
                RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "no RENAME_EXCHANGE here: " << std::strerror(errno);
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::syscall(SYS_renameat2, AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(),
                    RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  MaterialLibrary library;
  library.material_root = root;
  library.policy = LoadPolicy::Optional;
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t loads = 0, inside = 0, escapes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const ParseResult result = ParseFile(obj, library);
    ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
    for (const Material& material : result.materials) {
      if (material.name == "outside") ++escapes;
      if (material.name == "inside") ++inside;
    }
    const detail::UniqueFd walked = detail::OpenBeneathByWalk(root_fd, "d/f.mtl", O_RDONLY);
    if (walked) {
      char text[16] = {};
      if (::pread(walked.get(), text, sizeof text - 1, 0) > 0 &&
          std::string(text).find("outside") != std::string::npos) {
        ++escapes;
      }
    }
    ++loads;
  }
  stop = true;
  swapper.join();
  ::close(root_fd);
  EXPECT_EQ(escapes, 0u) << loads << " loads, " << swaps.load() << " swaps";
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(inside, 0u) << loads << " loads";
}

}  // namespace
}  // namespace korvex
