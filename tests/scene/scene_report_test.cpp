// What a scene load learns from its one parse: the statement of an index that names
// nothing on every range plan, several material libraries in input order, the salvage of
// bad indices, the output limit, and the notices of the OBJ and MTL inputs.
#include "korvex/scene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "korvex/parse.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using Ints = std::vector<std::int64_t>;
// Loads generated OBJ texts and checks the errors, warnings, notices and arrays that come back,
// with the same expectations however the input is split among threads. Except for the ParseFile
// test, the tests hand their text and libraries to ForEveryPlan, which writes them to a temporary
// directory and passes the scene of each thread count, and then that of the in-memory text, to the
// test's own check. Filler pads an input so that statements before and after it can fall into
// different ranges; kFillerLines then shifts the expected line numbers.
Ints Values(const Array<std::int64_t>& array) { return Ints(array.begin(), array.end()); }

// About 4.4 MB of vertices: a file of several ranges on a plan of more than one thread.
std::string Filler() {
  // 29 bytes a line, so 150000 lines make 4,350,000 bytes, well past the 1 MiB from which several
  // threads get several ranges.
  std::string text;
  for (int i = 0; i < 150000; ++i) text += "v 0.123456 1.234567 2.345678\n";
  return text;
}
// Has to equal the loop count in Filler, since tests add it to the line numbers they expect. The
// literal indices 150001, -150001 and 150004 below depend on the same count.
constexpr std::uint64_t kFillerLines = 150000;

// max_threads 1 gives one range; more give several for a file past 1 MiB.
constexpr std::uint64_t kPlans[] = {1, 2, 4, 7};

// Loads text as a file under every plan and as text; calls check(scene, what) for each.
template <class Check>
void ForEveryPlan(const std::string& text, SceneOptions options, Check&& check,
                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
  // The directory lives until the function returns, so the libraries stay on disk for each load.
  // They sit beside model.obj, and the text load gets the same directory, so an mtllib name means
  // the same file either way.
  testing::TempDir dir;
  for (const auto& [name, content] : files) dir.Write(name, content);
  const auto obj = dir.Write("model.obj", text);
  for (const std::uint64_t threads : kPlans) {
    // options is a by-value copy, so the caller's max_threads is untouched; the text load below
    // gets the last value, 7.
    options.max_threads = threads;
    check(LoadSceneFile(obj, options), "file, threads " + std::to_string(threads));
  }
  check(LoadSceneText(text, dir.path(), options), "text");
}

