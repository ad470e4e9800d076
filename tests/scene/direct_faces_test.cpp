// LoadSceneFile has the merge write the faces straight into the scene's arrays: on inputs
// of several chunks its scene is the one the packing of a ParseFile result gives, array for
// array and shape for shape, and its failures are those of ParseFile. Each load runs
// with no kept memory, as in a fresh process: the chunks' corners and attributes then
// give their pages back as they are written, which must change neither the scene nor the
// line an index error names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "korvex/memory.h"
#include "korvex/parse.h"
#include "korvex/scene.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using Ints = std::vector<std::int64_t>;
Ints Values(const Array<std::int64_t>& array) { return Ints(array.begin(), array.end()); }

// About 5 MB: some chunks on every thread count above one. Shapes cross chunks, one shape
// holds only polylines and points, one name holds nothing; materials and smoothing groups
// change inside shapes; every third face uses relative indices. quads: every fourth face
// has four corners (else all are triangles).
std::string Input(bool quads, const std::string& tail = "") {
  std::string text = "mtllib two.mtl\n";
  constexpr int kVertices = 40000;
  for (int v = 0; v < kVertices; ++v) {
    const std::string n = std::to_string(v);
    text += "v " + n + " 1 2\nvt 0." + n + " 1\nvn 0 0 " + n + "\n";
  }
  constexpr int kFaces = 120000;
  for (int f = 0; f < kFaces; ++f) {
    if (f == 30000) text += "o second\nusemtl red\n";
    if (f == 50000) text += "s 4\n";
    if (f == 61000) text += "o empty\no lines\nl 1 2 3\np 4 5\nl -1/-1 -2/-2\no third\n";
    if (f == 90000) text += "usemtl blue\ns off\n";
    const int corners = quads && f % 4 == 0 ? 4 : 3;
    text += "f";
    for (int c = 0; c < corners; ++c) {
      const int v = (f * 7 + c * 131) % kVertices;
      if (f % 3 == 0) {
        // Relative: -1 is the last vertex read so far, which is the last one of the file.
        const std::string r = std::to_string(v - kVertices);
        text += " " + r + "/" + r + "/" + r;
      } else {
        const std::string a = std::to_string(v + 1);
        text += f % 5 == 0 ? " " + a + "//" + a : " " + a + "/" + a + "/" + a;
      }
    }
    text += "\n";
  }
  return text + tail;
}

constexpr const char* kMtl = "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n";

void ExpectSameScene(const Scene& got, const Scene& want) {
  EXPECT_EQ(got.face_size, want.face_size);
  EXPECT_EQ(got.triangulated, want.triangulated);
  for (const auto member :
       {&Scene::face_offsets, &Scene::corner_position_idx, &Scene::corner_texcoord_idx,
        &Scene::corner_normal_idx, &Scene::material_ids, &Scene::smoothing_groups,
        &Scene::triangle_face, &Scene::line_offsets, &Scene::line_position_idx,
        &Scene::line_texcoord_idx, &Scene::segments, &Scene::points}) {
    EXPECT_EQ(Values(got.*member), Values(want.*member));
  }
  EXPECT_EQ(std::vector<float>(got.attributes.normals.begin(), got.attributes.normals.end()),
            std::vector<float>(want.attributes.normals.begin(), want.attributes.normals.end()));
  ASSERT_EQ(got.shapes.size(), want.shapes.size());
  for (std::size_t s = 0; s < got.shapes.size(); ++s) {
    SCOPED_TRACE(want.shapes[s].name);
    const SceneShape& a = got.shapes[s];
    const SceneShape& b = want.shapes[s];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.face_begin, b.face_begin);
    EXPECT_EQ(a.face_end, b.face_end);
    EXPECT_EQ(a.polyline_begin, b.polyline_begin);
    EXPECT_EQ(a.polyline_end, b.polyline_end);
    EXPECT_EQ(a.segment_begin, b.segment_begin);
    EXPECT_EQ(a.segment_end, b.segment_end);
    EXPECT_EQ(a.point_begin, b.point_begin);
    EXPECT_EQ(a.point_end, b.point_end);
  }
  EXPECT_EQ(got.materials.size(), want.materials.size());
}

// The packing of a ParseFile result with the scene load's parse options, as the reference.
Scene Reference(const std::filesystem::path& obj, const MaterialLibrary& library,
                const SceneOptions& scene) {
  ParseOptions options;
  options.max_threads = scene.max_threads;
  options.skip_bad_statements = scene.skip_bad_statements;
  options.grammar = scene.grammar;
  ParseResult parsed = ParseFile(obj, library, options);
  EXPECT_FALSE(parsed.error.code) << parsed.error.code.message();
  return MakeScene(std::move(parsed), scene);
}

