// ParseFile and ParseStream end to end: argument checks, the material library in effect,
// range plans over several threads, absolute error lines, and chunk release.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

#include "korvex/korvex.h"
#include "pipeline/background_release.h"
#include "pipeline/driver.h"
#include "support/result_compare.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::ExpectSameResult;
using testing::TempDir;

constexpr const char* kMtl = "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n";

// A multi-MiB scene whose relative indices, shapes, material and smoothing statements
// fall on every side of any range boundary. Line numbers are 1-based.
std::string Scene(std::size_t min_bytes, std::size_t bad_line_a = 0, std::size_t bad_line_b = 0) {
  std::string text;
  std::size_t line = 0;
  auto emit = [&](const std::string& s) {
    ++line;
    text += (line == bad_line_a || line == bad_line_b) ? "bad statement" : s;
    text += '\n';
  };
  emit("mtllib scene.mtl");
  emit("o first");
  for (std::size_t k = 1; text.size() < min_bytes; ++k) {
    emit("v " + std::to_string(static_cast<double>(k) * 0.25) + " " + std::to_string(-static_cast<double>(k)) + " 1.5e-3");
    emit("vt 0." + std::to_string(k % 997) + " 0.5");
    emit("vn 0 0 1");
    if (k >= 3) {
      emit("f -3/-3/-3 -2/-2/-2 -1/-1/-1");
      emit("f " + std::to_string(k) + "/" + std::to_string(k) + " " + std::to_string(k - 1) +
           "/" + std::to_string(k - 1) + " " + std::to_string(k - 2) + "/" +
           std::to_string(k - 2));
    }
    if (k % 1500 == 0) emit(k % 3000 == 0 ? "usemtl red" : "usemtl blue");
    if (k % 2100 == 0) emit("s " + std::to_string(k % 7));
    if (k % 9000 == 0) emit("g part " + std::to_string(k));
    if (k % 50 == 0) emit("l -2 -1");
    if (k % 70 == 0) emit("p -1");
  }
  return text;
}

TEST(ParseFile, SameResultForEveryThreadPlan) {
  TempDir dir;
  dir.Write("scene.mtl", kMtl);
  const auto obj = dir.Write("scene.obj", Scene(3 * 1048576 + 12345));
  const ParseResult one = detail::ParseFileWithThreads(obj, {}, 1);
  ASSERT_EQ(one.error.code.value(), 0) << one.error.code.message() << " " << one.error.line;
  ASSERT_GT(one.shapes.size(), 2u);
  ASSERT_EQ(one.materials.size(), 2u);
  for (std::uint64_t threads : {2u, 3u, 8u, 16u, 64u}) {
    SCOPED_TRACE(threads);
    ExpectSameResult(one, detail::ParseFileWithThreads(obj, {}, threads));
  }
  // The same text as a stream gives the same result too.
  std::istringstream stream(Scene(3 * 1048576 + 12345));
  ExpectSameResult(one, ParseStream(stream, MaterialLibrary::FromSearchPaths({dir.path()})));
}

// A worker that takes several ranges fills their chunks one after another in the same
// buffers (each continuing where the last one ended): coloured vertices that start in the
// middle of a chunk, chunks without colours, lines and points must come out as from one
// range, whatever the plan.
TEST(ParseFile, SameResultWhenWorkersContinueInTheirBuffers) {
  std::string text;
  for (std::size_t k = 1; text.size() < 5 * 1048576; ++k) {
    const std::string v = "v " + std::to_string(k % 1000) + " " + std::to_string(k) + " 0.5";
    text += (k / 7000) % 3 == 1 ? v + " 0.25 0.5 " + std::to_string(k % 10) + "\n" : v + "\n";
    if (k >= 4) {
      text += "f -1 -2 -3 " + std::to_string(k - 3) + "\n";
      if (k % 40 == 0) text += "l -1 -2 -4\n";
      if (k % 90 == 0) text += "p -2 " + std::to_string(k) + "\n";
    }
  }
  TempDir dir;
  const auto obj = dir.Write("parts.obj", text);
  const ParseResult one = detail::ParseFileWithThreads(obj, MaterialLibrary::Ignored(), 1);
  ASSERT_EQ(one.error.code.value(), 0) << one.error.code.message() << " " << one.error.line;
  ASSERT_FALSE(one.attributes.colors.empty());
  for (std::uint64_t threads : {2u, 3u, 5u, 16u}) {
    SCOPED_TRACE(threads);
    for (int run = 0; run < 3; ++run) {  // each run hands the ranges out anew
      ExpectSameResult(one, detail::ParseFileWithThreads(obj, MaterialLibrary::Ignored(), threads));
    }
  }
}