TEST(SceneReport, IndexErrorNamesItsStatementOnEveryPlan) {
  const std::string filler = Filler();
  struct Case {
    const char* what;
    std::string text;
    std::string line;
    std::uint64_t line_num;
    // Default for the rows that leave it out; only the last row expects another code.
    ErrorCode code = ErrorCode::IndexOutOfBounds;
  };
  const Case cases[] = {
      {"a face after many vertices", filler + "f 1 2 150001\n", "f 1 2 150001",
       kFillerLines + 1},
      {"a line before them", "l 1 0\n" + filler, "l 1 0", 1},  // 0 names nothing either
      {"relative, reaching before the first vertex", filler + "p -150001\n", "p -150001",
       kFillerLines + 1},
      {"a forward reference is valid, the later index is not",
       "f 1 2 3\n" + filler + "f 1 2 3\nf 3 2 -150001\nf 1 1 7\n", "f 3 2 -150001",
       kFillerLines + 3},
      {"a texture coordinate", "vt 0 0\n" + filler + "f 1/1 2/2 3/1\n", "f 1/1 2/2 3/1",
       kFillerLines + 2},
      // The first bad line of the input, whatever its kind.
      {"an index before a statement that does not parse", "f 1 2 150004\n" + filler + "v 1 x 2\n",
       "f 1 2 150004", 1},
      {"a statement that does not parse before an index", "v 0 0 0\nf 1 2\n" + filler + "f 1 2 9\n",
       "f 1 2", 2, ErrorCode::PolygonTooFewIndices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForEveryPlan(c.text, {}, [&](const Scene& scene, const std::string& how) {
      SCOPED_TRACE(how);
      EXPECT_EQ(scene.error.code, make_error_code(c.code));
      EXPECT_EQ(scene.error.line, c.line);
      EXPECT_EQ(scene.error.line_num, c.line_num);
    });
  }
}

// Both libraries define blue, with different colours, so the loaded Kd tells which definition won.
// red is only in the first and green only in the second, so a face of each shows that both were
// read.
constexpr const char* kLibraryA = "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n";
constexpr const char* kLibraryB = "newmtl blue\nKd 0 1 0\nnewmtl green\nKd 0 1 0\n";

TEST(SceneReport, SeveralLibrariesLoadInInputOrder) {
  const std::string filler = Filler();
  const std::string body = "usemtl green\nf 1 2 3\nusemtl blue\nf 1 2 3\nusemtl red\nf 1 2 3\n";
  const std::vector<std::pair<std::string, std::string>> files = {{"a.mtl", kLibraryA},
                                                                  {"b.mtl", kLibraryB}};
  // The same two libraries named far apart, on one line, and with a.mtl named a second time. The
  // check expects one warning for all three, so the repeat must not report red and blue as defined
  // again.
  const std::string inputs[] = {
      "mtllib a.mtl\n" + filler + "mtllib b.mtl\n" + body,
      "mtllib a.mtl b.mtl\n" + filler + body,
      "mtllib a.mtl\n" + filler + "mtllib b.mtl\nmtllib a.mtl\n" + body,
  };
  for (const std::string& text : inputs) {
    // The text is over 4 MB, so the trace shows just its first 20 characters.
    SCOPED_TRACE(text.substr(0, 20));
    ForEveryPlan(
        text, {},
        [&](const Scene& scene, const std::string& how) {
          SCOPED_TRACE(how);
          ASSERT_FALSE(scene.error.code) << scene.error.code.message();
          const Ints ids = Values(scene.material_ids);
          ASSERT_EQ(ids.size(), 3u);
          std::vector<std::string> names;
          for (const std::int64_t id : ids) {
            // A face without a material has id -1, which the cast would turn into a huge index, so
            // the range is asserted before the lookup.
            ASSERT_GE(id, 0);
            ASSERT_LT(static_cast<std::size_t>(id), scene.materials.size());
            names.push_back(scene.materials[static_cast<std::size_t>(id)].name);
          }
          EXPECT_EQ(names, (std::vector<std::string>{"green", "blue", "red"}));
          // ids[1] is the face under blue. Its Kd is 0 0 1 in a.mtl and 0 1 0 in b.mtl, so a third
          // component of 1 means the first definition was kept.
          EXPECT_EQ(scene.materials[static_cast<std::size_t>(ids[1])].diffuse[2], 1.0f);
          EXPECT_EQ(scene.materials[0].name, "red");  // a.mtl first
          ASSERT_EQ(scene.warnings.size(), 1u);  // blue, defined again
          EXPECT_EQ(scene.warnings[0].code, make_error_code(ErrorCode::StatementSkipped));
          EXPECT_NE(scene.warnings[0].path.string().find("b.mtl"), std::string::npos);
        },
        files);
  }
}

// The specified grammar allows one library: the second value, wherever its worker runs,
// is the error, at the same statement for every plan.
TEST(SceneReport, SecondLibraryOfTheSpecifiedGrammarFailsAtItsStatement) {
  const std::string filler = Filler();
  const std::string text = "v 0 0 0\nmtllib a.mtl\n" + filler + filler + "mtllib b.mtl\n" +
                           filler + "mtllib c.mtl\nf 1 1 1\n";
  testing::TempDir dir;
  dir.Write("a.mtl", kLibraryA);
  dir.Write("b.mtl", kLibraryB);
  const auto obj = dir.Write("model.obj", text);
  for (const std::uint64_t threads : kPlans) {
    SCOPED_TRACE(threads);
    // Workers may finish in a different order from run to run, so one pass per thread count could
    // miss an answer that depends on timing.
    for (int repeat = 0; repeat < 3; ++repeat) {
      ParseOptions options;
      options.max_threads = threads;
      const ParseResult result = ParseFile(obj, {}, options);
      EXPECT_EQ(result.error.code, make_error_code(ErrorCode::AmbiguousMaterialLibrary));
      EXPECT_EQ(result.error.line, "mtllib b.mtl");
      EXPECT_EQ(result.error.line_num, 2 * kFillerLines + 3);
    }
  }
}

TEST(SceneReport, SkippedIndicesKeepTheRestOfTheFile) {
  const std::string head = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
  const std::string bad =
      "o a\ns 1\nf 1 2 3\n"
      "f 1 2 9999999\n"              // 9: dropped
      "f 1/1 2/5 3/1\n"              // 10: loses its texture coordinates
      "o b\nusemtl m\n"
      "f 1//1 2//1 3//7\n"           // 13: loses its normals
      "s off\nl 1 9999999\nl 1/1 2/3\n"  // 15: dropped; 16: loses its texture coordinates
      "p 1 9999999 2\nf -9999999 1 2\nf 1/1/1 2/1/1 3/1/1\n";  // 17: one point dropped; 18

  const std::string good =
      "o a\ns 1\nf 1 2 3\n"
      "f 1 2 3\n"
      "o b\nusemtl m\n"
      "f 1 2 3\n"
      "s off\nl 1 2\n"
      "p 1 2\nf 1/1/1 2/1/1 3/1/1\n";
  for (const std::string& before : {std::string(), Filler()}) {
    // The filler goes in front of head, so the expected line numbers move by its 150000 lines.
    const std::uint64_t shift = before.empty() ? 0 : kFillerLines;
    SceneOptions options;
    options.materials = MaterialPolicy::Ignore;
    // Loaded before skip_bad_statements is set: the reference has to be valid without any salvage.
    const Scene expected = LoadSceneText(before + head + good, {}, options);
    ASSERT_FALSE(expected.error.code);
    options.skip_bad_statements = true;
    ForEveryPlan(before + head + bad, options, [&](const Scene& scene, const std::string& how) {
      SCOPED_TRACE(how);
      ASSERT_FALSE(scene.error.code) << scene.error.code.message();
      EXPECT_EQ(Values(scene.face_offsets), Values(expected.face_offsets));
      EXPECT_EQ(Values(scene.corner_position_idx), Values(expected.corner_position_idx));
      EXPECT_EQ(Values(scene.corner_texcoord_idx), Values(expected.corner_texcoord_idx));
      EXPECT_EQ(Values(scene.corner_normal_idx), Values(expected.corner_normal_idx));
      EXPECT_EQ(Values(scene.smoothing_groups), Values(expected.smoothing_groups));
      EXPECT_EQ(Values(scene.line_offsets), Values(expected.line_offsets));
      EXPECT_EQ(Values(scene.line_position_idx), Values(expected.line_position_idx));
      EXPECT_EQ(Values(scene.line_texcoord_idx), Values(expected.line_texcoord_idx));
      EXPECT_EQ(Values(scene.points), Values(expected.points));
      ASSERT_EQ(scene.shapes.size(), 2u);
      // Shape a keeps 2 of its 3 faces, so the ranges of shape b have to count what was kept, not
      // what was read.
      EXPECT_EQ(scene.shapes[1].face_begin, expected.shapes[1].face_begin);
      EXPECT_EQ(scene.shapes[1].point_end, expected.shapes[1].point_end);

      struct Notice {
        const char* keyword;
        const char* line;
        std::uint64_t line_num;
        std::uint64_t count;
      };
      const Notice notices[] = {
          {"f", "f 1 2 9999999", 9, 2},       {"vt", "f 1/1 2/5 3/1", 10, 2},
          {"vn", "f 1//1 2//1 3//7", 13, 1}, {"l", "l 1 9999999", 15, 1},
          {"p", "p 1 9999999 2", 17, 1},
      };
      ASSERT_EQ(scene.notices.size(), std::size(notices));
      for (std::size_t i = 0; i < std::size(notices); ++i) {
        SCOPED_TRACE(notices[i].line);
        EXPECT_EQ(scene.notices[i].code, make_error_code(ErrorCode::IndexOutOfBounds));
        EXPECT_EQ(scene.notices[i].keyword, notices[i].keyword);
        EXPECT_EQ(scene.notices[i].line, notices[i].line);
        EXPECT_EQ(scene.notices[i].line_num, notices[i].line_num + shift);
        EXPECT_EQ(scene.notices[i].count, notices[i].count);
      }
    });
  }
}

TEST(SceneReport, OutputLimitRefusesBeforeAllocating) {
  const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // The parse: 36 bytes of positions, 36 of corners, 9 for the face. The scene: the
  // positions, 3 corner arrays, 2 offsets, material and smoothing id, 8 bytes each.
  const std::uint64_t parse_bytes = 36 + 36 + 9;
  const std::uint64_t scene_bytes = 36 + 8 * (3 * 3 + 2 + 1 + 1 + 1);
  // The sums are 81 bytes for the parse and 36 + 8 * 14 = 148 for the scene. So 80 is one byte
  // short of the parse, 147 covers the parse but is one byte short of the scene, and 148 is met
  // exactly and has to load: the limit is inclusive.
  for (const std::uint64_t limit : {parse_bytes - 1, scene_bytes - 1, scene_bytes}) {
    SceneOptions options;
    options.max_output_bytes = limit;
    ForEveryPlan(text, options, [&](const Scene& scene, const std::string& how) {
      SCOPED_TRACE(how + ", limit " + std::to_string(limit));
      if (limit < scene_bytes) {
        EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::OutputTooLarge));
      } else {
        EXPECT_FALSE(scene.error.code) << scene.error.code.message();
      }
    });
  }
}

