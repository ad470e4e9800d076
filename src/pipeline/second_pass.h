// The test a second pass over one chunk's range applies after every statement: whether
// the statement just parsed is the one its StatementTarget looks for.
#pragma once

#include <cstdint>

#include "base/index_check.h"
#include "base/shared_context.h"
#include "obj/chunk.h"

namespace korvex::detail {

// The chunk's element counts before a statement.
struct ChunkMark {
  std::uint64_t faces = 0;
  std::uint64_t polylines = 0;
  std::uint64_t face_indices = 0;
  std::uint64_t line_indices = 0;
  std::uint64_t point_indices = 0;
};

inline ChunkMark MarkOf(const Chunk& chunk) noexcept {
  return {chunk.num_face_vertices.size, chunk.num_line_vertices.size, chunk.face_indices.size,
          chunk.line_indices.size, chunk.point_indices.size};
}

// Whether the statement that took the chunk from before to its present state is the
// target: an "f", "l" or "p" whose new triples show the target's problem.
inline bool IsTargetStatement(const StatementTarget& target, const ChunkMark& before,
                              const Chunk& chunk) noexcept {
  IndexStatement statement;
  const ChunkBuffer<VertexIndex>* indices;
  const ChunkBuffer<std::uint8_t>* flags;
  std::uint64_t first;
  if (chunk.num_face_vertices.size > before.faces) {
    statement = IndexStatement::kFace;
    indices = &chunk.face_indices;
    flags = &chunk.face_index_flags;
    first = before.face_indices;
  } else if (chunk.num_line_vertices.size > before.polylines) {
    statement = IndexStatement::kPolyline;
    indices = &chunk.line_indices;
    flags = &chunk.line_index_flags;
    first = before.line_indices;
  } else if (chunk.point_indices.size > before.point_indices) {
    statement = IndexStatement::kPoints;
    indices = &chunk.point_indices;
    flags = &chunk.point_index_flags;
    first = before.point_indices;
  } else {
    return false;
  }
  const std::uint8_t faults = FaultsOf(target.check, indices->data.get() + first,
                                       flags->data.get() + first, indices->size - first);
  return ShowsProblem(target.problem, statement, faults);
}

}  // namespace korvex::detail
