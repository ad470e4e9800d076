// Chunk: what one parse worker read from its range of the input, before the merge.
//
// Nothing in a chunk refers to another chunk: relative indices stay relative to the
// chunk's own counts (marked in the IndexFlags byte beside each triple), and every
// record stores positions inside the chunk. Only its memory may be another's: a chunk's
// buffers may lie in the unused end of an earlier chunk's (ContinueBuffers), which owns
// and frees it, so the chunks of one parse are released together. After every accepted statement:
//   positions.size = 3 * position_count, texcoords.size = 2 * texcoord_count,
//   normals.size = 3 * normal_count, colors.size is 0 or positions.size,
//   face_count = num_face_vertices.size, sum(num_face_vertices) + the counts of
//   wide_faces = face_indices.size = face_index_flags.size, and likewise for lines; point_indices.size =
//   point_index_flags.size; the offsets of consecutive records never decrease.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/chunk_buffer.h"
#include "base/index_flags.h"
#include "base/index_range.h"
#include "base/library_requests.h"
#include "korvex/error.h"
#include "korvex/result.h"

namespace korvex::detail {

// Appended by "o" and "g": where a new shape begins in this chunk.
struct ShapeRecord {
  std::string name;
  std::uint64_t face_index_offset = 0;   // face_indices.size
  std::uint64_t face_offset = 0;         // num_face_vertices.size
  std::uint64_t line_index_offset = 0;   // line_indices.size
  std::uint64_t polyline_offset = 0;     // num_line_vertices.size
  std::uint64_t point_index_offset = 0;  // point_indices.size
  std::uint64_t chunk_index = 0;         // set by the merge
};

// Appended by "usemtl".
struct MaterialRecord {
  std::string name;            // untrimmed
  std::string line;            // the whole line, to report "Material not found."
  std::uint64_t line_num = 0;  // line number within the chunk
  std::uint64_t face_offset = 0;
};

// Appended by an "f" of more than 255 corners (full grammar only), whose entry in
// num_face_vertices is 0.
struct WideFace {
  std::uint64_t face_offset = 0;  // its index in num_face_vertices
  std::uint64_t corners = 0;
};

// One kind of statement the worker skipped (full grammar): an unused keyword
// (StatementSkipped) or, with skip_bad_statements, a statement that failed with code.
struct NoticeRecord {
  ErrorCode code = ErrorCode::NoError;
  std::string keyword;
  std::string line;            // the first such line, at most kMaxNoticeLine bytes
  std::uint64_t line_num = 0;  // its line number within the chunk
  std::uint64_t count = 0;
};

// Appended by "s".
struct SmoothingRecord {
  std::uint32_t group_id = 0;  // 0 for "off"
  std::uint64_t face_offset = 0;
};

struct Chunk {
  std::uint64_t text_lines = 0;  // while a line is parsed: its 1-based number in the chunk

  ChunkBuffer<float> positions;
  std::uint64_t position_count = 0;
  ChunkBuffer<float> texcoords;
  std::uint64_t texcoord_count = 0;
  ChunkBuffer<float> normals;
  std::uint64_t normal_count = 0;
  ChunkBuffer<float> colors;
  std::uint64_t color_count = 0;  // non-zero exactly when colors is non-empty

  ChunkBuffer<VertexIndex> face_indices;
  ChunkBuffer<std::uint8_t> face_index_flags;
  ChunkBuffer<std::uint8_t> num_face_vertices;
  std::uint64_t face_count = 0;

  ChunkBuffer<VertexIndex> line_indices;
  ChunkBuffer<std::uint8_t> line_index_flags;
  ChunkBuffer<std::int32_t> num_line_vertices;
  std::uint64_t polyline_count = 0;

  ChunkBuffer<VertexIndex> point_indices;
  ChunkBuffer<std::uint8_t> point_index_flags;
  // Covers the first index_range_covered[l] triples of face_indices, line_indices and
  // point_indices (l = 0, 1, 2) as parsed (CoverNewTriples); once the chunk's range is
  // parsed, all of them.
  IndexRange index_range;
  std::uint64_t index_range_covered[3] = {0, 0, 0};