TEST(SceneReport, NoticesOfTheObjAndMtlInputs) {
  const std::string text = "mtllib m.mtl\nv 0 0 0\nvp 0.5\ncstype bezier\nvp 1\nf 1 1 1\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"m.mtl", "newmtl red\nsharpness 60\nKd 1 0 0\n"}};
  ForEveryPlan(
      text, {},
      [&](const Scene& scene, const std::string& how) {
        SCOPED_TRACE(how);
        ASSERT_FALSE(scene.error.code) << scene.error.code.message();
        ASSERT_EQ(scene.notices.size(), 2u);
        EXPECT_EQ(scene.notices[0].code, make_error_code(ErrorCode::StatementSkipped));
        EXPECT_EQ(scene.notices[0].keyword, "vp");
        EXPECT_EQ(scene.notices[0].line_num, 3u);
        EXPECT_EQ(scene.notices[0].count, 2u);
        // A skipped MTL statement goes to warnings, together with its library's path, and not
        // among the notices of the OBJ text.
        ASSERT_EQ(scene.warnings.size(), 1u);
        const SceneWarning& warning = scene.warnings[0];
        EXPECT_EQ(warning.code, make_error_code(ErrorCode::StatementSkipped));
        EXPECT_EQ(warning.path.filename(), "m.mtl");
        EXPECT_EQ(warning.line, "sharpness 60");
        EXPECT_EQ(warning.line_num, 2u);
        EXPECT_FALSE(warning.message.empty());
      },
      files);
}

