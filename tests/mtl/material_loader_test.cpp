// The material library request, the lookup along search paths and the load task:
// one load per parse however many threads ask, lookup order, and the load's errors.
#include "mtl/material_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/shared_context.h"
#include "korvex/material_library.h"
#include "korvex/parse.h"
#include "korvex/scene.h"
#include "support/temp_dir.h"

namespace korvex::detail {
namespace {

namespace fs = std::filesystem;
using korvex::testing::TempDir;

// Replaces every "{tmp}" in text with the temporary directory.
std::string Expand(std::string text, const fs::path& tmp) {
  for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;) {
    text.replace(at, 5, tmp.string());
  }
  return text;
}

std::vector<std::string> MaterialNames(const ParseMaterialsResult& result) {
  std::vector<std::string> names;
  for (const Material& material : result.materials) names.push_back(material.name);
  return names;
}

// Runs body(i) on `count` threads released together.
template <class Body>
void RunTogether(int count, Body body) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      gate.wait();
      body(i);
    });
  }
  while (ready.load() != count) std::this_thread::yield();
  go.set_value();
  for (std::thread& t : threads) t.join();
}

// Runs check where permission checks apply: directly for an ordinary user; as root,
// which they never deny, in a child process that first becomes the unprivileged user
// 65534 (the temporary directory is opened to it). check returns "" on success, else
// what went wrong.
void RunUnprivilegedIn(const fs::path& tmp, const std::function<std::string()>& check) {
  if (geteuid() != 0) {
    const std::string failure = check();
    EXPECT_EQ(failure, "");
    return;
  }
  fs::permissions(tmp, fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    const std::string failure = check();
    if (!failure.empty() && write(channel[1], failure.data(), failure.size()) < 0) _exit(2);
    _exit(failure.empty() ? 0 : 1);  // no destructors: the parent owns the directory
  }
  close(channel[1]);
  std::string failure;
  char buffer[256];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) {
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << failure;
}

class MaterialLoaderTest : public ::testing::Test {
 protected:
  MaterialLoaderTest() {
    tmp_.Write("dir1/other.mtl", "newmtl other\n");
    tmp_.Write("dir2/a.mtl", "newmtl two\n");
    tmp_.Write("dir2/my materials.mtl", "newmtl blank\n");
    tmp_.Write("dir2/my", "newmtl my\n");
    fs::create_directories(tmp_.path() / "dir2/sub");
    tmp_.Write("dir3/a.mtl", "newmtl three\n");
    tmp_.Write("lib.mtl", "newmtl file\n");
    tmp_.Write("empty.mtl", "");
    tmp_.Write("broken.mtl", "newmtl a\nKd 1 0\n");
    tmp_.Write("no_newline.mtl", "newmtl last\nKd 0.5 0.25 1");
    fs::create_directory_symlink("dir2", tmp_.path() / "dir_link");
    fs::create_symlink("lib.mtl", tmp_.path() / "lib_link.mtl");
    fs::create_symlink("nowhere.mtl", tmp_.path() / "dangling.mtl");
    fs::create_symlink("loop", tmp_.path() / "loop");
    context_.base_path = tmp_.path();
    context_.material_library = &library_;
    context_.material_loader = ParseMaterials;
  }

  void UseSearchPaths(const std::vector<std::string>& paths) {
    library_ = MaterialLibrary::FromSearchPaths({});
    for (const std::string& p : paths) library_.search_paths.emplace_back(Expand(p, tmp_.path()));
  }

  // Starts the load through the request, as the "mtllib" statement does, and waits for it.
  ParseMaterialsResult Load(const std::string& name) {
    EXPECT_EQ(RequestMaterialLibrary(context_, name), ErrorCode::NoError);
    EXPECT_TRUE(context_.material_future.valid());
    return context_.material_future.get();
  }

  void RunUnprivileged(const std::function<std::string()>& check) {
    RunUnprivilegedIn(tmp_.path(), check);
  }

  TempDir tmp_;
  MaterialLibrary library_;
  SharedContext context_;  // declared after library_: its future outlives no load
};