  std::vector<ShapeRecord> shape_records;
  std::vector<MaterialRecord> material_records;
  std::vector<SmoothingRecord> smoothing_records;
  std::vector<WideFace> wide_faces;      // in face order
  std::vector<NoticeRecord> notices;     // in order of first occurrence
  // The same per code only, keyword empty. A chunk with more than kMaxNoticeKinds kinds
  // keeps only this (notices_overflowed set, notices empty).
  std::vector<NoticeRecord> notice_summary;
  bool notices_overflowed = false;
  std::string scratch;                   // the full grammar's rewritten statement bodies
  // Set by the driver on a parse's first chunk when its buffers lend to no later chunk, so
  // that the merge may grow them into the result's arrays.
  bool keeps_room = false;
  LibraryRequests library_requests;      // "mtllib" values, for the driver to order

  ParseError error;  // the worker's first failure, written by block processing only
  // An exception the worker caught (memory, thread start); error is then InternalError.
  // The driver rethrows it on the caller's thread.
  std::exception_ptr exception;

  Chunk() = default;
  Chunk(Chunk&&) noexcept = default;
  Chunk& operator=(Chunk&&) noexcept = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
};

// Calls fn(buffer) for every element buffer of the chunks, in member order; with two
// chunks, fn(buffer of first, same buffer of second).
template <class Fn, class... Chunks>
void ForEachElementBuffer(Fn&& fn, Chunks&... chunks) {
  fn(chunks.positions...);
  fn(chunks.texcoords...);
  fn(chunks.normals...);
  fn(chunks.colors...);
  fn(chunks.face_indices...);
  fn(chunks.face_index_flags...);
  fn(chunks.num_face_vertices...);
  fn(chunks.line_indices...);
  fn(chunks.line_index_flags...);
  fn(chunks.num_line_vertices...);
  fn(chunks.point_indices...);
  fn(chunks.point_index_flags...);
}

// Makes every element buffer of next, an empty chunk, continue in the unused end of the
// same buffer of previous, a chunk that is done and outlives next (ChunkBuffer::ContinueAfter).
inline void ContinueBuffers(Chunk& previous, Chunk& next) noexcept {
  ForEachElementBuffer([](auto& from, auto& to) noexcept { to.ContinueAfter(from); }, previous,
                       next);
}

// In place of ContinueBuffers after a chunk that keeps its room (ChunkBuffer::FollowAfter).
inline void FollowBuffers(const Chunk& previous, Chunk& next) noexcept {
  ForEachElementBuffer([](const auto& from, auto& to) noexcept { to.FollowAfter(from); },
                       previous, next);
}

// Widens the chunk's index range over the triples stored since the last call. Triples
// once covered must not change before the merge; a failed statement's, which are
// dropped again, are covered only if they are still there, which only widens the range.
inline void CoverNewTriples(Chunk& chunk) noexcept {
  const ChunkBuffer<VertexIndex>* lists[3] = {&chunk.face_indices, &chunk.line_indices,
                                              &chunk.point_indices};
  const ChunkBuffer<std::uint8_t>* flags[3] = {&chunk.face_index_flags, &chunk.line_index_flags,
                                               &chunk.point_index_flags};
  for (int l = 0; l < 3; ++l) {
    std::uint64_t& covered = chunk.index_range_covered[l];
    if (lists[l]->size <= covered) continue;
    WidenIndexRange(chunk.index_range, lists[l]->data.get() + covered,
                    flags[l]->data.get() + covered, lists[l]->size - covered);
    covered = lists[l]->size;
  }
}

// The chunk's index range when it covers every triple the chunk holds, else null (a
// chunk built without block processing, or changed since).
inline const IndexRange* CompleteIndexRange(const Chunk& chunk) noexcept {
  const bool complete = chunk.index_range_covered[0] == chunk.face_indices.size &&
                        chunk.index_range_covered[1] == chunk.line_indices.size &&
                        chunk.index_range_covered[2] == chunk.point_indices.size;
  return complete ? &chunk.index_range : nullptr;
}

// ChunkBuffer::DiscardUnusedRoom on every element buffer of a chunk that is done and
// lends to no later one.
inline void DiscardUnusedRoom(Chunk& chunk) noexcept {
  ForEachElementBuffer([](auto& buffer) noexcept { buffer.DiscardUnusedRoom(); }, chunk);
}

}  // namespace korvex::detail
