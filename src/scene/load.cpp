// LoadSceneFile and LoadSceneText: the scene options as one parse's options, that parse
// (detail::ParseInput, which reads the input once and reports what the scene needs beside
// the result) and the packing, whose arrays are allocated before the parse releases its
// own memory; the merge writes the faces into them where it can (direct faces). The
// material policy becomes warnings here, from the report.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "korvex/error.h"
#include "korvex/parse.h"
#include "korvex/scene.h"
#include "pipeline/driver.h"
#include "scene/pack.h"

namespace korvex {
namespace {

ParseOptions ParseOptionsFor(const SceneOptions& options) {
  ParseOptions parse;
  parse.max_threads = options.max_threads;
  parse.grammar = options.grammar;
  parse.skip_bad_statements = options.skip_bad_statements;
  parse.max_output_bytes = options.max_output_bytes;
  parse.unknown_materials_as_none = options.materials == MaterialPolicy::Optional;
  return parse;
}

// The policy's record: library (next to the file, or in a directory) with the load policy
// of the scene's policy, or none.
MaterialLibrary LibraryFor(const SceneOptions& options, MaterialLibrary library) {
  if (options.materials == MaterialPolicy::Ignore) library = MaterialLibrary::Ignored();
  library.policy = options.materials == MaterialPolicy::Optional ? LoadPolicy::Optional
                                                                 : LoadPolicy::Mandatory;
  library.material_root = options.material_root;
  library.max_library_bytes = options.max_library_bytes;
  return library;
}

// Where the library named `name` is looked for: beside the OBJ input (base), or the name
// itself when it is absolute.
std::filesystem::path LibraryPath(const std::filesystem::path& base, const std::string& name) {
  return (base / std::filesystem::path(name)).lexically_normal();
}

// The library a material failure is about: the one the load names, else the first name
// as it resolves (nothing for a name that holds a zero byte, which names no file).
std::filesystem::path FailedLibrary(const detail::ParseReport& report,
                                    const std::filesystem::path& base) {
  if (!report.material_error_path.empty()) return report.material_error_path.lexically_normal();
  if (report.material_library_names.empty()) return {};
  const std::string& name = report.material_library_names.front();
  if (name.find('\0') != std::string::npos) return {};
  return LibraryPath(base, name);
}

SceneWarning LibraryWarning(const detail::ParseReport& report, const std::filesystem::path& base) {
  const ParseError& error = report.material_error;
  SceneWarning warning;
  warning.code = error.code;
  warning.path = FailedLibrary(report, base);
  warning.line = error.line;
  warning.line_num = error.line_num;
  warning.message = "Could not load material library '" +
                    (warning.path.empty() ? std::string("?") : warning.path.string()) + "' (" +
                    error.code.message() + "); every face has material id -1.";
  return warning;
}

SceneWarning UnknownMaterialWarning(const detail::ParseReport& report,
                                    const std::filesystem::path& base) {
  const ParseError& error = report.unknown_material;
  SceneWarning warning;
  warning.code = error.code;
  std::string where = "any material library";
  if (!report.material_paths.empty()) {
    warning.path = report.material_paths.front().lexically_normal();
  } else if (!report.material_library_names.empty()) {
    warning.path = LibraryPath(base, report.material_library_names.front());
  }
  if (!warning.path.empty()) where = "material library '" + warning.path.string() + "'";
  warning.material = report.unknown_material_name;
  warning.line = error.line;
  warning.line_num = error.line_num;
  warning.message = "Material '" + warning.material + "' (line " +
                    std::to_string(error.line_num) + ") is not defined by " + where +
                    "; its faces, and those of any later undefined material, have material "
                    "id -1.";
  return warning;
}

SceneWarning NoticeWarning(const detail::MaterialNotice& notice) {
  SceneWarning warning;
  warning.code = make_error_code(ErrorCode::StatementSkipped);
  warning.path = notice.path;
  warning.message = notice.message;
  warning.line = notice.line;
  warning.line_num = notice.line_num;
  return warning;
}

// A failure of the material load itself (not of the OBJ input), as the merge gives it.
bool IsMaterialFailure(const ParseError& error, const detail::ParseReport& report) {
  return error.code && error.line_num == 0 && report.material_error.code == error.code;
}

// Bytes of the scene's arrays for a parse of these totals: the attributes it takes over
// and the 64-bit index arrays the packing builds (with triangulate, for the fans'
// triangles).
std::uint64_t PackedBytes(const detail::MergeTotals& totals, bool triangulate) {
  const std::uint64_t floats = totals.floats, line_corners = totals.line_corners;
  const std::uint64_t polylines = totals.polylines, points = totals.points;
  std::uint64_t corners = totals.corners, faces = totals.faces;
  std::uint64_t per_face = 3;  // offset, material id, smoothing group
  if (triangulate) {
    const std::uint64_t triangles = corners >= 2 * faces ? corners - 2 * faces : 0;
    corners = 3 * triangles;
    faces = triangles;
    per_face = 4;  // and the polygon of each triangle
  }
  const std::uint64_t words = 3 * corners + per_face * faces + 1 + 2 * line_corners +
                              polylines + 1 + 2 * (line_corners - polylines) + points;
  return floats * sizeof(float) + words * sizeof(std::int64_t);
}

// The totals of a result whose meshes hold its faces.
detail::MergeTotals TotalsOf(const ParseResult& result) {
  const Attributes& a = result.attributes;
  detail::MergeTotals totals;
  totals.floats = a.positions.size + a.texcoords.size + a.normals.size + a.colors.size;
  for (const Shape& shape : result.shapes) {
    totals.corners += shape.mesh.indices.size;
    totals.faces += shape.mesh.num_face_vertices.size;
    totals.line_corners += shape.lines.indices.size;
    totals.polylines += shape.lines.num_line_vertices.size;
    totals.points += shape.points.indices.size;
  }
  return totals;
}

bool WithinLimit(const detail::MergeTotals& totals, const SceneOptions& options) {
  return options.max_output_bytes == 0 ||
         PackedBytes(totals, options.triangulate) <= options.max_output_bytes;
}

// A result with direct faces was measured, faces included, when the merge offered them.
bool WithinLimit(const ParseResult& result, const detail::ParseReport& report,
                 const SceneOptions& options) {
  return report.direct_faces.written || WithinLimit(TotalsOf(result), options);
}

// The first step of the packing for the result: completes that of direct faces, or takes
// it whole.
detail::PreparedPacking Prepare(const ParseResult& result, const detail::ParseReport& report,
                                const SceneOptions& options, detail::PreparedPacking&& started) {
  const std::uint64_t threads = detail::ResolveThreads(options.max_threads);
  if (started != nullptr) {
    return detail::CompletePacking(result, std::move(started), &report.direct_faces, threads);
  }
  return detail::PreparePacking(result, options.triangulate, threads);
}

// Prepares the packing of a merged result that wanted accepts before the parse releases
// its chunks (ParseReport::before_release), completing that of direct faces. When the
// prepared arrays are to be filled with fresh pages (they found little memory that earlier
// results released), the chunks' pages go back first, so that both are never resident at
// once. In a loop of loads the arrays reuse what the last result released, and the chunks
// keep their pages for the next parse.
template <class Wanted, class Prepare>
void PrepareBeforeRelease(detail::ParseReport& report, detail::PreparedPacking& prepared,
                          Wanted wanted, Prepare prepare) {
  report.before_release = [&report, &prepared, wanted, prepare](const ParseResult& merged) {
    if (!wanted(merged)) return;
    prepared = prepare(merged, std::move(prepared));
    report.discard_chunk_pages = detail::PreparedFresh(prepared);
  };
}

// Has the merge write the faces straight into the packing's arrays where it can
// (ParseReport::take_faces), then prepares the rest before the release.
void PrepareSceneBeforeRelease(detail::ParseReport& report, const SceneOptions& options,
                               detail::PreparedPacking& prepared) {
  report.take_faces = [&options, &prepared](const detail::MergeTotals& totals,
                                            detail::DirectFaces& faces) {
    // Fans of polygons above a triangle need every position, which the merge is still
    // copying; triangles stay as they are.
    if ((options.triangulate && totals.corners != 3 * totals.faces) ||
        !WithinLimit(totals, options)) {
      return false;
    }
    prepared = detail::PrepareDirectFaces(totals, options.triangulate, {}, faces);
    return prepared != nullptr;
  };
  PrepareBeforeRelease(
      report, prepared,
      [&options, &report](const ParseResult& merged) { return WithinLimit(merged, report, options); },
      [&options, &report](const ParseResult& merged, detail::PreparedPacking&& started) {
        return Prepare(merged, report, options, std::move(started));
      });
}

Scene Finish(ParseResult&& result, detail::ParseReport&& report, const SceneOptions& options,
             const std::filesystem::path& base, detail::PreparedPacking&& prepared) {
  if (result.error.code) {
    Scene failed;
    failed.error = std::move(result.error);
    // A statement of a library that does not parse: the error names it in that library.
    if (IsMaterialFailure(failed.error, report) && report.material_error.line_num != 0) {
      failed.error_path = FailedLibrary(report, base);
      failed.error.line = report.material_error.line;
      failed.error.line_num = report.material_error.line_num;
    }
    return failed;
  }

  std::vector<SceneWarning> warnings;
  if (report.material_error.code) {
    warnings.push_back(LibraryWarning(report, base));
  } else if (report.unknown_material.code) {
    warnings.push_back(UnknownMaterialWarning(report, base));
  }
  for (const detail::MaterialNotice& notice : report.material_notices) {
    warnings.push_back(NoticeWarning(notice));
  }

  if (!WithinLimit(result, report, options)) {
    Scene refused;
    refused.error.code = make_error_code(ErrorCode::OutputTooLarge);
    return refused;
  }
  if (prepared == nullptr || detail::AwaitsResult(prepared)) {
    prepared = Prepare(result, report, options, std::move(prepared));
  }
  std::vector<ParseNotice> notices = std::move(result.notices);
  Scene scene = detail::PackScene(std::move(result), std::move(prepared));
  if (scene.error.code) return scene;
  if (!scene.materials.empty()) {
    if (!report.material_paths.empty()) {
      scene.material_directory = report.material_paths.front().lexically_normal().parent_path();
    } else if (!report.material_library_names.empty()) {
      scene.material_directory = LibraryPath(base, report.material_library_names.front()).parent_path();
    }
  }
  scene.warnings = std::move(warnings);
  // The parse's notices first, then those of the packing (triangulation).
  std::vector<ParseNotice> packing = std::move(scene.notices);
  scene.notices = std::move(notices);
  for (ParseNotice& notice : packing) scene.notices.push_back(std::move(notice));
  return scene;
}

}  // namespace

Scene LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options) {
  const ParseOptions parse_options = ParseOptionsFor(options);
  const MaterialLibrary library = LibraryFor(options, MaterialLibrary{});
  detail::ParseInputSource input;
  input.path = &path;
  detail::ParseReport report;
  detail::PreparedPacking prepared;
  PrepareSceneBeforeRelease(report, options, prepared);
  ParseResult result = detail::ParseInput(input, library, parse_options,
                                          detail::ThreadsFor(parse_options), &report);
  return Finish(std::move(result), std::move(report), options, path.parent_path(),
                std::move(prepared));
}

