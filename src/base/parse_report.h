// ParseReport: what one parse learns beside its ParseResult, for the scene layer, so that
// it never has to read the input again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/index_check.h"
#include "base/parse_materials_result.h"
#include "korvex/result.h"

namespace korvex::detail {

// Where the first problem of a kind lies: the chunk (its first one) and how often it occurred.
struct IndexProblemSite {
  IndexProblem problem = IndexProblem::kAnyIndex;
  std::uint64_t chunk = 0;
  std::uint64_t count = 0;  // faces, polylines or points concerned
  IndexCheck check;         // that chunk's bases and the input's totals
};

// The merge's element totals, known before any array is allocated.
struct MergeTotals {
  std::uint64_t floats = 0;  // of all attribute arrays, colours included
  std::uint64_t corners = 0, faces = 0;
  std::uint64_t line_corners = 0, polylines = 0, points = 0;
};

// Arrays the merge writes every face into, in result order, in place of the meshes'
// indices, counts, material and smoothing ids, which the result then holds empty: each
// corner's three indices widened (-1 for an absent one) and, per face, the offset of its
// first corner, its material id (-1 for none) and its smoothing group. offsets and
// smoothing may be null (not wanted).
struct DirectFaces {
  std::int64_t* position = nullptr;
  std::int64_t* texcoord = nullptr;
  std::int64_t* normal = nullptr;
  std::int64_t* offsets = nullptr;
  std::int64_t* material = nullptr;
  std::int64_t* smoothing = nullptr;
  // Whether the pages of the chunks' corners go back as soon as they are written (for
  // arrays filled with fresh pages, so that the two are not resident at once).
  bool discard_sources = false;
  // Set by the merge once it wrote them: per shape of the result its first face and
  // first corner, and the totals at the end; the fewest and most corners of a face
  // (0 and 0 without faces).
  bool written = false;
  std::vector<std::uint64_t> face_bases, corner_bases;
  std::uint32_t min_size = 0, max_size = 0;
};

struct ParseReport {
  // The "mtllib" values of the input, in input order, each once.
  std::vector<std::string> material_library_names;
  // The library files read, in order (ParseMaterialsResult::paths).
  std::vector<std::filesystem::path> material_paths;
  // A library load that failed: the parse's error under LoadPolicy::Mandatory, a soft
  // status under LoadPolicy::Optional (the parse then goes on without materials).
  ParseError material_error;
  std::filesystem::path material_error_path;
  std::vector<MaterialNotice> material_notices;
  // Under unknown_materials_as_none: the first "usemtl" that named no material (line and
  // whole-input line number), its name as written after the keyword.
  ParseError unknown_material;
  std::string unknown_material_name;

  // Filled by the merge, turned into lines by the driver's second pass over one chunk.
  std::vector<IndexProblemSite> index_problems;

  // When set, the merge offers to write the faces straight into a layer's arrays (the
  // scene's), so that they are neither copied into the result nor read again from it:
  // called with the totals before the copy, it fills direct_faces' arrays and returns
  // true, or declines (the result then has its meshes as always). Never offered for
  // faces above 255 corners.
  std::function<bool(const MergeTotals&, DirectFaces&)> take_faces;
  DirectFaces direct_faces;

  // When set, called with a merge's result that holds no error before the parse's chunks
  // are released: a layer that allocates for the result (the scene's packing) maps its
  // memory then, as mapping waits for every unmapping of the release in progress. The
  // result is the one the parse returns, with the same shapes.
  std::function<void(const ParseResult&)> before_release;
  // Then the pages of the chunks go back to the system on the parse's threads, before the
  // parse returns, so that a layer that fills fresh memory next does not hold both at once.
  bool discard_chunk_pages = false;
};

}  // namespace korvex::detail