// A library that does not parse: the error (required) or the warning (optional) names the
// library, its line and the line's number.
TEST(SceneReport, BrokenLibraryNamesItsLine) {
  const std::string text = "mtllib m.mtl\nv 0 0 0\nusemtl red\nf 1 1 1\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"m.mtl", "newmtl red\nKd 1 zero 0\n"}};
  SceneOptions options;
  options.materials = MaterialPolicy::Required;
  ForEveryPlan(
      text, options,
      [&](const Scene& scene, const std::string& how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::MaterialFileParseError));
        EXPECT_EQ(scene.error_path.filename(), "m.mtl");
        EXPECT_EQ(scene.error.line, "Kd 1 zero 0");
        EXPECT_EQ(scene.error.line_num, 2u);
      },
      files);
  options.materials = MaterialPolicy::Optional;
  ForEveryPlan(
      text, options,
      [&](const Scene& scene, const std::string& how) {
        SCOPED_TRACE(how);
        ASSERT_FALSE(scene.error.code);
        // red is named before the line that fails, yet the face gets -1: a library that does not
        // parse contributes no materials at all.
        EXPECT_EQ(Values(scene.material_ids), (Ints{-1}));
        ASSERT_EQ(scene.warnings.size(), 1u);
        EXPECT_EQ(scene.warnings[0].code, make_error_code(ErrorCode::MaterialFileParseError));
        EXPECT_EQ(scene.warnings[0].path.filename(), "m.mtl");
        EXPECT_EQ(scene.warnings[0].line, "Kd 1 zero 0");
        EXPECT_EQ(scene.warnings[0].line_num, 2u);
      },
      files);
}

// A NUL inside a library name names no file: the policy's material error, never a
// library of the name cut at the NUL.
TEST(SceneReport, ZeroByteInALibraryNameIsAMaterialError) {
  const char raw[] = "mtllib m.mtl\0../x\nv 0 0 0\nf 1 1 1\n";
  // The length is passed because construction from a plain pointer would stop at the embedded NUL;
  // the - 1 drops the terminator that the literal adds.
  const std::string text(raw, sizeof raw - 1);
  // m.mtl exists, so a name cut at the NUL would find it: Required would then succeed and Optional
  // would fill materials.
  const std::vector<std::pair<std::string, std::string>> files = {{"m.mtl", kLibraryA}};
  SceneOptions options;
  options.materials = MaterialPolicy::Required;
  ForEveryPlan(
      text, options,
      [&](const Scene& scene, const std::string& how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
      },
      files);
  options.materials = MaterialPolicy::Optional;
  ForEveryPlan(
      text, options,
      [&](const Scene& scene, const std::string& how) {
        SCOPED_TRACE(how);
        ASSERT_FALSE(scene.error.code);
        EXPECT_TRUE(scene.materials.empty());
        ASSERT_EQ(scene.warnings.size(), 1u);
        EXPECT_EQ(scene.warnings[0].code, make_error_code(ErrorCode::MaterialFileNotFound));
      },
      files);
}

}  // namespace
}  // namespace korvex