TEST(ParseFile, SizesAroundTheParallelThreshold) {
  TempDir dir;
  dir.Write("scene.mtl", kMtl);
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    SCOPED_TRACE(size);
    std::string text = Scene(size - 64);
    text.resize(text.rfind('\n', size - 40) + 1);
    text.append(size - text.size() - 1, '#');  // a final comment brings it to the size
    text += '\n';
    ASSERT_EQ(text.size(), size);
    const auto obj = dir.Write("scene.obj", text);
    std::istringstream stream(text);
    const ParseResult streamed = ParseStream(stream, MaterialLibrary::FromSearchPaths({dir.path()}));
    ASSERT_EQ(streamed.error.code.value(), 0);
    for (std::uint64_t threads : {1u, 4u, 8u}) {
      ExpectSameResult(streamed, detail::ParseFileWithThreads(obj, {}, threads));
    }
  }
}

TEST(ParseFile, ErrorLineIsAbsoluteAndTheEarliestWins) {
  TempDir dir;
  dir.Write("scene.mtl", kMtl);
  const std::size_t late = 150000;  // lies in a later range for every plan with 2+ threads
  const auto one_error = dir.Write("one.obj", Scene(4 * 1048576, late));
  const auto two_errors = dir.Write("two.obj", Scene(4 * 1048576, 10, late));
  for (std::uint64_t threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const ParseResult a = detail::ParseFileWithThreads(one_error, {}, threads);
    EXPECT_EQ(a.error.code, make_error_code(ErrorCode::ObjectFileParseError));
    EXPECT_EQ(a.error.line, "bad statement");
    EXPECT_EQ(a.error.line_num, late);
    EXPECT_TRUE(a.shapes.empty());
    EXPECT_TRUE(a.attributes.positions.empty());
    const ParseResult b = detail::ParseFileWithThreads(two_errors, {}, threads);
    EXPECT_EQ(b.error.line_num, 10u);
  }
}

