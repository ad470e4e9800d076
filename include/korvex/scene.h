// Scene: a whole parse packed into flat arrays, the form array libraries consume.
//
// Every face, polyline and point of every shape is concatenated in file order into one set
// of arrays with 64-bit indices; polygons of any size are held packed (an offset per face
// into the corner arrays) and can be turned into fans of triangles. Shapes become ranges
// into those arrays. The attribute arrays are taken over from the ParseResult, not copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvex/array.h"
#include "korvex/material.h"
#include "korvex/result.h"

namespace korvex {

// What happens to the material library an OBJ input names.
enum class MaterialPolicy : std::int32_t {
  Required = 0,  // a library that cannot be found, read or parsed fails the load
  Optional = 1,  // such a library becomes a SceneWarning; every face gets material id -1
  Ignore = 2,    // material statements are accepted and ignored; every id is -1
};

struct SceneOptions {
  bool triangulate = false;  // every polygon of n corners becomes n - 2 triangles tiling it
  MaterialPolicy materials = MaterialPolicy::Optional;
  // Most threads the parse and the packing keep busy at once; 0 means one per hardware thread.
  std::uint64_t max_threads = 0;
  // When not empty, a material library whose real path lies outside this directory is
  // treated as not found (MaterialLibrary::material_root).
  std::filesystem::path material_root;
};

// A shape's elements as half-open ranges of rows in the scene arrays. With triangulation
// the face range counts triangles.
struct SceneShape {
  std::string name;
  std::uint64_t face_begin = 0, face_end = 0;          // rows of face_offsets / material_ids
  std::uint64_t polyline_begin = 0, polyline_end = 0;  // rows of line_offsets
  std::uint64_t segment_begin = 0, segment_end = 0;    // pairs of segments
  std::uint64_t point_begin = 0, point_end = 0;        // entries of points
};

// A soft problem of a load that did not stop it, under MaterialPolicy::Optional: a material
// library that could not be used, or a "usemtl" naming a material it does not define
// (code MaterialNotFound; only the first such statement is named).
struct SceneWarning {
  std::error_code code;         // why the library or material could not be used
  std::filesystem::path path;   // the library as the "mtllib" statement resolves, if known
  std::string message;          // one sentence for the user
  std::string material;         // the unknown material's name, else empty
  std::string line;             // its "usemtl" statement, else empty
  std::uint64_t line_num = 0;   // that statement's 1-based line, else 0
};

struct Scene {
  // Taken from the parse: positions, texcoords, normals, colors (empty, or one rgb per vertex).
  Attributes attributes;

  // Face f uses corners face_offsets[f] .. face_offsets[f + 1] - 1: F + 1 entries, the first
  // 0 (one entry when there are no faces). Corner arrays: C entries, -1 where a corner has
  // no texture coordinate or normal.
  Array<std::int64_t> face_offsets;
  Array<std::int64_t> corner_position_idx;
  Array<std::int64_t> corner_texcoord_idx;
  Array<std::int64_t> corner_normal_idx;
  // Corners of every face when all faces have the same count (3 with triangulation and
  // also when there are no faces), else 0.
  std::uint32_t face_size = 3;
  bool triangulated = false;
  Array<std::int64_t> material_ids;      // F: index into materials, -1 for none
  Array<std::int64_t> smoothing_groups;  // F: 0 = smoothing off
  Array<std::int64_t> triangle_face;     // F when triangulated (source polygon), else empty
  // After MakeSingleIndex (render.h): the file's position index of every vertex.
  bool single_index = false;
  Array<std::int64_t> source_position_idx;

  // Polyline j uses line corners line_offsets[j] .. line_offsets[j + 1] - 1 (P + 1 entries).
  Array<std::int64_t> line_offsets;
  Array<std::int64_t> line_position_idx;
  Array<std::int64_t> line_texcoord_idx;
  Array<std::int64_t> segments;  // 2 position indices per segment, n - 1 per polyline
  Array<std::int64_t> points;    // position index of every point

  std::vector<SceneShape> shapes;   // non-empty shapes in file order
  std::vector<Material> materials;  // in id order
  // Directory of the material library that was loaded; texture paths are relative to it.
  // Empty when no library was loaded.
  std::filesystem::path material_directory;
  std::vector<SceneWarning> warnings;
  // Soft problems of the parse (skipped statements), then of the packing: with
  // triangulation, one TriangulationFailed notice (keyword "f", no line) counting the
  // polygons without a tiling (degenerate or self-intersecting, or concave with over 1024
  // corners), which got the fan.
  std::vector<ParseNotice> notices;
  ParseError error;  // code 0 = success; otherwise the scene holds no data besides warnings

  Scene() = default;
  Scene(Scene&&) noexcept = default;
  Scene& operator=(Scene&&) noexcept = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
};

// Packs a parse result: takes its attributes and materials, copies and widens every index,
// builds the offsets and, with options.triangulate, the fans. Reads triangulate and
// max_threads only. A failed result gives a scene with its error; a result whose counts
// contradict each other gives InternalError. Large inputs are packed on worker threads;
// threads that cannot be started leave their share to the calling thread.
// Throws std::bad_alloc when memory runs out.
Scene MakeScene(ParseResult&& result, const SceneOptions& options = {});

// Parses the OBJ file at path (ParseFile, library next to the file) and packs it. Under
// MaterialPolicy::Optional a library that cannot be used is reported in warnings and the
// file is loaded again without materials; a "usemtl" naming a material the library lacks
// is reported likewise and the file loaded again with id -1 for such names. An index out
// of bounds is reported with the first statement that has one. Throws what ParseFile
// throws and std::bad_alloc.
Scene LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options = {});

// Parses OBJ text on the calling thread and packs it. The "mtllib" library is looked up in
// base_dir (made absolute); with an empty base_dir materials are ignored whatever the policy.
// Material warnings and index errors as in LoadSceneFile.
Scene LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                    const SceneOptions& options = {});

}  // namespace korvex