TEST_F(MaterialLoaderTest, FindsTheFirstQualifyingCandidate) {
  struct LookupCase {
    std::vector<std::string> search_paths;  // "{tmp}" is the temporary directory
    const char* name;
    const char* expected;  // relative to the temporary directory; "" for none
  };
  const LookupCase cases[] = {
      {{"dir2"}, "a.mtl", "dir2/a.mtl"},
      {{"dir2/"}, "a.mtl", "dir2/a.mtl"},
      {{"."}, "lib.mtl", "lib.mtl"},
      {{"."}, "dir3/a.mtl", "dir3/a.mtl"},
      // Strictly in list order; paths that do not qualify are passed over.
      {{"dir1", "dir2", "dir3"}, "a.mtl", "dir2/a.mtl"},
      {{"dir3", "dir2"}, "a.mtl", "dir3/a.mtl"},
      {{"missing", "dir1", "dir3"}, "a.mtl", "dir3/a.mtl"},
      // A search path naming a file is the library, whatever the name.
      {{"lib.mtl"}, "a.mtl", "lib.mtl"},
      {{"dir1", "lib.mtl", "dir2"}, "a.mtl", "lib.mtl"},
      // Absolute search paths and names are used unchanged.
      {{"{tmp}/dir3"}, "a.mtl", "dir3/a.mtl"},
      {{"dir1"}, "{tmp}/dir3/a.mtl", "dir3/a.mtl"},
      {{"dir2"}, "{tmp}/dir3/a.mtl", "dir3/a.mtl"},
      // A name with a blank is one file name.
      {{"dir2"}, "my materials.mtl", "dir2/my materials.mtl"},
      // Symbolic links are followed.
      {{"dir_link"}, "a.mtl", "dir_link/a.mtl"},
      {{"."}, "lib_link.mtl", "lib_link.mtl"},
      {{"lib_link.mtl"}, "x", "lib_link.mtl"},
      // Nothing qualifies: missing files, directories, dangling links, a file used as a
      // directory.
      {{"dir2"}, "b.mtl", ""},
      {{"dir2"}, "sub", ""},
      {{"dir2"}, "", ""},
      {{"."}, "dangling.mtl", ""},
      {{"missing"}, "a.mtl", ""},
      {{"lib.mtl/x"}, "a.mtl", ""},
      {{"dir1"}, "../lib.mtl/a.mtl", ""},
  };
  for (const LookupCase& c : cases) {
    std::string trace = std::string(c.name) + " along";
    for (const std::string& p : c.search_paths) trace += " '" + p + "'";
    SCOPED_TRACE(trace);
    UseSearchPaths(c.search_paths);
    context_.material_library_name = Expand(c.name, tmp_.path());
    const fs::path found = FindMaterialFile(context_);
    if (*c.expected == '\0') {
      EXPECT_TRUE(found.empty()) << found;
    } else {
      EXPECT_EQ(found.lexically_normal(), (tmp_.path() / c.expected).lexically_normal());
    }
  }
}