TEST(DirectFaces, SceneIsThePackingOfTheParseOnEveryThreadCount) {
  testing::TempDir dir;
  dir.Write("two.mtl", kMtl);
  const auto triangles = dir.Write("triangles.obj", Input(false));
  const auto quads = dir.Write("quads.obj", Input(true));
  struct Case {
    const char* what;
    std::filesystem::path obj;
    MaterialPolicy materials;
    bool triangulate;
  };
  const Case cases[] = {
      {"triangles", triangles, MaterialPolicy::Optional, false},
      {"mixed sizes", quads, MaterialPolicy::Optional, false},
      {"materials ignored", quads, MaterialPolicy::Ignore, false},
      // Triangles are their own fans, written straight; quads take the packing's fans.
      {"triangles triangulated", triangles, MaterialPolicy::Optional, true},
      {"mixed sizes triangulated", quads, MaterialPolicy::Optional, true},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      SceneOptions options;
      options.max_threads = threads;
      options.materials = c.materials;
      options.triangulate = c.triangulate;
      ReleaseRetainedMemory();
      const Scene scene = LoadSceneFile(c.obj, options);
      ASSERT_FALSE(scene.error.code) << scene.error.code.message();
      const MaterialLibrary library =
          c.materials == MaterialPolicy::Ignore ? MaterialLibrary::Ignored() : MaterialLibrary{};
      ExpectSameScene(scene, Reference(c.obj, library, options));
      EXPECT_EQ(scene.face_size, c.obj == triangles || c.triangulate ? 3u : 0u);
      ASSERT_EQ(scene.shapes.size(), 4u);
      EXPECT_EQ(scene.shapes[2].name, "lines");
      EXPECT_EQ(scene.shapes[2].face_end, scene.shapes[2].face_begin);
    }
  }
}

// Salvage drops faces in the chunks before the merge lays the faces out.
TEST(DirectFaces, SkippedBadIndicesLeaveTheSameScene) {
  testing::TempDir dir;
  dir.Write("two.mtl", kMtl);
  const auto obj = dir.Write("bad.obj", Input(true, "f 1 2 99999\nf 1/1/1 2/99999/2 3/3/3\n"));
  SceneOptions options;
  options.skip_bad_statements = true;
  options.max_threads = 4;
  ReleaseRetainedMemory();
  const Scene scene = LoadSceneFile(obj, options);
  ASSERT_FALSE(scene.error.code) << scene.error.code.message();
  ExpectSameScene(scene, Reference(obj, MaterialLibrary{}, options));
}

// An index that names nothing fails the load as it fails the parse, and names its line, in
// the first chunk and in the last.
TEST(DirectFaces, BadIndexFailsAsInParseFile) {
  testing::TempDir dir;
  dir.Write("two.mtl", kMtl);
  const std::string bad = "f 1/1/1 2/2/2 40001/3/3";
  const std::string input = Input(true);
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(input.begin(), input.end(), '\n'));
  struct Case {
    std::string text;
    std::string line;
    std::uint64_t line_num;
  };
  const Case cases[] = {
      {bad + "\n" + input, bad, 1},
      {input + bad + "\n", bad, lines + 1},
      {input + "f -40001 1 2\n", "f -40001 1 2", lines + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_num);
    const auto obj = dir.Write("bad.obj", c.text);
    for (const std::uint64_t threads : {1, 2, 6}) {
      SCOPED_TRACE(threads);
      ParseOptions parse;
      parse.max_threads = threads;
      const ParseResult parsed = ParseFile(obj, MaterialLibrary{}, parse);
      ASSERT_EQ(parsed.error.code, make_error_code(ErrorCode::IndexOutOfBounds));
      SceneOptions options;
      options.max_threads = threads;
      ReleaseRetainedMemory();
      const Scene scene = LoadSceneFile(obj, options);
      EXPECT_EQ(scene.error.code, parsed.error.code);
      EXPECT_EQ(scene.error.line, c.line);
      EXPECT_EQ(scene.error.line_num, c.line_num);
      EXPECT_TRUE(scene.corner_position_idx.empty());
    }
  }
}

// The output limit counts the scene's face arrays before the merge writes any.
TEST(DirectFaces, OutputLimitRefusesBeforeWriting) {
  testing::TempDir dir;
  dir.Write("two.mtl", kMtl);
  const auto obj = dir.Write("quads.obj", Input(true));
  SceneOptions options;
  options.max_threads = 4;
  const Scene full = LoadSceneFile(obj, options);
  ASSERT_FALSE(full.error.code);
  const std::uint64_t indices = 8 * (3 * full.corner_position_idx.size + 3 * full.material_ids.size +
                                     full.line_offsets.size + 2 * full.line_position_idx.size +
                                     full.segments.size + full.points.size + 1);
  const std::uint64_t floats = 4 * (full.attributes.positions.size + full.attributes.texcoords.size +
                                    full.attributes.normals.size);
  for (const std::uint64_t limit : {indices + floats - 1, indices + floats}) {
    SCOPED_TRACE(limit);
    options.max_output_bytes = limit;
    const Scene scene = LoadSceneFile(obj, options);
    if (limit < indices + floats) {
      EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::OutputTooLarge));
    } else {
      EXPECT_FALSE(scene.error.code) << scene.error.code.message();
    }
  }
}

}  // namespace
}  // namespace korvex
