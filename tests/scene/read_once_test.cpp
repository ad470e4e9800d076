// LoadSceneFile on inputs that can be read only once (a FIFO with a writer, a pipe named
// through /proc/self/fd, /dev/zero): read once, never waited on again, and the scene is
// the one the same bytes give as a regular file, under every material policy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvex/error.h"
#include "korvex/scene.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// A parse that fails early closes its end while the writer may still be writing.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

void WriteAllAndClose(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Loads text written into a FIFO at path by a writer that opens it once.
Scene LoadThroughFifo(const fs::path& fifo, const std::string& text, const SceneOptions& options) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    return {};
  }
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the load to open it
    if (fd != -1) WriteAllAndClose(fd, text);
  });
  Scene scene = LoadSceneFile(fifo, options);
  writer.join();
  fs::remove(fifo);
  return scene;
}

Scene LoadThroughPipe(const std::string& text, const SceneOptions& options) {
  int ends[2];
  if (::pipe(ends) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::thread writer(WriteAllAndClose, ends[1], text);
  Scene scene = LoadSceneFile("/proc/self/fd/" + std::to_string(ends[0]), options);
  ::close(ends[0]);
  writer.join();
  return scene;
}

using Ints = std::vector<std::int64_t>;
Ints Values(const Array<std::int64_t>& array) { return Ints(array.begin(), array.end()); }

void ExpectSameScene(const Scene& a, const Scene& b) {
  EXPECT_EQ(a.error.code, b.error.code) << a.error.code.message();
  EXPECT_EQ(a.error.line, b.error.line);
  EXPECT_EQ(a.error.line_num, b.error.line_num);
  EXPECT_EQ(a.attributes.positions.size, b.attributes.positions.size);
  EXPECT_EQ(Values(a.face_offsets), Values(b.face_offsets));
  EXPECT_EQ(Values(a.corner_position_idx), Values(b.corner_position_idx));
  EXPECT_EQ(Values(a.material_ids), Values(b.material_ids));
  EXPECT_EQ(a.shapes.size(), b.shapes.size());
  ASSERT_EQ(a.materials.size(), b.materials.size());
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    EXPECT_EQ(a.materials[i].name, b.materials[i].name);
  }
  ASSERT_EQ(a.warnings.size(), b.warnings.size());
  for (std::size_t i = 0; i < a.warnings.size(); ++i) {
    EXPECT_EQ(a.warnings[i].code, b.warnings[i].code);
    EXPECT_EQ(a.warnings[i].message, b.warnings[i].message);
    EXPECT_EQ(a.warnings[i].material, b.warnings[i].material);
    EXPECT_EQ(a.warnings[i].line_num, b.warnings[i].line_num);
  }
}

std::string Fan(std::size_t triangles) {
  std::string text = "v 0 0 0\nv 1 0 0\n";
  for (std::size_t i = 0; i < triangles; ++i) text += "v 0.5 1.5 -2\nf 1 -2 -1\n";
  return text;
}

TEST(LoadSceneReadOnce, SameSceneAsARegularFile) {
  testing::TempDir dir;
  dir.Write("mats/good.mtl", "newmtl red\nKd 1 0 0\n");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string body = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
  const Case cases[] = {
      {"library found", "mtllib mats/good.mtl\n" + body},
      {"library missing", "mtllib missing.mtl\n" + body},  // the input is parsed twice
      {"no library", Fan(3)},
      {"several blocks, library missing", "mtllib missing.mtl\n" + Fan(60000)},
      {"bad line", "mtllib mats/good.mtl\nv 0 0 0\nbogus\n"},
      {"undefined material", "mtllib mats/good.mtl\n" + body + "usemtl gold\nf 3 2 1\n"},
      {"index out of bounds", "mtllib mats/good.mtl\n" + body + "f 1 2 4\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    for (const MaterialPolicy policy :
         {MaterialPolicy::Required, MaterialPolicy::Optional, MaterialPolicy::Ignore}) {
      SCOPED_TRACE(std::string(c.name) + ", policy " + std::to_string(static_cast<int>(policy)));
      SceneOptions options;
      options.materials = policy;
      const Scene file = LoadSceneFile(dir.Write("input.obj", c.text), options);
      fs::remove(dir.path() / "input.obj");
      const Scene fifo = LoadThroughFifo(dir.path() / "input.obj", c.text, options);
      ExpectSameScene(file, fifo);
      EXPECT_EQ(fifo.material_directory, file.material_directory);
    }
  }
}

// A pipe has no directory of its own to look in: /proc/self/fd, where nothing is found.
TEST(LoadSceneReadOnce, PipeKeepsItsGeometryWhenTheLibraryIsMissing) {
  const std::string text = "mtllib missing.mtl\n" + Fan(60000);
  const Scene scene = LoadThroughPipe(text, {});
  ASSERT_FALSE(scene.error.code) << scene.error.code.message();
  ASSERT_EQ(scene.warnings.size(), 1u);
  EXPECT_EQ(scene.warnings[0].code, make_error_code(ErrorCode::MaterialFileNotFound));
  EXPECT_EQ(scene.attributes.positions.size, 3u * (2 + 60000));
  EXPECT_EQ(scene.material_ids.size, 60000u);
}

// Under the specified grammar: the full one takes lines of any length, so an endless
// line is read as long as memory lasts.
TEST(LoadSceneReadOnce, EndlessDeviceFailsAtItsFirstLine) {
  SceneOptions options;
  options.grammar = Grammar::Specified;
  const Scene scene = LoadSceneFile("/dev/zero", options);
  EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::LineTooLong));
  EXPECT_EQ(scene.error.line_num, 1u);
  EXPECT_EQ(scene.error.line.size(), 4096u);
}

}  // namespace
}  // namespace korvex