Scene LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                    const SceneOptions& options) {
  std::filesystem::path base;
  MaterialLibrary library = MaterialLibrary::Ignored();
  if (!base_dir.empty()) {
    std::error_code failed;
    base = std::filesystem::absolute(base_dir, failed);
    // Left relative, the stream parse reports the path as relative.
    if (failed) base = base_dir;
    library = MaterialLibrary::FromSearchPaths({base});
    library = LibraryFor(options, std::move(library));
  } else {
    library.material_root = options.material_root;
  }
  const ParseOptions parse_options = ParseOptionsFor(options);
  detail::ParseInputSource input;
  input.text = &text;
  detail::ParseReport report;
  detail::PreparedPacking prepared;
  PrepareSceneBeforeRelease(report, options, prepared);
  ParseResult result = detail::ParseInput(input, library, parse_options, 1, &report);
  return Finish(std::move(result), std::move(report), options, base, std::move(prepared));
}

namespace detail {

ParseResult ParseFilePreparingPacking(const std::filesystem::path& path,
                                      const MaterialLibrary& materials,
                                      const ParseOptions& options, bool (*wanted)(const ParseResult&),
                                      bool triangulate, const PackedArrays& arrays,
                                      PreparedPacking& prepared) {
  const std::uint64_t threads = ThreadsFor(options);
  ParseInputSource input;
  input.path = &path;
  ParseReport report;
  PrepareBeforeRelease(
      report, prepared, wanted, [&](const ParseResult& merged, PreparedPacking&&) {
        return PreparePacking(merged, triangulate, threads, kMinFacesPerPart, arrays);
      });
  return ParseInput(input, materials, options, threads, &report);
}

}  // namespace detail
}  // namespace korvex