// With a material_root, only files that resolve inside it are found; the path is returned
// as found, and the file it opened is the one it names.
TEST_F(MaterialLoaderTest, MaterialRootConfinesTheLookup) {
  tmp_.Write("root/a.mtl", "newmtl in\n");
  tmp_.Write("root/sub/b.mtl", "newmtl deeper\n");
  tmp_.Write("a.mtl", "newmtl out\n");
  tmp_.Write("outdir/c.mtl", "newmtl out\n");
  tmp_.Write("root_evil/x.mtl", "newmtl out\n");
  fs::create_symlink("../a.mtl", tmp_.path() / "root/link_out.mtl");
  fs::create_symlink("sub/b.mtl", tmp_.path() / "root/link_in.mtl");
  fs::create_symlink(tmp_.path() / "root/a.mtl", tmp_.path() / "root/absolute_link_in.mtl");
  fs::create_directory_symlink(tmp_.path() / "outdir", tmp_.path() / "root/dir_out");
  fs::create_directory_symlink("root", tmp_.path() / "root_link");
  struct RootCase {
    const char* root;                       // "{tmp}" is the temporary directory
    std::vector<std::string> search_paths;  // relative ones from {tmp}
    const char* name;
    const char* expected;  // real path relative to {tmp}; "" for not found
  };
  const RootCase cases[] = {
      {"{tmp}/root", {"root"}, "a.mtl", "root/a.mtl"},
      {"{tmp}/root", {"root"}, "sub/b.mtl", "root/sub/b.mtl"},
      {"{tmp}/root", {"root"}, "sub/../a.mtl", "root/a.mtl"},
      {"{tmp}/root/", {"root"}, "a.mtl", "root/a.mtl"},
      {"{tmp}/root_link", {"root"}, "a.mtl", "root/a.mtl"},  // the root's own real path
      {"{tmp}/root", {"root_link"}, "a.mtl", "root/a.mtl"},
      {"{tmp}/root", {"root"}, "link_in.mtl", "root/sub/b.mtl"},
      // An absolute link is refused even when it points inside: no absolute name is
      // resolved beneath the root.
      {"{tmp}/root", {"root"}, "absolute_link_in.mtl", ""},
      // Out by "..", by an absolute name, by a symbolic link to a file or a directory,
      // into a directory whose name merely begins with the root's.
      {"{tmp}/root", {"root"}, "../a.mtl", ""},
      {"{tmp}/root", {"root"}, "{tmp}/a.mtl", ""},
      {"{tmp}/root", {"root"}, "/etc/passwd", ""},
      {"{tmp}/root", {"root"}, "link_out.mtl", ""},
      {"{tmp}/root", {"root"}, "dir_out/c.mtl", ""},
      {"{tmp}/root", {"root"}, "../root_evil/x.mtl", ""},
      {"{tmp}/root", {"{tmp}/outdir/c.mtl"}, "a.mtl", ""},
      // A refused candidate is passed over like a missing one.
      {"{tmp}/root", {".", "root"}, "a.mtl", "root/a.mtl"},
      // A root that does not exist admits nothing.
      {"{tmp}/missing", {"root"}, "a.mtl", ""},
      // The root may be any ancestor, up to "/".
      {"{tmp}", {"root"}, "../a.mtl", "a.mtl"},
      {"/", {"root"}, "link_out.mtl", "a.mtl"},
  };
  const fs::path real_tmp = fs::canonical(tmp_.path());
  for (const RootCase& c : cases) {
    std::string trace = std::string(c.name) + " in root " + c.root + " along";
    for (const std::string& p : c.search_paths) trace += " '" + p + "'";
    SCOPED_TRACE(trace);
    UseSearchPaths(c.search_paths);
    library_.material_root = Expand(c.root, tmp_.path());
    context_.material_library_name = Expand(c.name, tmp_.path());
    const fs::path found = FindMaterialFile(context_);
    if (*c.expected == '\0') {
      EXPECT_TRUE(found.empty()) << found;
    } else {
      EXPECT_EQ(fs::canonical(found), real_tmp / c.expected) << found;
    }
  }
}