TEST(ParseFile, ArgumentChecksInOrder) {
  MaterialLibrary broken;
  broken.kind = static_cast<MaterialLibraryKind>(99);
  const ParseResult empty_path = ParseFile("", broken);
  EXPECT_EQ(empty_path.error.code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(empty_path.error.line_num, 0u);
  // An embedded zero byte must not open the file named by the part before it.
  TempDir named;
  named.Write("a", "v 1 2 3\n");
  const std::string with_zero = (named.path() / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(ParseFile(with_zero).error.code, std::make_error_code(std::errc::invalid_argument));

  TempDir dir;
  const ParseResult missing = ParseFile(dir.path() / "missing.obj", MaterialLibrary::FromSearchPaths({}));
  EXPECT_EQ(missing.error.code, std::error_code(ENOENT, std::system_category()));
  EXPECT_TRUE(missing.error.line.empty());

  const auto obj = dir.Write("a.obj", "v 1 2 3\n");
  EXPECT_EQ(ParseFile(obj, MaterialLibrary::FromSearchPaths({})).error.code,
            make_error_code(ErrorCode::InvalidArguments));
  EXPECT_EQ(ParseFile(obj, broken).error.code, make_error_code(ErrorCode::InternalError));
  EXPECT_EQ(ParseFile(obj).error.code.value(), 0);
}

TEST(ParseFile, MaterialLibraryNextToTheFile) {
  TempDir dir;
  const std::string text = "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl blue\nf 1 2 3\n";
  const auto obj = dir.Write("sub/a.obj", text);
  // Mandatory by default: a missing library fails the parse without a line.
  const ParseResult missing = ParseFile(obj);
  EXPECT_EQ(missing.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
  EXPECT_EQ(missing.error.line_num, 0u);
  // With the Optional policy the names still get ids.
  MaterialLibrary optional;
  optional.policy = LoadPolicy::Optional;
  const ParseResult dropped = ParseFile(obj, optional);
  ASSERT_EQ(dropped.error.code.value(), 0);
  ASSERT_EQ(dropped.shapes.size(), 1u);
  EXPECT_EQ(dropped.shapes[0].mesh.material_ids[0], 0);
  EXPECT_TRUE(dropped.materials.empty());

  dir.Write("sub/m.mtl", kMtl);
  const ParseResult found = ParseFile(obj);
  ASSERT_EQ(found.error.code.value(), 0);
  EXPECT_EQ(found.materials.size(), 2u);
  EXPECT_EQ(found.shapes[0].mesh.material_ids[0], 1);
  // Supplied text replaces the file; Ignore leaves no ids at all.
  const ParseResult supplied = ParseFile(obj, MaterialLibrary::FromText("newmtl blue\n"));
  ASSERT_EQ(supplied.error.code.value(), 0);
  EXPECT_EQ(supplied.shapes[0].mesh.material_ids[0], 0);
  const ParseResult ignored = ParseFile(obj, MaterialLibrary::Ignored());
  ASSERT_EQ(ignored.error.code.value(), 0);
  EXPECT_TRUE(ignored.shapes[0].mesh.material_ids.empty());
}

TEST(ParseFile, UnknownMaterialsAsNoneInEveryEntryPoint) {
  TempDir dir;
  dir.Write("m.mtl", kMtl);
  const std::string text =
      "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl blue\nf 1 2 3\nusemtl gold\nf 1 2 3\n"
      "usemtl red\nf 1 2 3\n";
  const auto obj = dir.Write("a.obj", text);
  const auto library = MaterialLibrary::FromSearchPaths({dir.path()});
  auto stream_parse = [&](const ParseOptions* options) {
    std::istringstream stream(text);
    return options ? ParseStream(stream, library, *options) : ParseStream(stream, library);
  };
  // Default: the unknown name fails with its line, in both entry points.
  for (const ParseResult& failed : {ParseFile(obj), stream_parse(nullptr)}) {
    EXPECT_EQ(failed.error.code, make_error_code(ErrorCode::MaterialNotFound));
    EXPECT_EQ(failed.error.line, "usemtl gold");
    EXPECT_EQ(failed.error.line_num, 7u);
  }
  ParseOptions options;
  options.unknown_materials_as_none = true;
  for (std::uint64_t threads : {1, 2, 8}) {
    options.max_threads = threads;
    SCOPED_TRACE(threads);
    const ParseResult file = ParseFile(obj, {}, options);
    ASSERT_EQ(file.error.code.value(), 0);
    EXPECT_EQ(file.materials.size(), 2u);
    ASSERT_EQ(file.shapes.size(), 1u);
    const auto& ids = file.shapes[0].mesh.material_ids;
    ASSERT_EQ(ids.size, 3u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], -1);
    EXPECT_EQ(ids[2], 0);
    ExpectSameResult(file, stream_parse(&options));
  }
}

TEST(ParseStream, MaterialLibraryRules) {
  TempDir dir;
  dir.Write("m.mtl", kMtl);
  const std::string text = "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
  auto parse = [&](const MaterialLibrary& library) {
    std::istringstream stream(text);
    return ParseStream(stream, library);
  };
  // All-zero: no search path and Optional, so the missing library is no error.
  const ParseResult plain = parse({});
  ASSERT_EQ(plain.error.code.value(), 0);
  EXPECT_EQ(plain.shapes[0].mesh.material_ids[0], 0);

  MaterialLibrary with_policy;
  with_policy.policy = LoadPolicy::Mandatory;
  EXPECT_EQ(parse(with_policy).error.code, make_error_code(ErrorCode::InvalidArguments));
  EXPECT_EQ(parse(MaterialLibrary::FromSearchPaths({})).error.code,
            make_error_code(ErrorCode::InvalidArguments));

  // A relative entry fails before the stream is read, wherever it stands in the list.
  std::istringstream untouched(text);
  const ParseResult relative =
      ParseStream(untouched, MaterialLibrary::FromSearchPaths({dir.path(), "relative"}));
  EXPECT_EQ(relative.error.code, make_error_code(ErrorCode::MaterialFilePathRelative));
  EXPECT_EQ(untouched.tellg(), 0);

  const ParseResult absolute = parse(MaterialLibrary::FromSearchPaths({dir.path()}));
  ASSERT_EQ(absolute.error.code.value(), 0);
  EXPECT_EQ(absolute.materials.size(), 2u);
  EXPECT_EQ(absolute.shapes[0].mesh.material_ids[0], 0);
}

TEST(ParseStream, ErrorLineNumbersAndFailedStreams) {
  std::istringstream bad("v 1 2 3\n\nvx 1\n");
  const ParseResult result = ParseStream(bad);
  EXPECT_EQ(result.error.code, make_error_code(ErrorCode::ObjectFileParseError));
  EXPECT_EQ(result.error.line, "vx 1");
  EXPECT_EQ(result.error.line_num, 3u);

  std::istringstream failed("v 1 2 3\n");
  failed.setstate(std::ios::failbit);
  EXPECT_EQ(ParseStream(failed).error.code, std::make_error_code(std::io_errc::stream));
}

TEST(BackgroundRelease, ThresholdOnEstimatedMemory) {
  auto chunks_of = [](std::uint64_t position_floats, std::uint64_t flag_bytes) {
    std::vector<detail::Chunk> chunks(2);
    // Only sizes count towards the estimate; these buffers own no memory.
    chunks[0].positions.size = position_floats;
    chunks[1].face_index_flags.size = flag_bytes;
    return chunks;
  };
  auto at = chunks_of(26214400 / 4, 0);
  EXPECT_EQ(detail::EstimatedChunkMemory(at), 26214400u);
  EXPECT_FALSE(detail::ReleaseChunks(at));
  EXPECT_EQ(at.size(), 2u);  // destroyed later, by the caller
  auto above = chunks_of(26214400 / 4, 1);
  EXPECT_TRUE(detail::ReleaseChunks(above));
  EXPECT_TRUE(above.empty());

  // One million vertices and two million triangles.
  detail::Chunk chunk;
  chunk.positions.size = 3000000;
  chunk.face_indices.size = 6000000;
  chunk.face_index_flags.size = 6000000;
  chunk.num_face_vertices.size = 2000000;
  EXPECT_EQ(detail::EstimatedChunkMemory(chunk), 92000000u);
}

}  // namespace
}  // namespace korvex
