// ParseResult: what ParseFile and ParseStream return, whether the parse succeeded or not.
//
// Indices are absolute and 0-based: relative indices of the input are already resolved
// and every index has been checked against the attribute counts of the whole input.
// A result whose error.code is non-zero holds no data at all.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "korvex/array.h"
#include "korvex/material.h"

namespace korvex {

// One corner of a face, polyline or point.
struct VertexIndex {
  std::int32_t position_index;  // vertex k is positions[3k .. 3k+2]
  std::int32_t texcoord_index;  // texcoords[2k .. 2k+1], or -1 when the corner has none
  std::int32_t normal_index;    // normals[3k .. 3k+2], or -1 when the corner has none
};

struct Attributes {
  Array<float> positions;  // x, y, z per vertex
  Array<float> texcoords;  // u, v per texture coordinate
  Array<float> normals;    // x, y, z per normal
  Array<float> colors;     // r, g, b per vertex; empty, or exactly as long as positions
};

// The polygon part of a shape. Face k starts at the sum of the counts of faces 0..k-1.
//
// Counts fit a byte in the specified grammar. Under Grammar::Full a face may have more
// than 255 corners; num_face_vertices then holds 0 for each such face, and
// num_face_vertices_wide, empty otherwise, holds the count of every face of the mesh.
// FaceVertexCount() reads either.
struct Mesh {
  Array<VertexIndex> indices;
  Array<std::uint8_t> num_face_vertices;  // 3 to 255 per face; 0: see num_face_vertices_wide
  Array<std::int32_t> material_ids;       // index into ParseResult::materials, -1 for none;
                                          // empty when material statements are ignored
  Array<std::uint32_t> smoothing_group_ids;  // 0 = smoothing off
  Array<std::uint32_t> num_face_vertices_wide;  // empty, or the count of every face

  std::uint32_t FaceVertexCount(std::uint64_t face) const noexcept {
    return num_face_vertices_wide.size != 0 ? num_face_vertices_wide[face]
                                            : num_face_vertices[face];
  }
};

struct Lines {
  Array<VertexIndex> indices;              // normal_index is always -1
  Array<std::int32_t> num_line_vertices;   // 2 to 1000 per polyline (2 and up under
                                           // Grammar::Full)
};

struct Points {
  Array<VertexIndex> indices;  // texcoord_index and normal_index are always -1
};

// A run of elements opened by an "o" or "g" statement (or the unnamed run before the first).
struct Shape {
  std::string name;
  Mesh mesh;
  Lines lines;
  Points points;
};

struct ParseError {
  std::error_code code;   // value 0 = success; any other value = failure, whatever the category
  std::string line;       // the offending input line, empty when the failure has no line
                          // (Grammar::Full: the statement, continued lines joined, at
                          // most 4096 bytes)
  std::uint64_t line_num = 0;  // its 1-based number in the whole input, 0 when none
};

// A soft problem of a successful parse: one kind of statement that was skipped (under
// Grammar::Full), with how often it occurred and its first occurrence.
struct ParseNotice {
  std::error_code code;        // StatementSkipped for a statement the loader does not use;
                               // else the error the statement would have raised
  std::string keyword;         // the statement's keyword, e.g. "cstype" or "f"
  std::string line;            // the first such line
  std::uint64_t line_num = 0;  // its 1-based number in the whole input
  std::uint64_t count = 0;     // statements of this kind and code
};

struct ParseResult {
  Attributes attributes;
  std::vector<Shape> shapes;        // in order of appearance
  std::vector<Material> materials;  // in order of their "newmtl" statements
  ParseError error;
  std::vector<ParseNotice> notices;  // in order of first occurrence; empty on failure

  ParseResult() = default;
  ParseResult(ParseResult&&) noexcept = default;
  ParseResult& operator=(ParseResult&&) noexcept = default;
  ParseResult(const ParseResult&) = delete;
  ParseResult& operator=(const ParseResult&) = delete;
};

}  // namespace korvex
