// Scene: a whole parse packed into flat arrays, the form array libraries consume.
//
// Every face, polyline and point of every shape is concatenated in file order into one set
// of arrays with 64-bit indices; polygons of any size are held packed (an offset per face
// into the corner arrays) and can be turned into fans of triangles. Shapes become ranges
// into those arrays. The attribute arrays are taken over from the ParseResult, not copied.
//
// Threads: LoadSceneFile, LoadSceneText and MakeScene may be called from any thread, also
// several at once; each call works on its own data and returns a Scene that no other
// thread touches. A Scene is a plain value: reading one from several threads at once is
// safe, changing it needs the caller's own synchronisation. Inside a call the library
// starts and joins its own threads (the parse workers, the material load, the packing)
// and none of them outlives the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvex/array.h"
#include "korvex/material.h"
#include "korvex/parse.h"
#include "korvex/result.h"

namespace korvex {

// What happens to the material libraries an OBJ input names. Each policy is the parse's
// MaterialLibrary and ParseOptions set as follows, nothing more:
//   Required  libraries next to the file (or in base_dir), LoadPolicy::Mandatory
//   Optional  the same with LoadPolicy::Optional and unknown_materials_as_none: a library
//             that cannot be loaded leaves every face without material, a "usemtl" that
//             names no material leaves its faces without one; each is a SceneWarning
//   Ignore    MaterialLibraryKind::Ignore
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
  // The statements accepted (ParseOptions::grammar); the scene loads take every valid file.
  Grammar grammar = Grammar::Full;
  // ParseOptions::skip_bad_statements: bad statements are skipped and counted in notices.
  // An index that names nothing is dealt with in the merge: a face, polyline or point
  // whose position index names nothing is dropped whole, never clamped; a face or polyline
  // whose texture coordinate (or normal) indices name nothing keeps its positions and
  // loses that attribute (index -1 on every corner).
  bool skip_bad_statements = false;
  // Most bytes the parse's result arrays (ParseOptions::max_output_bytes), and then the
  // scene's own arrays, may take; 0 for no limit. Beyond it the load fails with
  // OutputTooLarge before that memory is allocated.
  std::uint64_t max_output_bytes = 0;
  // A material library file larger than this is refused before it is read, under the
  // policy as a library that cannot be used (MaterialLibrary::max_library_bytes); 0 for
  // no limit.
  std::uint64_t max_library_bytes = std::uint64_t{64} << 20;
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

// A soft problem of a load that did not stop it, from the material side:
// - under MaterialPolicy::Optional, a material library that could not be used (code why;
//   path that library; line and line_num the offending statement within it, when known);
// - under MaterialPolicy::Optional, a "usemtl" naming a material no library defines (code
//   MaterialNotFound; only the first such statement is named: material, line, line_num);
// - under any policy but Ignore, a statement or texture option of a library that was
//   skipped, or a material defined again (code StatementSkipped; path the library; line
//   and line_num within it).
struct SceneWarning {
  std::error_code code;         // why the library or material could not be used
  std::filesystem::path path;   // the library the warning is about, if known
  std::string message;          // one sentence for the user
  std::string material;         // the unknown material's name, else empty
  std::string line;             // the statement, else empty
  std::uint64_t line_num = 0;   // its 1-based line (in path when path is a library), else 0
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
  // Directory of the first material library file that was loaded; texture paths are
  // relative to it. Empty when no library was loaded. With several libraries, the
  // textures of each are resolved against that library's own directory by the material
  // loader where it records them so.
  std::filesystem::path material_directory;
  std::vector<SceneWarning> warnings;
  // Soft problems of the OBJ input (ParseResult::notices), in order of first occurrence:
  // statements skipped (code StatementSkipped, or with skip_bad_statements the error the
  // statement would have raised), one per kind with its first line and count. An index
  // that names nothing, under skip_bad_statements, has code IndexOutOfBounds and keyword
  // "f", "l" or "p" for the dropped elements, "vt" or "vn" for faces and polylines that
  // lost that attribute; line is the first such statement.
  // Then, of the packing: with triangulation, one TriangulationFailed notice (keyword "f",
  // no line) counting the polygons without a tiling (degenerate or self-intersecting, or
  // concave with over 1024 corners), which got the fan.
  std::vector<ParseNotice> notices;
  ParseError error;  // code 0 = success; otherwise the scene holds no data besides warnings
  // When error is a statement of a material library that does not parse: that library,
  // and error.line and error.line_num lie within it. Empty for errors of the OBJ input and
  // for a library that cannot be found or read.
  std::filesystem::path error_path;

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

// Parses the OBJ file at path (as ParseFile reads it, with the libraries next to the file)
// and packs it. The input is read once, also a FIFO or a pipe, which is read to its end on
// the calling thread (and kept in memory until the load returns, so that an index error
// can name its statement). Under MaterialPolicy::Optional a library that cannot be used,
// and a "usemtl" naming a material no library defines, are reported in warnings and the
// faces concerned get material id -1. An index that names nothing is reported with the
// first statement that has one. Throws only std::bad_alloc and the thread start failure
// (std::system_error), as ParseFile does.
Scene LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options = {});

// Parses OBJ text on the calling thread and packs it. The "mtllib" libraries are looked up
// in base_dir (made absolute); with an empty base_dir materials are ignored whatever the
// policy. Warnings, errors and exceptions as in LoadSceneFile.
Scene LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                    const SceneOptions& options = {});

}  // namespace korvex
