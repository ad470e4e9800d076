// LoadSceneFile and LoadSceneText: the material policies, the library's directory, text
// with and without a base directory, and agreement with a plain parse.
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
// Copies the array into a vector, so that it can be compared with a literal list.
Ints Values(const Array<std::int64_t>& array) { return Ints(array.begin(), array.end()); }

// Uses blue before red, while the library below defines red first, so the faces get ids {1, 0}.
// Ids that followed the order of use would come out as {0, 1} and fail. The text has 11 lines,
// which fixes the line numbers of anything appended to it.
constexpr const char* kObj =
    "mtllib mats/two.mtl\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
    "o first\nusemtl blue\nf 1 2 3\n"
    "o second\nusemtl red\nf 1 2 3 4\n";
// The texture path is relative to the library's own directory, not to the OBJ file's, which is why
// the tests check material_directory.
constexpr const char* kMtl =
    "newmtl red\nKd 1 0 0\nmap_Kd ../tex/red.png\n"
    "newmtl blue\nKd 0 0 1\n";

TEST(LoadSceneFile, LibraryBesideTheFile) {
  testing::TempDir dir;
  const auto obj = dir.Write("model.obj", kObj);
  dir.Write("mats/two.mtl", kMtl);
  // With the library present, the two policies that read it must agree, and the optional one has
  // nothing to warn about.
  for (const MaterialPolicy policy : {MaterialPolicy::Required, MaterialPolicy::Optional}) {
    SceneOptions options;
    options.materials = policy;
    const Scene scene = LoadSceneFile(obj, options);
    ASSERT_FALSE(scene.error.code) << scene.error.code.message();
    EXPECT_TRUE(scene.warnings.empty());
    ASSERT_EQ(scene.materials.size(), 2u);
    EXPECT_EQ(scene.materials[0].name, "red");
    EXPECT_EQ(Values(scene.material_ids), (Ints{1, 0}));
    // The directory is that of the library, mats, and not the one holding model.obj.
    EXPECT_EQ(scene.material_directory, (dir.path() / "mats").lexically_normal());
    ASSERT_EQ(scene.shapes.size(), 2u);
    EXPECT_EQ(scene.shapes[1].name, "second");
  }
}

// The library is never written here, so the same file takes a different route under each policy:
// an error, a warning with the geometry kept, or silence.
TEST(LoadSceneFile, MissingLibraryUnderEachPolicy) {
  testing::TempDir dir;
  const auto obj = dir.Write("model.obj", kObj);
  SceneOptions options;

  options.materials = MaterialPolicy::Required;
  const Scene required = LoadSceneFile(obj, options);
  EXPECT_EQ(required.error.code, make_error_code(ErrorCode::MaterialFileNotFound));
  // The failure is reported once, as the error, and not repeated as a warning.
  EXPECT_TRUE(required.warnings.empty());

  options.materials = MaterialPolicy::Optional;
  const Scene optional = LoadSceneFile(obj, options);
  ASSERT_FALSE(optional.error.code);
  // Both faces keep their place but lose their material. The names blue and red are then unknown
  // too, yet the missing file stays the single warning.
  EXPECT_EQ(Values(optional.material_ids), (Ints{-1, -1}));
  EXPECT_TRUE(optional.materials.empty());
  ASSERT_EQ(optional.warnings.size(), 1u);
  EXPECT_EQ(optional.warnings[0].code, make_error_code(ErrorCode::MaterialFileNotFound));
  // The warning holds the resolved path, built from the OBJ file's directory and the name in
  // "mtllib", so a user can see where the loader looked.
  EXPECT_EQ(optional.warnings[0].path, (dir.path() / "mats/two.mtl").lexically_normal());
  EXPECT_NE(optional.warnings[0].message.find("two.mtl"), std::string::npos);

  // Without a library to look for, nothing can be missing, so the ids are the same as above but no
  // warning is given.
  options.materials = MaterialPolicy::Ignore;
  const Scene ignored = LoadSceneFile(obj, options);
  ASSERT_FALSE(ignored.error.code);
  EXPECT_TRUE(ignored.warnings.empty());
  EXPECT_EQ(Values(ignored.material_ids), (Ints{-1, -1}));
}