// A refused file is not found: the load reports MaterialFileNotFound, not what opening
// or reading it would give.
TEST_F(MaterialLoaderTest, FileOutsideTheRootIsNotFound) {
  tmp_.Write("root/a.mtl", "newmtl in\n");
  UseSearchPaths({"root"});
  library_.material_root = tmp_.path() / "root";
  // empty.mtl would be a stream error and broken.mtl a parse error if they were read.
  for (const char* name : {"../empty.mtl", "../broken.mtl", "../lib.mtl"}) {
    SCOPED_TRACE(name);
    SharedContext context;
    context.base_path = tmp_.path();
    context.material_library = &library_;
    context.material_loader = ParseMaterials;
    ASSERT_EQ(RequestMaterialLibrary(context, name), ErrorCode::NoError);
    const ParseMaterialsResult result = context.material_future.get();
    EXPECT_EQ(result.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
    EXPECT_TRUE(result.materials.empty());
  }
}

TEST_F(MaterialLoaderTest, EmptyBasePathLooksInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(tmp_.path() / "dir3");
  context_.base_path.clear();
  UseSearchPaths({"."});
  context_.material_library_name = "a.mtl";
  const fs::path found = FindMaterialFile(context_);
  fs::current_path(previous);
  EXPECT_EQ(found.lexically_normal(), fs::path("a.mtl"));
}

TEST_F(MaterialLoaderTest, LoadsAndParsesTheFoundFile) {
  UseSearchPaths({"dir1", "dir2"});
  const ParseMaterialsResult result = Load("a.mtl");
  EXPECT_EQ(result.error.code.value(), 0);
  EXPECT_EQ(MaterialNames(result), std::vector<std::string>{"two"});
  EXPECT_EQ(result.material_ids_by_name.at("two"), 0);
  EXPECT_EQ(context_.material_library_name, "a.mtl");
}

TEST_F(MaterialLoaderTest, ParsesTheLastLineOfAFileWithoutLineFeed) {
  UseSearchPaths({"."});
  const ParseMaterialsResult result = Load("no_newline.mtl");
  ASSERT_EQ(result.error.code.value(), 0);
  ASSERT_EQ(result.materials.size(), 1u);
  EXPECT_EQ(result.materials[0].diffuse[0], 0.5f);
  EXPECT_EQ(result.materials[0].diffuse[1], 0.25f);
  EXPECT_EQ(result.materials[0].diffuse[2], 1.0f);
}

TEST_F(MaterialLoaderTest, TextLibraryIsParsedWhateverTheName) {
  const std::string text = "newmtl given\nKd 1 0 0\n";
  library_ = MaterialLibrary::FromText(text);
  library_.search_paths.emplace_back(tmp_.path() / "dir2");  // not consulted
  const ParseMaterialsResult result = Load("a.mtl");
  EXPECT_EQ(result.error.code.value(), 0);
  EXPECT_EQ(MaterialNames(result), std::vector<std::string>{"given"});
}

TEST_F(MaterialLoaderTest, FailedLoadsReportTheirCode) {
  struct FailureCase {
    std::vector<std::string> search_paths;
    const char* name;
    std::error_code code;
    const char* line;
    std::uint64_t line_num;
  };
  const std::error_code stream_error = std::make_error_code(std::io_errc::stream);
  const FailureCase cases[] = {
      {{"dir2"}, "b.mtl", make_error_code(ErrorCode::MaterialFileNotFound), "", 0},
      {{"missing", "dir1"}, "a.mtl", make_error_code(ErrorCode::MaterialFileNotFound), "", 0},
      {{"lib.mtl/x"}, "a.mtl", make_error_code(ErrorCode::MaterialFileNotFound), "", 0},
      {{"."}, "empty.mtl", stream_error, "", 0},
      {{"empty.mtl"}, "a.mtl", stream_error, "", 0},
      {{"."}, "broken.mtl", make_error_code(ErrorCode::MaterialFileParseError), "Kd 1 0", 2},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseSearchPaths(c.search_paths);
    context_.material_library_name = c.name;
    const ParseMaterialsResult result = ParseMaterials(&context_);
    EXPECT_EQ(result.error.code, c.code);
    EXPECT_EQ(result.error.line, c.line);
    EXPECT_EQ(result.error.line_num, c.line_num);
    EXPECT_TRUE(result.materials.empty());
    EXPECT_TRUE(result.material_ids_by_name.empty());
  }
  EXPECT_EQ(stream_error.value(), 1);
  EXPECT_EQ(stream_error.category(), std::iostream_category());
}

TEST_F(MaterialLoaderTest, UnreadableFileIsAStreamError) {
  const fs::path file = tmp_.Write("secret.mtl", "newmtl hidden\n");
  fs::permissions(file, fs::perms::none);
  UseSearchPaths({"."});
  context_.material_library_name = "secret.mtl";
  RunUnprivileged([this]() -> std::string {
    const std::error_code code = ParseMaterials(&context_).error.code;
    if (code == std::make_error_code(std::io_errc::stream)) return "";
    return "load gave " + code.message();
  });
}

#ifdef __linux__
TEST_F(MaterialLoaderTest, FileShorterThanItsMeasuredSizeIsAStreamError) {
  // sysfs attributes report a size of a page but yield a few bytes: the load must not
  // parse the rest of its buffer, nor pass the truncated text off as the library.
  fs::path short_file;
  for (const char* candidate :
       {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
        "/sys/kernel/profiling"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::ifstream in(candidate, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    std::string content(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (size > 0 && in.gcount() > 0 && in.gcount() < size) {
      short_file = candidate;
      break;
    }
  }
  if (short_file.empty()) GTEST_SKIP() << "no file here reads shorter than its size";
  UseSearchPaths({short_file.string()});
  context_.material_library_name = "a.mtl";
  EXPECT_EQ(ParseMaterials(&context_).error.code, std::make_error_code(std::io_errc::stream));
}
#endif

// File-system failures on the way to the library are the load's error, never an
// exception: the first such failure is reported when no later search path yields the file.
TEST_F(MaterialLoaderTest, FileSystemFailuresAreTheLoadsError) {
  struct FailureCase {
    std::vector<std::string> search_paths;
    std::string name;
    std::error_code code;
    const char* path;  // the error's path relative to {tmp}, "" for not checked
  };
  const std::string long_name(300, 'n');
  const FailureCase cases[] = {
      {{"dir1", "loop", "dir3"}, "b.mtl", std::error_code(ELOOP, std::system_category()),
       "loop"},
      {{"dir1"}, long_name + ".mtl", std::error_code(ENAMETOOLONG, std::system_category()), ""},
      {{"dir1"}, "../loop/a.mtl", std::error_code(ELOOP, std::system_category()),
       "loop/a.mtl"},
      // A later search path that yields the file wins over an earlier failure.
      {{"dir1", "loop", "dir2"}, "a.mtl", {}, "dir2/a.mtl"},
      // A NUL cannot be part of a file name: not found, the file before it never opened.
      {{"."}, std::string("lib.mtl\0../x", 13), make_error_code(ErrorCode::MaterialFileNotFound),
       ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    UseSearchPaths(c.search_paths);
    ParseMaterialsResult result;
    ASSERT_NO_THROW(result = ParseMaterialLibraries(context_, {c.name}));
    EXPECT_EQ(result.error.code, c.code) << result.error.code.message();
    if (*c.path != '\0' && result.error.code) {
      EXPECT_EQ(result.error_path, tmp_.path() / c.path);
    }
    if (!c.code) {
      ASSERT_EQ(result.paths.size(), 1u);
      EXPECT_EQ(result.paths[0], tmp_.path() / c.path);
    }
  }
}

TEST_F(MaterialLoaderTest, UnsearchableDirectoryIsTheSystemError) {
  tmp_.Write("locked/a.mtl", "newmtl locked\n");
  fs::permissions(tmp_.path() / "locked", fs::perms::none);
  UseSearchPaths({"locked", "dir3"});
  RunUnprivileged([this]() -> std::string {
    const ParseMaterialsResult denied = ParseMaterialLibraries(context_, {"b.mtl"});
    if (denied.error.code != std::errc::permission_denied) {
      return "load gave " + denied.error.code.message();
    }
    if (ParseMaterialLibraries(context_, {"a.mtl"}).error.code) return "dir3 not used";
    return "";
  });
}

// The size is checked on the opened file before anything is allocated: a sparse file of
// 100 GB fails at once.
TEST_F(MaterialLoaderTest, LibraryLargerThanTheLimitIsRefusedBeforeReading) {
  const fs::path sparse = tmp_.Write("huge/a.mtl", "newmtl huge\n");
  std::error_code resized;
  fs::resize_file(sparse, std::uintmax_t{100} << 30, resized);
  if (resized) GTEST_SKIP() << "no sparse file here: " << resized.message();
  tmp_.Write("small/a.mtl", "newmtl small\n");
  UseSearchPaths({"huge"});
  const ParseMaterialsResult huge = ParseMaterialLibraries(context_, {"a.mtl"});
  EXPECT_EQ(huge.error.code, std::errc::file_too_large);
  EXPECT_EQ(huge.error_path, tmp_.path() / "huge/a.mtl");
  fs::resize_file(sparse, 0);

  struct LimitCase {
    std::uint64_t limit;
    bool loads;
  };
  const std::uint64_t size = std::string("newmtl small\n").size();
  for (const LimitCase c : {LimitCase{size, true}, {size - 1, false}, {0, true}}) {
    SCOPED_TRACE(c.limit);
    UseSearchPaths({"small"});
    library_.max_library_bytes = c.limit;
    const ParseMaterialsResult result = ParseMaterialLibraries(context_, {"a.mtl"});
    EXPECT_EQ(!result.error.code, c.loads) << result.error.code.message();
  }
}

// The limit reaches the load whichever record the caller gives: the default record (the
// library beside the file) once dropped it and read up to 64 MiB.
TEST_F(MaterialLoaderTest, LibraryLimitHoldsInEveryEntryPoint) {
  const std::string text = "newmtl red\n";
  tmp_.Write("limit/red.mtl", text);
  const fs::path obj = tmp_.Write("limit/mesh.obj", "mtllib red.mtl\nv 0 0 0\np 1\n");
  const std::uint64_t size = text.size();
  for (const std::uint64_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    // The error when the file is too large, else none.
    auto expect = [&](const std::error_code& code) {
      if (limit < size) {
        EXPECT_EQ(code, std::errc::file_too_large) << code.message();
      } else {
        EXPECT_FALSE(code) << code.message();
      }
    };
    MaterialLibrary beside;  // MaterialLibraryKind::Default
    beside.max_library_bytes = limit;
    MaterialLibrary searched = MaterialLibrary::FromSearchPaths({tmp_.path() / "limit"});
    searched.max_library_bytes = limit;
    for (const MaterialLibrary* library : {&beside, &searched}) {
      expect(ParseFile(obj, *library).error.code);
    }
    SceneOptions options;
    options.materials = MaterialPolicy::Required;
    options.max_library_bytes = limit;
    expect(LoadSceneFile(obj, options).error.code);
  }
}

// Under the full grammar a value may name several libraries; all are read in order, a
// name keeps its first definition and a repeat is a notice.
TEST_F(MaterialLoaderTest, SeveralLibrariesUnderTheFullGrammar) {
  tmp_.Write("many/a.mtl", "newmtl x\nnewmtl shared\nKd 1 0 0\n");
  tmp_.Write("many/b.mtl", "newmtl shared\nKd 0 1 0\nnewmtl y\nsharpness 60\n");
  tmp_.Write("many/my materials.mtl", "newmtl blank\n");
  tmp_.Write("many/my", "newmtl my\n");
  tmp_.Write("many/bad.mtl", "newmtl z\n\nKd 1 x\n");
  UseSearchPaths({"many"});
  context_.grammar = Grammar::Full;
  const fs::path many = tmp_.path() / "many";

  const ParseMaterialsResult two = ParseMaterialLibraries(context_, {"  a.mtl \t b.mtl "});
  ASSERT_EQ(two.error.code.value(), 0) << two.error.code.message();
  EXPECT_EQ(MaterialNames(two), (std::vector<std::string>{"x", "shared", "shared", "y"}));
  EXPECT_EQ(two.material_ids_by_name.at("shared"), 1);
  EXPECT_EQ(two.material_ids_by_name.at("y"), 3);
  EXPECT_EQ(two.materials[1].diffuse[0], 1.0f);
  EXPECT_EQ(two.materials[3].library_path, many / "b.mtl");
  EXPECT_EQ(two.paths, (std::vector<fs::path>{many / "a.mtl", many / "b.mtl"}));
  ASSERT_EQ(two.notices.size(), 2u);  // b.mtl's own notice, then the repeat
  EXPECT_EQ(two.notices[0].keyword, "sharpness");
  EXPECT_EQ(two.notices[0].line_num, 4u);
  EXPECT_EQ(two.notices[0].path, many / "b.mtl");
  EXPECT_EQ(two.notices[1].keyword, "newmtl");
  EXPECT_NE(two.notices[1].message.find("'shared'"), std::string::npos);

  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> materials;
    std::vector<std::string> files;  // the paths read, in "many"
  };
  const Case cases[] = {
      // A value with blanks that names one file is that file.
      {{"my materials.mtl"}, {"blank"}, {"my materials.mtl"}},
      // Values of several statements, in order; a name given twice is read once.
      {{"b.mtl", "a.mtl b.mtl", "a.mtl"}, {"shared", "y", "x", "shared"}, {"b.mtl", "a.mtl"}},
      {{"", "my"}, {"my"}, {"my"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.back());
    const ParseMaterialsResult result = ParseMaterialLibraries(context_, c.values);
    ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
    EXPECT_EQ(MaterialNames(result), c.materials);
    std::vector<fs::path> files;
    for (const std::string& file : c.files) files.push_back(many / file);
    EXPECT_EQ(result.paths, files);
  }

  // A failing library fails the load and says which file and line.
  const ParseMaterialsResult missing = ParseMaterialLibraries(context_, {"my nothing.mtl"});
  EXPECT_EQ(missing.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
  EXPECT_EQ(missing.error_path, many / "nothing.mtl");
  EXPECT_EQ(missing.paths, std::vector<fs::path>{many / "my"});
  EXPECT_TRUE(missing.materials.empty());
  const ParseMaterialsResult broken = ParseMaterialLibraries(context_, {"a.mtl bad.mtl"});
  EXPECT_EQ(broken.error.code, make_error_code(ErrorCode::MaterialFileParseError));
  EXPECT_EQ(broken.error_path, many / "bad.mtl");
  EXPECT_EQ(broken.error.line, "Kd 1 x");
  EXPECT_EQ(broken.error.line_num, 3u);
  EXPECT_TRUE(broken.materials.empty());
  EXPECT_TRUE(broken.notices.empty());

  // The specified grammar takes the value as one name.
  context_.grammar = Grammar::Specified;
  EXPECT_EQ(ParseMaterialLibraries(context_, {"a.mtl b.mtl"}).error.code,
            make_error_code(ErrorCode::MaterialFileNotFound));
}

// With a material_root, texture paths that resolve outside it are marked (never opened)
// and noted once per library; without one nothing is marked.
TEST_F(MaterialLoaderTest, TexturesOutsideTheRootAreMarked) {
  tmp_.Write("root/in.png", "");
  tmp_.Write("out.png", "");
  fs::create_symlink("../out.png", tmp_.path() / "root/link_out.png");
  tmp_.Write("root/lib.mtl",
             "newmtl a\nmap_Kd in.png\nmap_Ks ../out.png\nbump /etc/passwd\n"
             "map_Ka link_out.png\nnorm missing.png\nmap_d sub/../in.png\n");
  UseSearchPaths({"root"});
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined);
    library_.material_root = confined ? tmp_.path() / "root" : fs::path();
    const ParseMaterialsResult result = ParseMaterialLibraries(context_, {"lib.mtl"});
    ASSERT_EQ(result.error.code.value(), 0) << result.error.code.message();
    ASSERT_EQ(result.materials.size(), 1u);
    const Material& m = result.materials[0];
    EXPECT_FALSE(m.diffuse_texture_options.outside_root);
    EXPECT_EQ(m.specular_texture_options.outside_root, confined);
    EXPECT_EQ(m.bump_texture_options.outside_root, confined);
    EXPECT_EQ(m.ambient_texture_options.outside_root, confined);
    EXPECT_FALSE(m.normal_texture_options.outside_root);  // missing, but not outside
    EXPECT_FALSE(m.dissolve_texture_options.outside_root);
    EXPECT_EQ(m.specular_texture, "../out.png");  // kept as written
    ASSERT_EQ(result.notices.size(), confined ? 1u : 0u);
    if (!confined) continue;
    EXPECT_EQ(result.notices[0].keyword, "map_Ka");  // the first in field order
    EXPECT_NE(result.notices[0].message.find("'link_out.png'"), std::string::npos);
    EXPECT_EQ(result.notices[0].path, tmp_.path() / "root/lib.mtl");
    EXPECT_NE(result.notices[0].message.find("3 textures"), std::string::npos)
        << result.notices[0].message;
  }
}

TEST_F(MaterialLoaderTest, SecondDifferentNameIsAmbiguous) {
  UseSearchPaths({"dir2"});
  EXPECT_EQ(RequestMaterialLibrary(context_, "a.mtl"), ErrorCode::NoError);
  EXPECT_EQ(RequestMaterialLibrary(context_, "b.mtl"), ErrorCode::AmbiguousMaterialLibrary);
  EXPECT_EQ(RequestMaterialLibrary(context_, "a.mtl "), ErrorCode::AmbiguousMaterialLibrary);
  EXPECT_EQ(RequestMaterialLibrary(context_, "a.mtl"), ErrorCode::NoError);
  EXPECT_EQ(context_.material_library_name, "a.mtl");
  EXPECT_EQ(MaterialNames(context_.material_future.get()), std::vector<std::string>{"two"});
}

TEST_F(MaterialLoaderTest, EmptyNameIsPassedOver) {
  UseSearchPaths({"dir2"});
  EXPECT_EQ(RequestMaterialLibrary(context_, ""), ErrorCode::NoError);
  EXPECT_FALSE(context_.material_future.valid());
  EXPECT_TRUE(context_.material_library_name.empty());
  // A later named request is the parse's one request, and an empty one leaves it alone.
  EXPECT_EQ(RequestMaterialLibrary(context_, "a.mtl"), ErrorCode::NoError);
  EXPECT_EQ(RequestMaterialLibrary(context_, ""), ErrorCode::NoError);
  EXPECT_EQ(context_.material_library_name, "a.mtl");
  EXPECT_EQ(MaterialNames(context_.material_future.get()), std::vector<std::string>{"two"});
}

#ifdef __linux__
// Bytes this process has read through read() and similar calls, all threads included.
std::uint64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}
#endif

TEST_F(MaterialLoaderTest, ConcurrentRequestsOfOneNameStartOneLoad) {
  // A library of 1 MiB: every load reads it whole, so the bytes the process reads while
  // the requests run count the loads (everything else read meanwhile is far smaller).
  constexpr std::uint64_t kLibrarySize = 1 << 20;
  std::string text = "newmtl big\n";
  while (text.size() < kLibrarySize) text += "# padding to make every load visible\n";
  text.resize(kLibrarySize - 1);
  text += '\n';
  tmp_.Write("big/a.mtl", text);
  UseSearchPaths({"big"});
#ifdef __linux__
  const std::uint64_t before = BytesReadByProcess();
#endif
  constexpr int kThreads = 16;
  std::atomic<int> accepted{0};
  RunTogether(kThreads, [&](int) {
    if (RequestMaterialLibrary(context_, "a.mtl") == ErrorCode::NoError) ++accepted;
  });
  EXPECT_EQ(accepted.load(), kThreads);
  ASSERT_TRUE(context_.material_future.valid());
  EXPECT_EQ(MaterialNames(context_.material_future.get()), std::vector<std::string>{"big"});
#ifdef __linux__
  const std::uint64_t read = BytesReadByProcess() - before;
  if (read == 0) GTEST_SKIP() << "/proc/self/io does not count reads here";
  EXPECT_EQ((read + kLibrarySize / 2) / kLibrarySize, 1u) << read << " bytes read";
#endif
}

TEST_F(MaterialLoaderTest, ConcurrentRequestsOfTwoNamesAcceptOnlyTheFirst) {
  UseSearchPaths({"dir2"});
  constexpr int kThreads = 16;
  std::vector<ErrorCode> codes(kThreads);
  const char* names[] = {"a.mtl", "my materials.mtl"};
  RunTogether(kThreads,
              [&](int i) { codes[i] = RequestMaterialLibrary(context_, names[i % 2]); });
  const std::string winner = context_.material_library_name;
  ASSERT_TRUE(winner == names[0] || winner == names[1]) << winner;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codes[i], winner == names[i % 2] ? ErrorCode::NoError
                                               : ErrorCode::AmbiguousMaterialLibrary);
  }
  const ParseMaterialsResult result = context_.material_future.get();
  EXPECT_EQ(MaterialNames(result),
            std::vector<std::string>{winner == names[0] ? "two" : "blank"});
}

}  // namespace
}  // namespace korvex::detail