TEST(LoadSceneFile, BrokenLibraryIsAWarningWhenOptional) {
  testing::TempDir dir;
  const auto obj = dir.Write("model.obj", kObj);
  // The library is found but "zero" is not a number, which has to be told apart from a file that
  // is not there.
  dir.Write("mats/two.mtl", "newmtl red\nKd 1 zero 0\n");
  // Called without options, so this also fixes the default policy as one that warns and goes on.
  const Scene optional = LoadSceneFile(obj);
  ASSERT_FALSE(optional.error.code);
  ASSERT_EQ(optional.warnings.size(), 1u);
  EXPECT_EQ(optional.warnings[0].code, make_error_code(ErrorCode::MaterialFileParseError));

  SceneOptions options;
  options.materials = MaterialPolicy::Required;
  EXPECT_EQ(LoadSceneFile(obj, options).error.code,
            make_error_code(ErrorCode::MaterialFileParseError));
}

// An OBJ error is never turned into a warning, whatever the policy.
TEST(LoadSceneFile, ObjErrorsStayErrors) {
  testing::TempDir dir;
  const auto obj = dir.Write("model.obj", "v 0 0 0\nusemtl nothing\nf 1 1 x\n");
  const Scene scene = LoadSceneFile(obj);
  EXPECT_EQ(scene.error.code, make_error_code(ErrorCode::ObjectFileParseError));
  EXPECT_EQ(scene.error.line_num, 3u);
  EXPECT_TRUE(scene.warnings.empty());
  const Scene missing = LoadSceneFile(dir.path() / "absent.obj");
  // A file that cannot be opened gives the system's own error code, not one of the library's.
  EXPECT_EQ(missing.error.code, std::error_code(ENOENT, std::system_category()));
}

// A "usemtl" naming a material the library lacks: a warning naming the first one under
// the optional policy (its faces and those of later unknown names get -1), an error when
// materials are required, nothing when they are ignored.
TEST(LoadScene, UndefinedMaterialUnderEachPolicy) {
  testing::TempDir dir;
  dir.Write("mats/two.mtl", kMtl);
  struct Case {
    const char* what;
    std::string text;
    Ints optional_ids;
    std::uint64_t line_num;  // of the first unknown "usemtl"
    std::string material;    // as the full grammar reads it: trimmed
    // The source line as written. In the second case it keeps the trailing space that the material
    // name has lost.
    std::string line;
    bool has_library;
  };
  // In the first case blue is 1 and red is 0, the two gold faces get -1, and the last face is 0
  // again: an unknown name does not affect the known one after it. In the second case silver gets
  // -1 as well but adds no warning.
  const Case cases[] = {
      {"one unknown name between known ones",
       std::string(kObj) + "usemtl gold\nf 2 3 4\nf 1 3 4\nusemtl red\nf 1 2 4\n",
       {1, 0, -1, -1, 0}, 12, "gold", "usemtl gold", true},
      {"two unknown names, the first is named",
       std::string(kObj) + "usemtl gold \nf 2 3 4\nusemtl silver\nf 1 2 4\n", {1, 0, -1, -1},
       12, "gold", "usemtl gold ", true},
      {"no library at all", "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n", {-1}, 4, "m",
       "usemtl m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto obj = dir.Write("model.obj", c.text);
    SceneOptions options;
    // Runs the same checks through both entry points. The text is given the directory that holds
    // the file, so both look for the same library.
    for (const bool text : {false, true}) {
      SCOPED_TRACE(text ? "text" : "file");
      // Captures options by reference, so each call below uses the policy set just before it.
      auto load = [&] {
        return text ? LoadSceneText(c.text, dir.path(), options) : LoadSceneFile(obj, options);
      };
      options.materials = MaterialPolicy::Optional;
      const Scene optional = load();
      ASSERT_FALSE(optional.error.code) << optional.error.code.message();
      EXPECT_EQ(Values(optional.material_ids), c.optional_ids);
      // Unknown names do not discard a library that was read: its two materials stay in the scene.
      EXPECT_EQ(optional.materials.size(), c.has_library ? 2u : 0u);
      ASSERT_EQ(optional.warnings.size(), 1u);
      const SceneWarning& warning = optional.warnings[0];
      EXPECT_EQ(warning.code, make_error_code(ErrorCode::MaterialNotFound));
      EXPECT_EQ(warning.material, c.material);
      EXPECT_EQ(warning.line_num, c.line_num);
      EXPECT_EQ(warning.line, c.line);
      // The quotes matter for the name "m", which would otherwise match a letter anywhere in the
      // message.
      EXPECT_NE(warning.message.find("'" + c.material + "'"), std::string::npos);
      EXPECT_NE(warning.message.find("line " + std::to_string(c.line_num)), std::string::npos);
      // Without a "mtllib" line there is no library path or directory to check.
      if (c.has_library) {
        EXPECT_EQ(warning.path, (dir.path() / "mats/two.mtl").lexically_normal());
        EXPECT_EQ(optional.material_directory, (dir.path() / "mats").lexically_normal());
      }

      options.materials = MaterialPolicy::Required;
      // The same first unknown name now stops the load, reported at the same line as the warning
      // was.
      const Scene required = load();
      EXPECT_EQ(required.error.code, make_error_code(ErrorCode::MaterialNotFound));
      EXPECT_EQ(required.error.line_num, c.line_num);
      EXPECT_TRUE(required.warnings.empty());

      options.materials = MaterialPolicy::Ignore;
      const Scene ignored = load();
      ASSERT_FALSE(ignored.error.code);
      EXPECT_TRUE(ignored.warnings.empty());
      // Even names the library does define get -1, since it is not consulted. The parentheses make
      // one -1 per face.
      EXPECT_EQ(Values(ignored.material_ids), Ints(c.optional_ids.size(), -1));
    }
  }
}

TEST(LoadSceneFile, SameGeometryAsParseFile) {
  testing::TempDir dir;
  // The second face runs the other way round and has no texture coordinates, so a lost -1 or a
  // changed corner order would show.
  const auto obj = dir.Write("quads.obj",
                             "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n"
                             "f 1/1/1 2/1/1 3/1/1 4/1/1\nf 4//1 3//1 2//1 1//1\n");
  const ParseResult parsed = ParseFile(obj);
  ASSERT_FALSE(parsed.error.code);
  const Scene scene = LoadSceneFile(obj);
  ASSERT_FALSE(scene.error.code);
  // Both faces have four corners, so the scene can state one size for all of them.
  EXPECT_EQ(scene.face_size, 4u);
  const std::vector<float> positions(parsed.attributes.positions.begin(),
                                     parsed.attributes.positions.end());
  EXPECT_EQ(std::vector<float>(scene.attributes.positions.begin(), scene.attributes.positions.end()),
            positions);
  Ints corners;
  // There is no "o" or "g" line, so the whole mesh is in the first shape. The expected indices are
  // 0 four times, then -1 four times.
  for (const VertexIndex& index : parsed.shapes[0].mesh.indices) corners.push_back(index.texcoord_index);
  EXPECT_EQ(Values(scene.corner_texcoord_idx), corners);
}

// A file large enough for several chunks on every thread: the load allocates its arrays
// and gives the chunks' pages back before the parse returns, and gives back the pages of
// the source corners as it packs them; its corners, fans and rows are still those of the
// ParseFile result, corner for corner.
TEST(LoadSceneFile, LargeFileKeepsEveryCornerOfParseFile) {
  std::string text;
  constexpr int kVertices = 50000;
  for (int v = 0; v < kVertices; ++v) {
    const std::string n = std::to_string(v);
    text += "v " + n + " 1 2\nvt 0." + n + " 1\nvn 0 0 " + n + "\n";
  }
  // Triangles and quads alternate, which makes 560000 corners, or 240000 triangles once fanned. A
  // face size that varies means offsets cannot be found by multiplying.
  for (int f = 0; f < 160000; ++f) {
    // Starts a second shape halfway and changes the smoothing group, so that the packing has to
    // join two shapes and keep their faces' groups apart.
    if (f == 80000) text += "o second\ns 3\n";
    text += "f";
    for (int c = 0; c < 3 + f % 2; ++c) {
      // Positions and texture coordinates advance by different steps, so mixing up the two index
      // columns would be noticed. Face 1 begins "f 8/4/8 139/5/139".
      const std::string v = std::to_string(1 + (f * 7 + c * 131) % kVertices);
      const std::string t = std::to_string(1 + (f * 3 + c) % kVertices);
      text += " " + v + "/" + t + "/" + v;
    }
    text += "\n";
  }
  testing::TempDir dir;
  const auto obj = dir.Write("large.obj", text);
  const ParseResult parsed = ParseFile(obj);
  ASSERT_FALSE(parsed.error.code);
  ASSERT_EQ(parsed.shapes.size(), 2u);
  for (const bool triangulate : {false, true}) {
    SCOPED_TRACE("triangulate " + std::to_string(triangulate));
    // What the scene must hold, from the parse: every corner, or the fan of every face.
    Ints positions, texcoords, normals, offsets{0}, smoothing;
    for (const Shape& shape : parsed.shapes) {
      // The corners of a shape lie one face after another, so this pointer moves on by n at the
      // end of each face.
      const VertexIndex* corner = shape.mesh.indices.begin();
      for (std::uint64_t f = 0; f < shape.mesh.num_face_vertices.size; ++f) {
        const std::uint32_t n = shape.mesh.num_face_vertices[f];
        std::vector<std::uint32_t> order;
        // The fan keeps corner 0 and walks along the rest: a quad gives 0 1 2 and 0 2 3. When not
        // triangulating, the next loop keeps the corners in their own order instead.
        for (std::uint32_t i = 1; triangulate && i + 1 < n; ++i) order.insert(order.end(), {0, i, i + 1});
        for (std::uint32_t i = 0; !triangulate && i < n; ++i) order.push_back(i);
        for (std::size_t k = 0; k < order.size(); ++k) {
          positions.push_back(corner[order[k]].position_index);
          texcoords.push_back(corner[order[k]].texcoord_index);
          normals.push_back(corner[order[k]].normal_index);
          // True at the first corner of each face of the scene. A fanned quad passes here at k 0
          // and k 3, adding two offsets of 3 and repeating its smoothing group; an untouched face
          // passes once and adds n.
          if (k % (triangulate ? 3 : order.size()) == 0) {
            offsets.push_back(offsets.back() + (triangulate ? 3 : n));
            smoothing.push_back(shape.mesh.smoothing_group_ids[f]);
          }
        }
        corner += n;
      }
    }
    SceneOptions options;
    options.triangulate = triangulate;
    const Scene scene = LoadSceneFile(obj, options);
    ASSERT_FALSE(scene.error.code) << scene.error.code.message();
    EXPECT_EQ(Values(scene.corner_position_idx), positions);
    EXPECT_EQ(Values(scene.corner_texcoord_idx), texcoords);
    EXPECT_EQ(Values(scene.corner_normal_idx), normals);
    EXPECT_EQ(Values(scene.face_offsets), offsets);
    EXPECT_EQ(Values(scene.smoothing_groups), smoothing);
    // The text names no material, so there is one -1 for each face of the scene, fanned or not.
    EXPECT_EQ(Values(scene.material_ids), Ints(smoothing.size(), -1));
  }
}

TEST(LoadSceneText, BaseDirectoryDecidesMaterials) {
  testing::TempDir dir;
  dir.Write("mats/two.mtl", kMtl);

  // An empty base directory means there is nowhere to look, so the "mtllib" line is passed over
  // without a warning, even though the default policy is in force.
  const Scene without = LoadSceneText(kObj, {});
  ASSERT_FALSE(without.error.code);
  EXPECT_TRUE(without.warnings.empty());
  EXPECT_EQ(Values(without.material_ids), (Ints{-1, -1}));

  const Scene with = LoadSceneText(kObj, dir.path());
  ASSERT_FALSE(with.error.code) << with.error.code.message();
  EXPECT_EQ(Values(with.material_ids), (Ints{1, 0}));
  EXPECT_EQ(with.material_directory, (dir.path() / "mats").lexically_normal());

  // A directory that lacks the library is a different case from no directory at all: the loader
  // does look, so the default policy warns and the required one fails.
  testing::TempDir empty;
  const Scene missing = LoadSceneText(kObj, empty.path());
  ASSERT_FALSE(missing.error.code);
  ASSERT_EQ(missing.warnings.size(), 1u);
  EXPECT_EQ(Values(missing.material_ids), (Ints{-1, -1}));
  SceneOptions required;
  required.materials = MaterialPolicy::Required;
  EXPECT_EQ(LoadSceneText(kObj, empty.path(), required).error.code,
            make_error_code(ErrorCode::MaterialFileNotFound));
}

TEST(LoadSceneText, TriangulatesAndReportsLines) {
  SceneOptions options;
  options.triangulate = true;
  const Scene scene = LoadSceneText("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", {}, options);
  ASSERT_FALSE(scene.error.code);
  EXPECT_EQ(Values(scene.corner_position_idx), (Ints{0, 1, 2, 0, 2, 3}));
  // Both triangles come from the one quad, so both map back to face 0.
  EXPECT_EQ(Values(scene.triangle_face), (Ints{0, 0}));

  const Scene failed = LoadSceneText("v 0 0 0\n\nf 1 2\n", {});
  EXPECT_EQ(failed.error.code, make_error_code(ErrorCode::PolygonTooFewIndices));
  EXPECT_EQ(failed.error.line_num, 3u);
  EXPECT_EQ(failed.error.line, "f 1 2");
}

}  // namespace
}  // namespace korvex
