// MergeChunks in four steps: plan the totals and run lists, lay out the shapes, build the
// copy tasks, run them. Planning never touches an element: every output array is
// allocated once at its exact size, unfilled, and each element is written by one task.
// The first chunk's buffers may instead grow into the result's arrays where an array
// begins with them whole: its elements then stay where they are (indices resolved and
// checked in place) and the other chunks' are copied in after them. For a scene load the
// faces may go straight into the scene's 64-bit arrays instead (ParseReport::take_faces),
// the result's meshes then left empty.
#include "merge/merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/buffer_memory.h"
#include "base/index_check.h"
#include "base/output_array.h"
#include "base/timeline.h"
#include "korvex/error.h"
#include "merge/copy_task.h"
#include "merge/parallel_tasks.h"
#include "obj/statement_parser.h"
#include "result/error_result.h"

namespace korvex::detail {
namespace {

// Elements of one kind that a 32-bit VertexIndex component can still name.
constexpr std::uint64_t kMaxElementsOfOneKind =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Counts of all chunks before this one.
struct ChunkBase {
  std::uint64_t position_base;
  std::uint64_t texcoord_base;
  std::uint64_t normal_base;
  std::uint64_t face_base;
};

// The five buffers a shape spans, as indices into Offsets.
enum SpanBuffer : std::size_t {
  kFaceIndices,
  kFaces,
  kLineIndices,
  kPolylines,
  kPointIndices,
  kSpanBuffers,
};
using Offsets = std::array<std::uint64_t, kSpanBuffers>;

Offsets OffsetsOf(const ShapeRecord& record) {
  return {record.face_index_offset, record.face_offset, record.line_index_offset,
          record.polyline_offset, record.point_index_offset};
}

Offsets SizesOf(const Chunk& chunk) {
  return {chunk.face_indices.size, chunk.num_face_vertices.size, chunk.line_indices.size,
          chunk.num_line_vertices.size, chunk.point_indices.size};
}

// Adds count to total unless the sum would exceed what an index can name.
bool AddCount(std::uint64_t& total, std::uint64_t count) {
  if (count > kMaxElementsOfOneKind - total) return false;
  total += count;
  return true;
}

// The part of chunk c that lies in the shape from b to e.
struct Slice {
  Offsets begin;
  Offsets end;
  std::uint64_t Count(SpanBuffer buffer) const { return end[buffer] - begin[buffer]; }
};

Slice SliceOf(const std::vector<Chunk>& chunks, const ShapeRecord& b, const ShapeRecord& e,
              std::uint64_t c) {
  Slice slice;
  slice.begin = c == b.chunk_index ? OffsetsOf(b) : Offsets{};
  slice.end = c == e.chunk_index ? OffsetsOf(e) : SizesOf(chunks[c]);
  return slice;
}


// What the copy needs to know before any array exists.
struct MergePlan {
  std::vector<ChunkBase> bases;  // one per chunk
  std::uint64_t position_total = 0;
  std::uint64_t texcoord_total = 0;
  std::uint64_t normal_total = 0;
  std::uint64_t face_total = 0;
  // A sentinel, every shape record, a sentinel at the end of the input.
  std::vector<ShapeRecord> boundaries;
  std::vector<SmoothingRun> smoothing_runs;
  std::vector<MaterialRun> material_runs;  // empty while materials are ignored
  ParseMaterialsResult table;
};

// Step 1a: bases and totals. The totals are checked here, once: beyond 2^31 - 1 elements
// of a kind an index would wrap and could name a wrong but valid-looking element.
bool PlanTotals(const std::vector<Chunk>& chunks, MergePlan& plan) {
  plan.bases.reserve(chunks.size());
  std::uint64_t face_base = 0;
  for (const Chunk& chunk : chunks) {
    plan.bases.push_back({plan.position_total, plan.texcoord_total, plan.normal_total, face_base});
    if (!AddCount(plan.position_total, chunk.position_count) ||
        !AddCount(plan.texcoord_total, chunk.texcoord_count) ||
        !AddCount(plan.normal_total, chunk.normal_count)) {
      return false;
    }
    face_base += chunk.face_count;
    plan.face_total += chunk.num_face_vertices.size;
  }
  return true;
}

// Step 1b: the shape boundaries, each record tagged with its chunk.
void PlanBoundaries(const std::vector<Chunk>& chunks, MergePlan& plan) {
  std::uint64_t records = 0;
  for (const Chunk& chunk : chunks) records += chunk.shape_records.size();
  plan.boundaries.reserve(records + 2);
  plan.boundaries.emplace_back();
  for (std::uint64_t j = 0; j < chunks.size(); ++j) {
    for (const ShapeRecord& record : chunks[j].shape_records) {
      plan.boundaries.push_back(record);
      plan.boundaries.back().chunk_index = j;
    }
  }
  const Chunk& last = chunks.back();
  ShapeRecord& end = plan.boundaries.emplace_back();
  end.face_index_offset = last.face_indices.size;
  end.face_offset = last.num_face_vertices.size;
  end.line_index_offset = last.line_indices.size;
  end.polyline_offset = last.num_line_vertices.size;
  end.point_index_offset = last.point_indices.size;
  end.chunk_index = chunks.size() - 1;
}

// Step 1c: smoothing runs; of several "s" before the same face the last one counts.
void PlanSmoothingRuns(const std::vector<Chunk>& chunks, MergePlan& plan) {
  std::uint64_t records = 0;
  for (const Chunk& chunk : chunks) records += chunk.smoothing_records.size();
  std::vector<SmoothingRun>& runs = plan.smoothing_runs;
  runs.reserve(records + 2);
  runs.push_back({0, 0});
  for (std::uint64_t i = 0; i < chunks.size(); ++i) {
    for (const SmoothingRecord& record : chunks[i].smoothing_records) {
      const std::uint64_t start = plan.bases[i].face_base + record.face_offset;
      if (runs.back().first_face == start) runs.pop_back();
      runs.push_back({record.group_id, start});
    }
  }
  runs.push_back({0, plan.face_total});
}

// Step 1d: the material table and runs. Waits for the material load; get() rethrows an
// exception that ended it, except a file-system error, which is the load's failure like
// any other. Returns the error result that ends the merge, if any.
std::optional<ParseResult> PlanMaterials(const std::vector<Chunk>& chunks,
                                         SharedContext& shared, MergePlan& plan) {
  ParseMaterialsResult& table = plan.table;
  if (shared.material_future.valid()) {
    try {
      table = shared.material_future.get();
    } catch (const std::filesystem::filesystem_error& failure) {
      table = ParseMaterialsResult{};
      table.error.code = failure.code();
      if (!failure.path1().empty()) table.error_path = failure.path1();
    }
  }
  if (ParseReport* report = shared.report) {
    report->material_paths = table.paths;
    report->material_notices = std::move(table.notices);
    report->material_error = table.error;
    report->material_error_path = table.error_path;
  }
  const bool library_failed = table.error.code.value() != 0;
  if (library_failed) {
    const MaterialLibrary* library = shared.material_library;
    if (library == nullptr || library->policy != LoadPolicy::Optional) {
      return ErrorResult(table.error.code);
    }
    // Without a library every "usemtl" name gets an id by first appearance, unless
    // unknown names are none: then every name is, and the failure itself is the report.
    table = ParseMaterialsResult{};
    std::int32_t next_id = 0;
    for (const Chunk& chunk : chunks) {
      if (shared.unknown_materials_as_none) break;
      for (const MaterialRecord& record : chunk.material_records) {
        if (table.material_ids_by_name.emplace(record.name, next_id).second) ++next_id;
      }
    }
  }
  if (shared.material_library == nullptr) return std::nullopt;

  std::uint64_t records = 0;
  for (const Chunk& chunk : chunks) records += chunk.material_records.size();
  std::vector<MaterialRun>& runs = plan.material_runs;
  runs.reserve(records + 2);
  runs.push_back({-1, 0});
  std::uint64_t lines_before = 0;
  bool unknown_reported = library_failed;
  for (std::uint64_t i = 0; i < chunks.size(); ++i) {
    for (const MaterialRecord& record : chunks[i].material_records) {
      const std::uint64_t start = plan.bases[i].face_base + record.face_offset;
      if (runs.back().first_face == start) runs.pop_back();
      const auto found = table.material_ids_by_name.find(record.name);
      if (found != table.material_ids_by_name.end()) {
        runs.push_back({found->second, start});
      } else if (shared.unknown_materials_as_none) {
        runs.push_back({-1, start});
        if (!unknown_reported && shared.report != nullptr) {
          unknown_reported = true;
          ParseError& unknown = shared.report->unknown_material;
          unknown.code = make_error_code(ErrorCode::MaterialNotFound);
          unknown.line = record.line;
          unknown.line_num = record.line_num + lines_before;
          shared.report->unknown_material_name = record.name;
        }
      } else {
        return ErrorResult(make_error_code(ErrorCode::MaterialNotFound), record.line,
                           record.line_num + lines_before);
      }
    }
    lines_before += chunks[i].text_lines;
  }
  runs.push_back({-1, plan.face_total});
  return std::nullopt;
}

// The index checker of chunk c.
IndexCheck CheckOf(const MergePlan& plan, std::uint64_t c) {
  const ChunkBase& base = plan.bases[c];
  return IndexCheck(base.position_base, base.texcoord_base, base.normal_base,
                    plan.position_total, plan.texcoord_total, plan.normal_total);
}

// Where the records of a chunk say an element run begins, moved as elements are dropped.
// Records come in order, so one cursor per record list follows the elements.
template <class Record, class Move>
void MoveRecordsAt(std::vector<Record>& records, std::size_t& cursor, std::uint64_t old_offset,
                   Move&& move, std::uint64_t (*offset_of)(const Record&)) {
  while (cursor < records.size() && offset_of(records[cursor]) <= old_offset) {
    move(records[cursor]);
    ++cursor;
  }
}

// What salvage found in one chunk, per kind of problem.
using ProblemCounts = std::array<std::uint64_t, kIndexProblems>;

// With skip_bad_statements: drops every face and polyline with a position index that
// names nothing, and every such point; strips the texture coordinates (normals) of a
// face or polyline whose texcoord (normal) indices name nothing, keeping it. The chunk's
// buffers shrink in place and its records follow; counts are what was dropped.
ProblemCounts SalvageChunk(Chunk& chunk, const IndexCheck& check) {
  ProblemCounts counts{};
  // Keeps the n corners of a face or polyline at read: strips the components faults
  // names and moves the corners down to write.
  auto keep = [](VertexIndex* indices, std::uint8_t* flags, std::uint64_t read,
                 std::uint64_t write, std::uint64_t n, std::uint8_t faults) {
    for (std::uint64_t i = read; i < read + n; ++i) {
      if ((faults & kBadTexcoord) != 0) {
        indices[i].texcoord_index = -1;
        flags[i] &= static_cast<std::uint8_t>(~RelativeTexcoord);
      }
      if ((faults & kBadNormal) != 0) {
        indices[i].normal_index = -1;
        flags[i] &= static_cast<std::uint8_t>(~RelativeNormal);
      }
    }
    if (write != read) {
      std::memmove(indices + write, indices + read, n * sizeof(VertexIndex));
      std::memmove(flags + write, flags + read, n);
    }
  };
  auto shrink = [](auto& buffer, std::uint64_t size) {
    buffer.free += buffer.size - size;
    buffer.size = size;
  };

  // Drops the faces or polylines (elements) with a bad position and keeps the rest in
  // place, stripped; corners_of(e) is the corner count of element e, kept(e, write, n)
  // writes a kept element's count at write and move_records(e, write, write_corner)
  // moves the records at e. Returns the elements kept.
  auto compact = [&](auto& corner_buffer, auto& flag_buffer, auto& size_buffer,
                     IndexProblem bad_position, auto&& corners_of, auto&& kept,
                     auto&& move_records) -> std::uint64_t {
    VertexIndex* indices = corner_buffer.data.get();
    std::uint8_t* flags = flag_buffer.data.get();
    std::uint64_t read_corner = 0, write_corner = 0, write = 0;
    const std::uint64_t elements = size_buffer.size;
    for (std::uint64_t e = 0; e < elements; ++e) {
      move_records(e, write, write_corner);
      const std::uint64_t n = corners_of(e);
      const std::uint8_t faults = FaultsOf(check, indices + read_corner, flags + read_corner, n);
      if ((faults & kBadPosition) != 0) {
        ++counts[static_cast<std::size_t>(bad_position)];
      } else {
        // Polylines have no normals, so only faces count those.
        if ((faults & kBadTexcoord) != 0) ++counts[static_cast<std::size_t>(IndexProblem::kTexcoord)];
        if ((faults & kBadNormal) != 0) ++counts[static_cast<std::size_t>(IndexProblem::kNormal)];
        keep(indices, flags, read_corner, write_corner, n, faults);
        kept(e, write, n);
        write_corner += n;
        ++write;
      }
      read_corner += n;
    }
    move_records(elements, write, write_corner);
    shrink(corner_buffer, write_corner);
    shrink(flag_buffer, write_corner);
    shrink(size_buffer, write);
    return write;
  };

  // Faces.
  if (FaultsOf(check, chunk.face_indices.data.get(), chunk.face_index_flags.data.get(),
               chunk.face_indices.size) != 0) {
    std::uint8_t* sizes = chunk.num_face_vertices.data.get();
    std::size_t shape = 0, material = 0, smoothing = 0;
    // A face above 255 corners has count 0 and its own entry in wide_faces.
    std::vector<WideFace>& wide = chunk.wide_faces;
    std::size_t read_wide = 0, write_wide = 0;
    bool is_wide = false;
    chunk.face_count = compact(
        chunk.face_indices, chunk.face_index_flags, chunk.num_face_vertices,
        IndexProblem::kFacePosition,
        [&](std::uint64_t face) -> std::uint64_t {
          is_wide = sizes[face] == 0 && read_wide < wide.size() &&
                    wide[read_wide].face_offset == face;
          return is_wide ? wide[read_wide++].corners : sizes[face];
        },
        [&](std::uint64_t face, std::uint64_t write_face, std::uint64_t n) {
          sizes[write_face] = sizes[face];
          if (is_wide) wide[write_wide++] = WideFace{write_face, n};
        },
        [&](std::uint64_t face, std::uint64_t write_face, std::uint64_t write_corner) {
          MoveRecordsAt(chunk.shape_records, shape, face, [&](ShapeRecord& r) {
            r.face_offset = write_face;
            r.face_index_offset = write_corner;
          }, +[](const ShapeRecord& r) { return r.face_offset; });
          MoveRecordsAt(chunk.material_records, material, face,
                        [&](MaterialRecord& r) { r.face_offset = write_face; },
                        +[](const MaterialRecord& r) { return r.face_offset; });
          MoveRecordsAt(chunk.smoothing_records, smoothing, face,
                        [&](SmoothingRecord& r) { r.face_offset = write_face; },
                        +[](const SmoothingRecord& r) { return r.face_offset; });
        });
    wide.resize(write_wide);
  }

  // Polylines: only texture coordinates besides positions.
  if (FaultsOf(check, chunk.line_indices.data.get(), chunk.line_index_flags.data.get(),
               chunk.line_indices.size) != 0) {
    std::int32_t* sizes = chunk.num_line_vertices.data.get();
    std::size_t shape = 0;
    chunk.polyline_count = compact(
        chunk.line_indices, chunk.line_index_flags, chunk.num_line_vertices,
        IndexProblem::kPolylinePosition,
        [&](std::uint64_t line) { return static_cast<std::uint64_t>(sizes[line]); },
        [&](std::uint64_t line, std::uint64_t write_line, std::uint64_t) {
          sizes[write_line] = sizes[line];
        },
        [&](std::uint64_t line, std::uint64_t write_line, std::uint64_t write_corner) {
          MoveRecordsAt(chunk.shape_records, shape, line, [&](ShapeRecord& r) {
            r.polyline_offset = write_line;
            r.line_index_offset = write_corner;
          }, +[](const ShapeRecord& r) { return r.polyline_offset; });
        });
  }

  // Points, one by one.
  if (FaultsOf(check, chunk.point_indices.data.get(), chunk.point_index_flags.data.get(),
               chunk.point_indices.size) != 0) {
    VertexIndex* indices = chunk.point_indices.data.get();
    std::uint8_t* flags = chunk.point_index_flags.data.get();
    std::uint64_t write = 0;
    std::size_t shape = 0;
    const std::uint64_t points = chunk.point_indices.size;
    for (std::uint64_t point = 0; point < points; ++point) {
      MoveRecordsAt(chunk.shape_records, shape, point,
                    [&](ShapeRecord& r) { r.point_index_offset = write; },
                    +[](const ShapeRecord& r) { return r.point_index_offset; });
      if (!check.Position(indices[point], flags[point])) {
        ++counts[static_cast<std::size_t>(IndexProblem::kPointPosition)];
        continue;
      }
      indices[write] = indices[point];
      flags[write] = flags[point];
      ++write;
    }
    MoveRecordsAt(chunk.shape_records, shape, points,
                  [&](ShapeRecord& r) { r.point_index_offset = write; },
                  +[](const ShapeRecord& r) { return r.point_index_offset; });
    shrink(chunk.point_indices, write);
    shrink(chunk.point_index_flags, write);
  }
  return counts;
}

// Salvages every chunk and reports, per kind of problem, its count and first chunk.
void SalvageIndices(std::vector<Chunk>& chunks, MergePlan& plan, ParseReport* report) {
  std::array<IndexProblemSite, kIndexProblems> sites{};
  for (std::uint64_t c = 0; c < chunks.size(); ++c) {
    const IndexCheck check = CheckOf(plan, c);
    const ProblemCounts counts = SalvageChunk(chunks[c], check);
    for (std::size_t k = 0; k < kIndexProblems; ++k) {
      if (counts[k] == 0) continue;
      if (sites[k].count == 0) {
        sites[k].problem = static_cast<IndexProblem>(k);
        sites[k].chunk = c;
        sites[k].check = check;
      }
      sites[k].count += counts[k];
    }
  }
  // The face total moves with the dropped faces; bases of the attributes do not.
  std::uint64_t face_base = 0;
  plan.face_total = 0;
  for (std::uint64_t c = 0; c < chunks.size(); ++c) {
    plan.bases[c].face_base = face_base;
    face_base += chunks[c].face_count;
    plan.face_total += chunks[c].num_face_vertices.size;
  }
  if (report == nullptr) return;
  for (const IndexProblemSite& site : sites) {
    if (site.count != 0) report->index_problems.push_back(site);
  }
}

// After the copy failed with IndexOutOfBounds: the first chunk holding an index that
// names nothing, for the driver to find its statement. The chunks' elements are still as
// parsed: the first chunk's are resolved in place only when grown, and with bases of 0,
// which leaves them as they were. Face corners whose pages went back were all written,
// so they hold no bad index (sources: null when none went back).
void LocateIndexFailure(const std::vector<Chunk>& chunks, const MergePlan& plan,
                        const CornerSource* sources, ParseReport& report) {
  for (std::uint64_t c = 0; c < chunks.size(); ++c) {
    const Chunk& chunk = chunks[c];
    const IndexCheck check = CheckOf(plan, c);
    const bool faces_passed =
        sources != nullptr && sources[c].written.load(std::memory_order_acquire) == sources[c].total;
    if ((!faces_passed &&
         FaultsOf(check, chunk.face_indices.data.get(), chunk.face_index_flags.data.get(),
                  chunk.face_indices.size) != 0) ||
        FaultsOf(check, chunk.line_indices.data.get(), chunk.line_index_flags.data.get(),
                 chunk.line_indices.size) != 0 ||
        FaultsOf(check, chunk.point_indices.data.get(), chunk.point_index_flags.data.get(),
                 chunk.point_indices.size) != 0) {
      report.index_problems.push_back({IndexProblem::kAnyIndex, c, 1, check});
      return;
    }
  }
}

// Bytes of the result's arrays, by the element types of the result.
template <class T>
constexpr std::uint64_t kSizeOf = sizeof(T);

std::uint64_t OutputBytes(const std::vector<Chunk>& chunks, const MergePlan& plan) {
  using Face = std::remove_reference_t<decltype(*Mesh{}.num_face_vertices.begin())>;
  using Polyline = std::remove_reference_t<decltype(*Lines{}.num_line_vertices.begin())>;
  std::uint64_t floats = 0, corners = 0, faces = 0, polylines = 0;
  bool colors = false;
  for (const Chunk& chunk : chunks) {
    floats += chunk.positions.size + chunk.texcoords.size + chunk.normals.size;
    if (chunk.color_count != 0) colors = true;
    corners += chunk.face_indices.size + chunk.line_indices.size + chunk.point_indices.size;
    faces += chunk.num_face_vertices.size;
    polylines += chunk.num_line_vertices.size;
  }
  if (colors) floats += 3 * plan.position_total;
  bool wide = false;
  for (const Chunk& chunk : chunks) wide = wide || !chunk.wide_faces.empty();
  // A shape with a face above 255 corners also has a wide count per face; counted for all.
  const std::uint64_t per_face = kSizeOf<Face> + kSizeOf<std::uint32_t> +
                                 (plan.material_runs.empty() ? 0 : kSizeOf<std::int32_t>) +
                                 (wide ? kSizeOf<std::uint32_t> : 0);
  return floats * kSizeOf<float> + corners * kSizeOf<VertexIndex> + faces * per_face +
         polylines * kSizeOf<Polyline>;
}

// A shape of the result and the boundaries it lies between.
struct ShapeLayout {
  std::size_t boundary;  // the shape runs from boundaries[boundary] to the next one
  Offsets counts;
  // Whether the shape's face, polyline or point arrays grow out of the first chunk's
  // buffers (GrowInto), which the shape begins with whole.
  bool faces_taken = false;
  bool lines_taken = false;
  bool points_taken = false;
};

// Whether a shape spans the whole of a chunk's buffers first to last (begin and end as
// Offsets indices).
bool SpansWhole(const Slice& slice, const Offsets& sizes, SpanBuffer first, SpanBuffer last) {
  for (std::size_t buffer = first; buffer <= last; ++buffer) {
    if (slice.begin[buffer] != 0 || slice.end[buffer] != sizes[buffer]) return false;
  }
  return sizes[first] != 0;
}

// Whether the member buffer of lead (chunks[0], or null when its buffers must stay) can
// grow into a result array: non-empty, its memory its own, and lent to no later chunk
// (ContinueBuffers), whose buffer would be left pointing where the pages were.
template <class T>
bool CanGrow(const std::vector<Chunk>& chunks, const Chunk* lead, ChunkBuffer<T> Chunk::*member) {
  if (lead == nullptr) return false;
  const ChunkBuffer<T>& buffer = lead->*member;
  if (buffer.empty() || buffer.borrowed()) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data.get());
  const std::uintptr_t end = begin + buffer.data.get_deleter().bytes;
  for (std::size_t c = 1; c < chunks.size(); ++c) {
    const auto at = reinterpret_cast<std::uintptr_t>((chunks[c].*member).data.get());
    if (at >= begin && at < end) return false;
  }
  return true;
}

// A new array of count elements, or none when the member buffer of lead grows to count
// instead (taken): the copy tasks then write into its room.
template <class T>
Array<T> GrownOrAllocated(bool taken, Chunk* lead, ChunkBuffer<T> Chunk::*member,
                          std::uint64_t count) {
  if (!taken) return AllocateOutputArray<T>(count);
  (lead->*member).GrowTo(count);
  return {};
}

// Once the copy tasks filled the room of a grown buffer: its first count elements as the
// result's array.
template <class T>
Array<T> TakeGrown(ChunkBuffer<T>& buffer, std::uint64_t count) {
  buffer.free = buffer.capacity() - count;
  buffer.size = count;
  return buffer.TakeArray();
}

// Where the tasks write an array: the grown buffer of lead, or the allocated array.
template <class T>
T* Destination(bool taken, Chunk* lead, ChunkBuffer<T> Chunk::*member, Array<T>& array) {
  return taken ? (lead->*member).data.get() : array.begin();
}

// Step 1e: whether the faces go straight into the arrays of the report's layer
// (ParseReport::take_faces); null when they go into the result's meshes.
DirectFaces* OfferFaces(const std::vector<Chunk>& chunks, const MergePlan& plan,
                        ParseReport* report) {
  if (report == nullptr || !report->take_faces) return nullptr;
  MergeTotals totals;
  std::uint64_t position_floats = 0;
  bool colors = false;
  for (const Chunk& chunk : chunks) {
    if (!chunk.wide_faces.empty()) return nullptr;
    position_floats += chunk.positions.size;
    totals.floats += chunk.texcoords.size + chunk.normals.size;
    colors = colors || chunk.color_count != 0;
    totals.corners += chunk.face_indices.size;
    totals.line_corners += chunk.line_indices.size;
    totals.polylines += chunk.num_line_vertices.size;
    totals.points += chunk.point_indices.size;
  }
  totals.floats += (colors ? 2 : 1) * position_floats;
  totals.faces = plan.face_total;
  report->direct_faces = DirectFaces{};
  if (!report->take_faces(totals, report->direct_faces)) return nullptr;
  return &report->direct_faces;
}

// Step 2: one shape per pair of consecutive boundaries that holds any element, with its
// arrays allocated at their exact sizes, or grown out of the buffers of lead (the first
// chunk, null when its buffers must stay) where the shape begins with them whole; with
// direct faces, its meshes stay empty. Moves the names out of the boundaries.
std::vector<ShapeLayout> LayOutShapes(const std::vector<Chunk>& chunks, MergePlan& plan,
                                      Chunk* lead, bool direct_faces, std::vector<Shape>& shapes) {
  std::vector<ShapeLayout> layouts;
  layouts.reserve(plan.boundaries.size());
  shapes.reserve(plan.boundaries.size());
  for (std::size_t k = 0; k + 1 < plan.boundaries.size(); ++k) {
    ShapeRecord& b = plan.boundaries[k];
    const ShapeRecord& e = plan.boundaries[k + 1];
    Offsets counts{};
    for (std::uint64_t c = b.chunk_index; c <= e.chunk_index; ++c) {
      const Slice slice = SliceOf(chunks, b, e, c);
      for (std::size_t buffer = 0; buffer < kSpanBuffers; ++buffer) {
        counts[buffer] += slice.Count(static_cast<SpanBuffer>(buffer));
      }
    }
    if (counts[kFaceIndices] == 0 && counts[kLineIndices] == 0 && counts[kPointIndices] == 0) {
      continue;
    }
    ShapeLayout& layout = layouts.emplace_back(ShapeLayout{k, counts});
    if (lead != nullptr && b.chunk_index == 0) {
      const Slice slice = SliceOf(chunks, b, e, 0);
      const Offsets sizes = SizesOf(*lead);
      layout.faces_taken = !direct_faces && SpansWhole(slice, sizes, kFaceIndices, kFaces) &&
                           CanGrow(chunks, lead, &Chunk::face_indices) &&
                           CanGrow(chunks, lead, &Chunk::num_face_vertices);
      layout.lines_taken = SpansWhole(slice, sizes, kLineIndices, kPolylines) &&
                           CanGrow(chunks, lead, &Chunk::line_indices) &&
                           CanGrow(chunks, lead, &Chunk::num_line_vertices);
      layout.points_taken = SpansWhole(slice, sizes, kPointIndices, kPointIndices) &&
                            CanGrow(chunks, lead, &Chunk::point_indices);
    }
    Shape& shape = shapes.emplace_back();
    shape.name = std::move(b.name);
    if (!direct_faces) {
      shape.mesh.indices = GrownOrAllocated(layout.faces_taken, lead, &Chunk::face_indices,
                                            counts[kFaceIndices]);
      shape.mesh.num_face_vertices = GrownOrAllocated(
          layout.faces_taken, lead, &Chunk::num_face_vertices, counts[kFaces]);
      shape.mesh.material_ids =
          AllocateOutputArray<std::int32_t>(plan.material_runs.empty() ? 0 : counts[kFaces]);
      shape.mesh.smoothing_group_ids = AllocateOutputArray<std::uint32_t>(counts[kFaces]);
    }
    shape.lines.indices = GrownOrAllocated(layout.lines_taken, lead, &Chunk::line_indices,
                                           counts[kLineIndices]);
    shape.lines.num_line_vertices = GrownOrAllocated(
        layout.lines_taken, lead, &Chunk::num_line_vertices, counts[kPolylines]);
    shape.points.indices = GrownOrAllocated(layout.points_taken, lead, &Chunk::point_indices,
                                            counts[kPointIndices]);
  }
  return layouts;
}

// After the copy tasks: the arrays of the shape that grew out of lead's buffers.
void TakeGrownShapeArrays(const ShapeLayout& layout, Chunk* lead, Shape& shape) {
  const Offsets& counts = layout.counts;
  if (layout.faces_taken) {
    shape.mesh.indices = TakeGrown(lead->face_indices, counts[kFaceIndices]);
    shape.mesh.num_face_vertices = TakeGrown(lead->num_face_vertices, counts[kFaces]);
  }
  if (layout.lines_taken) {
    shape.lines.indices = TakeGrown(lead->line_indices, counts[kLineIndices]);
    shape.lines.num_line_vertices = TakeGrown(lead->num_line_vertices, counts[kPolylines]);
  }
  if (layout.points_taken) {
    shape.points.indices = TakeGrown(lead->point_indices, counts[kPointIndices]);
  }
}

// Where one shape's faces go when they are direct: the arrays, the shape's first face and
// corner in them, the material runs (runs of -1 while materials are ignored), the range
// of face sizes to note and the chunks' corner sources (null when they stay).
struct DirectTarget {
  const DirectFaces* faces = nullptr;
  std::uint64_t face_base = 0;
  std::uint64_t corner_base = 0;
  const std::vector<MaterialRun>* material_runs = nullptr;
  FaceSizeRange* sizes = nullptr;
  CornerSource* sources = nullptr;
};

// Whether the elements of a chunk buffer lie in mapped memory (their own mapping, or that
// of the buffer they continue in), whose pages may go back while the buffer lives.
template <class T>
bool InMappedMemory(const ChunkBuffer<T>& buffer) {
  if (buffer.data == nullptr) return false;
  const std::uint64_t mapped =
      buffer.borrowed() ? buffer.reach * sizeof(T) : buffer.data.get_deleter().bytes;
  return mapped >= kMappedBufferBytes;
}

// The corner sources of direct faces, whose pages go back once written where they lie in
// mapped memory (malloc memory stays as it is).
std::unique_ptr<CornerSource[]> CornerSources(std::vector<Chunk>& chunks) {
  std::unique_ptr<CornerSource[]> sources(new CornerSource[chunks.size()]);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    Chunk& chunk = chunks[c];
    sources[c].total = chunk.face_indices.size;
    if (InMappedMemory(chunk.face_indices)) sources[c].indices = chunk.face_indices.data.get();
    if (InMappedMemory(chunk.face_index_flags)) sources[c].flags = chunk.face_index_flags.data.get();
  }
  return sources;
}

// Step 3a, direct faces: corners, offsets and ids of one shape's faces, chunk after chunk.
void AddDirectFaceTasks(const std::vector<Chunk>& chunks, const MergePlan& plan,
                        const ShapeLayout& layout, const DirectTarget& target,
                        std::vector<CopyTask>& tasks) {
  const ShapeRecord& b = plan.boundaries[layout.boundary];
  const ShapeRecord& e = plan.boundaries[layout.boundary + 1];
  const DirectFaces& out = *target.faces;
  std::uint64_t face_at = target.face_base, corner_at = target.corner_base;
  for (std::uint64_t c = b.chunk_index; c <= e.chunk_index; ++c) {
    const Chunk& chunk = chunks[c];
    const Slice slice = SliceOf(chunks, b, e, c);
    const std::uint64_t corners = slice.Count(kFaceIndices);
    const std::uint64_t faces = slice.Count(kFaces);
    if (corners != 0) {
      const ChunkBase& base = plan.bases[c];
      const std::uint64_t first = slice.begin[kFaceIndices];
      tasks.emplace_back(WriteCorners{
          out.position + corner_at, out.texcoord + corner_at, out.normal + corner_at,
          chunk.face_indices.data.get() + first, chunk.face_index_flags.data.get() + first,
          corners, base.position_base, base.texcoord_base, base.normal_base,
          plan.position_total, plan.texcoord_total, plan.normal_total,
          target.sources == nullptr ? nullptr : &target.sources[c]});
    }
    if (faces != 0) {
      tasks.emplace_back(WriteFaceOffsets{
          out.offsets == nullptr ? nullptr : out.offsets + face_at,
          chunk.num_face_vertices.data.get() + slice.begin[kFaces], faces, corner_at,
          target.sizes});
    }
    face_at += faces;
    corner_at += corners;
  }
  const std::uint64_t first_face = plan.bases[b.chunk_index].face_base + b.face_offset;
  const std::uint64_t faces = layout.counts[kFaces];
  tasks.emplace_back(WriteMaterialIds{out.material + target.face_base, target.material_runs,
                                      faces, first_face});
  if (out.smoothing != nullptr) {
    tasks.emplace_back(WriteSmoothingGroupIds{out.smoothing + target.face_base,
                                              &plan.smoothing_runs, faces, first_face});
  }
}

// Step 3a: the tasks that fill one shape's arrays from the chunks it spans. Where an
// array grew out of the first chunk's buffer (taken), that chunk's indices are resolved
// in place and its counts are there already; the other chunks' follow them. Direct faces
// go to their target instead (null when they are not direct).
void AddShapeTasks(const std::vector<Chunk>& chunks, const MergePlan& plan,
                   const ShapeLayout& layout, Chunk* lead, Shape& shape,
                   const DirectTarget* direct, std::vector<CopyTask>& tasks) {
  const ShapeRecord& b = plan.boundaries[layout.boundary];
  const ShapeRecord& e = plan.boundaries[layout.boundary + 1];
  const Offsets& counts = layout.counts;

  // A taken array is the first chunk's own buffer: its part is resolved where it is.
  auto add_indices = [&](std::uint64_t c, VertexIndex*& dst, const ChunkBuffer<VertexIndex>& src,
                         const ChunkBuffer<std::uint8_t>& flags, std::uint64_t begin,
                         std::uint64_t count, bool taken) {
    if (count == 0) return;
    const ChunkBase& base = plan.bases[c];
    // The first chunk's triples in place need no task when its index range shows that
    // all of them name elements: with bases of 0 they resolve to themselves.
    const IndexRange* const range = c == 0 ? CompleteIndexRange(chunks[0]) : nullptr;
    if (taken && range != nullptr &&
        CheckOf(plan, 0).Covers(*range, chunks[0].position_count, chunks[0].texcoord_count,
                                chunks[0].normal_count)) {
      dst += count;
      return;
    }
    const VertexIndex* from = taken && c == 0 ? dst : src.data.get() + begin;
    tasks.emplace_back(CopyIndices{dst, from, flags.data.get() + begin, count,
                                   base.position_base, base.texcoord_base, base.normal_base,
                                   plan.position_total, plan.texcoord_total,
                                   plan.normal_total});
    dst += count;
  };

  // The index tasks of one kind of element (faces, polylines or points) chunk after
  // chunk, each followed by what add_sizes adds for that chunk.
  auto add_elements = [&](VertexIndex* index_dst, const ChunkBuffer<VertexIndex> Chunk::*src,
                          const ChunkBuffer<std::uint8_t> Chunk::*flags, auto kind, bool taken,
                          auto&& add_sizes) {
    for (std::uint64_t c = b.chunk_index; c <= e.chunk_index; ++c) {
      const Chunk& chunk = chunks[c];
      const Slice slice = SliceOf(chunks, b, e, c);
      add_indices(c, index_dst, chunk.*src, chunk.*flags, slice.begin[kind], slice.Count(kind),
                  taken);
      add_sizes(c, chunk, slice);
    }
  };

  if (counts[kFaceIndices] != 0 && direct != nullptr) {
    AddDirectFaceTasks(chunks, plan, layout, *direct, tasks);
  } else if (counts[kFaceIndices] != 0) {
    const bool taken = layout.faces_taken;
    std::uint8_t* face_dst =
        Destination(taken, lead, &Chunk::num_face_vertices, shape.mesh.num_face_vertices);
    add_elements(Destination(taken, lead, &Chunk::face_indices, shape.mesh.indices),
                 &Chunk::face_indices, &Chunk::face_index_flags, kFaceIndices, taken,
                 [&](std::uint64_t c, const Chunk& chunk, const Slice& slice) {
      const std::uint64_t faces = slice.Count(kFaces);
      if (faces != 0 && !(taken && c == 0)) {
        tasks.emplace_back(
            CopyBytes{face_dst, chunk.num_face_vertices.data.get() + slice.begin[kFaces], faces});
      }
      face_dst += faces;
    });
    const std::uint64_t first_face = plan.bases[b.chunk_index].face_base + b.face_offset;
    if (!plan.material_runs.empty()) {
      tasks.emplace_back(FillMaterialIds{shape.mesh.material_ids.begin(), &plan.material_runs,
                                         counts[kFaces], first_face});
    }
    tasks.emplace_back(FillSmoothingGroupIds{shape.mesh.smoothing_group_ids.begin(),
                                             &plan.smoothing_runs, counts[kFaces], first_face});
  }

  if (counts[kLineIndices] != 0) {
    const bool taken = layout.lines_taken;
    std::int32_t* polyline_dst =
        Destination(taken, lead, &Chunk::num_line_vertices, shape.lines.num_line_vertices);
    add_elements(Destination(taken, lead, &Chunk::line_indices, shape.lines.indices),
                 &Chunk::line_indices, &Chunk::line_index_flags, kLineIndices, taken,
                 [&](std::uint64_t c, const Chunk& chunk, const Slice& slice) {
      const std::uint64_t polylines = slice.Count(kPolylines);
      if (polylines != 0 && !(taken && c == 0)) {
        tasks.emplace_back(CopyInts{
            polyline_dst, chunk.num_line_vertices.data.get() + slice.begin[kPolylines],
            polylines});
      }
      polyline_dst += polylines;
    });
  }

  if (counts[kPointIndices] != 0) {
    add_elements(
        Destination(layout.points_taken, lead, &Chunk::point_indices, shape.points.indices),
        &Chunk::point_indices, &Chunk::point_index_flags, kPointIndices, layout.points_taken,
        [](std::uint64_t, const Chunk&, const Slice&) {});
  }
}

// The attribute arrays that grew out of the first chunk's buffers, by their totals
// (0: allocated).
struct GrownAttributes {
  std::uint64_t positions = 0;
  std::uint64_t texcoords = 0;
  std::uint64_t normals = 0;
  std::uint64_t colors = 0;
};

// Step 3b: the attribute arrays and the tasks that fill them, chunk after chunk; chunks
// without colours are white. An array grows out of the buffer of lead (the first chunk,
// or null) where it can (CanGrow), and that chunk's part is then in place. False when the
// colour invariant the tasks rely on to stay in bounds does not hold.
bool AddAttributeTasks(const std::vector<Chunk>& chunks, Chunk* lead, bool discard_sources,
                       Attributes& attributes, GrownAttributes& grown,
                       std::vector<CopyTask>& tasks) {
  std::uint64_t position_floats = 0;
  std::uint64_t texcoord_floats = 0;
  std::uint64_t normal_floats = 0;
  bool colors_present = false;
  for (const Chunk& chunk : chunks) {
    position_floats += chunk.positions.size;
    texcoord_floats += chunk.texcoords.size;
    normal_floats += chunk.normals.size;
    if (chunk.color_count != 0) colors_present = true;
    if (!chunk.colors.empty() && chunk.colors.size != chunk.positions.size) return false;
  }
  if (position_floats == 0) colors_present = false;

  // Where the tasks write the attribute of member, after the first chunk's part when that
  // grows into it.
  auto destination = [&](ChunkBuffer<float> Chunk::*member, std::uint64_t total, Array<float>& array,
                         std::uint64_t& grown_total) -> float* {
    if (total != 0 && CanGrow(chunks, lead, member)) {
      ChunkBuffer<float>& buffer = lead->*member;
      buffer.GrowTo(total);
      grown_total = total;
      return buffer.data.get() + buffer.size;
    }
    array = AllocateOutputArray<float>(total);
    return array.begin();
  };
  float* position_dst =
      destination(&Chunk::positions, position_floats, attributes.positions, grown.positions);
  float* texcoord_dst =
      destination(&Chunk::texcoords, texcoord_floats, attributes.texcoords, grown.texcoords);
  float* normal_dst =
      destination(&Chunk::normals, normal_floats, attributes.normals, grown.normals);
  float* color_dst = destination(&Chunk::colors, colors_present ? position_floats : 0,
                                 attributes.colors, grown.colors);
  auto add_floats = [&tasks, discard_sources](float*& dst, const ChunkBuffer<float>& src) {
    if (src.empty()) return;
    const bool discard = discard_sources && InMappedMemory(src);
    tasks.emplace_back(CopyFloats{dst, src.data.get(), src.size, discard});
    dst += src.size;
  };
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const Chunk& chunk = chunks[c];
    const bool first = c == 0;
    if (!(first && grown.positions != 0)) add_floats(position_dst, chunk.positions);
    if (!(first && grown.texcoords != 0)) add_floats(texcoord_dst, chunk.texcoords);
    if (!(first && grown.normals != 0)) add_floats(normal_dst, chunk.normals);
    if (!colors_present || (first && grown.colors != 0)) continue;
    if (!chunk.colors.empty()) {
      add_floats(color_dst, chunk.colors);
    } else if (!chunk.positions.empty()) {
      tasks.emplace_back(FillFloats{color_dst, 1.0f, chunk.positions.size});
      color_dst += chunk.positions.size;
    }
  }
  return true;
}

// After the copy tasks: the attribute arrays that grew out of lead's buffers.
void TakeGrownAttributes(const GrownAttributes& grown, Chunk* lead, Attributes& attributes) {
  if (grown.positions != 0) attributes.positions = TakeGrown(lead->positions, grown.positions);
  if (grown.texcoords != 0) attributes.texcoords = TakeGrown(lead->texcoords, grown.texcoords);
  if (grown.normals != 0) attributes.normals = TakeGrown(lead->normals, grown.normals);
  if (grown.colors != 0) attributes.colors = TakeGrown(lead->colors, grown.colors);
}

// At most five tasks per chunk of a shape plus two fills, and four per chunk for the
// attributes.
std::uint64_t TaskBound(const std::vector<Chunk>& chunks, const MergePlan& plan) {
  std::uint64_t bound = 4 * chunks.size();
  const std::vector<ShapeRecord>& boundaries = plan.boundaries;
  for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
    bound += 5 * (boundaries[k + 1].chunk_index - boundaries[k].chunk_index + 1) + 2;
  }
  return bound;
}

// Step 4: runs the tasks (serially for 0 or 1 threads) and returns the first failure's
// ErrorCode value, or 0.
std::int32_t RunCopyTasks(const std::vector<CopyTask>& tasks, std::uint64_t thread_count) {
  auto progress = std::make_shared<CopyProgress>();
  progress->thread_count = thread_count;
  if (thread_count <= 1) {
    RunTasksSerially(tasks, *progress);
  } else {
    RunTasksInParallel(tasks, progress);
  }
  return progress->FirstError();
}

// Full grammar: a shape with a face above 255 corners gets the count of each of its faces
// in num_face_vertices_wide. Runs after the copy tasks, which filled num_face_vertices
// (where taken, still lead's buffer), and before the grown buffers are taken: the slices
// of the first chunk are measured by its buffers.
void AddWideFaceCounts(const std::vector<Chunk>& chunks, const MergePlan& plan,
                       const std::vector<ShapeLayout>& layouts, Chunk* lead,
                       std::vector<Shape>& shapes) {
  if (std::all_of(chunks.begin(), chunks.end(),
                  [](const Chunk& chunk) { return chunk.wide_faces.empty(); })) {
    return;
  }
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const ShapeRecord& b = plan.boundaries[layouts[i].boundary];
    const ShapeRecord& e = plan.boundaries[layouts[i].boundary + 1];
    Mesh& mesh = shapes[i].mesh;
    std::uint64_t shape_face = 0;
    for (std::uint64_t c = b.chunk_index; c <= e.chunk_index; ++c) {
      const Slice slice = SliceOf(chunks, b, e, c);
      const std::vector<WideFace>& wide = chunks[c].wide_faces;
      auto it = std::lower_bound(wide.begin(), wide.end(), slice.begin[kFaces],
                                 [](const WideFace& face, std::uint64_t offset) {
                                   return face.face_offset < offset;
                                 });
      for (; it != wide.end() && it->face_offset < slice.end[kFaces]; ++it) {
        if (mesh.num_face_vertices_wide.size == 0) {
          const std::uint64_t faces = layouts[i].counts[kFaces];
          const std::uint8_t* counts = Destination(layouts[i].faces_taken, lead,
                                                   &Chunk::num_face_vertices, mesh.num_face_vertices);
          mesh.num_face_vertices_wide = AllocateOutputArray<std::uint32_t>(faces);
          std::copy(counts, counts + faces, mesh.num_face_vertices_wide.begin());
        }
        mesh.num_face_vertices_wide[shape_face + it->face_offset - slice.begin[kFaces]] =
            static_cast<std::uint32_t>(it->corners);
      }
      shape_face += slice.Count(kFaces);
    }
  }
}

// The notices of all chunks: one per keyword and code, in order of first occurrence, line
// numbers made absolute by the text lines of the chunks before. Past kMaxNoticeKinds kinds
// (in all, or already in one chunk), one per code: the same on every range plan.
std::vector<ParseNotice> MergeNotices(const std::vector<Chunk>& chunks) {
  std::vector<ParseNotice> notices;
  std::unordered_map<std::string, std::size_t> kinds;
  auto merge = [&](std::vector<NoticeRecord> Chunk::*list) {
    notices.clear();
    kinds.clear();
    std::uint64_t lines_before = 0;
    for (const Chunk& chunk : chunks) {
      for (const NoticeRecord& record : chunk.*list) {
        std::string key = record.keyword;
        key.push_back(static_cast<char>(static_cast<int>(record.code)));
        const auto [found, added] = kinds.emplace(std::move(key), notices.size());
        if (!added) {
          notices[found->second].count += record.count;
          continue;
        }
        if (notices.size() == kMaxNoticeKinds) return false;
        notices.push_back(ParseNotice{make_error_code(record.code), record.keyword,
                                      record.line, record.line_num + lines_before,
                                      record.count});
      }
      lines_before += chunk.text_lines;
    }
    return true;
  };
  const bool overflowed = std::any_of(chunks.begin(), chunks.end(),
                                      [](const Chunk& chunk) { return chunk.notices_overflowed; });
  if (overflowed || !merge(&Chunk::notices)) merge(&Chunk::notice_summary);
  return notices;
}

// lead: chunks[0] when its buffers may grow into the result's arrays, else null.
// mutable_chunks: the same list when it may be changed (salvage), else null.
ParseResult Merge(const std::vector<Chunk>& chunks, Chunk* lead,
                  std::vector<Chunk>* mutable_chunks,
                  const std::shared_ptr<SharedContext>& context) {
  SharedContext& shared = *context;
  if (chunks.empty()) return ErrorResult(make_error_code(ErrorCode::InternalError));
  TimelinePhase planning("merge plan");

  MergePlan plan;
  if (!PlanTotals(chunks, plan)) return ErrorResult(make_error_code(ErrorCode::IndexOutOfBounds));
  if (shared.skip_bad_statements && shared.grammar == Grammar::Full &&
      mutable_chunks != nullptr) {
    SalvageIndices(*mutable_chunks, plan, shared.report);
  }
  PlanBoundaries(chunks, plan);
  PlanSmoothingRuns(chunks, plan);
  if (std::optional<ParseResult> failure = PlanMaterials(chunks, shared, plan)) {
    return std::move(*failure);
  }
  if (shared.max_output_bytes != 0 && OutputBytes(chunks, plan) > shared.max_output_bytes) {
    return ErrorResult(make_error_code(ErrorCode::OutputTooLarge));
  }

  DirectFaces* const direct = OfferFaces(chunks, plan, shared.report);
  std::vector<Shape> shapes;
  const std::vector<ShapeLayout> layouts =
      LayOutShapes(chunks, plan, lead, direct != nullptr, shapes);

  // Direct faces: each shape's first face and corner, and the ids of ignored materials.
  FaceSizeRange face_sizes;
  std::vector<MaterialRun> no_materials;
  std::vector<DirectTarget> targets;
  std::unique_ptr<CornerSource[]> sources;
  if (direct != nullptr) {
    no_materials = {{-1, 0}, {-1, plan.face_total}};
    if (direct->discard_sources && mutable_chunks != nullptr) sources = CornerSources(*mutable_chunks);
    targets.reserve(layouts.size());
    direct->face_bases.reserve(layouts.size() + 1);
    direct->corner_bases.reserve(layouts.size() + 1);
    std::uint64_t face_base = 0, corner_base = 0;
    for (const ShapeLayout& layout : layouts) {
      direct->face_bases.push_back(face_base);
      direct->corner_bases.push_back(corner_base);
      targets.push_back({direct, face_base, corner_base,
                         plan.material_runs.empty() ? &no_materials : &plan.material_runs,
                         &face_sizes, sources.get()});
      face_base += layout.counts[kFaces];
      corner_base += layout.counts[kFaceIndices];
    }
    direct->face_bases.push_back(face_base);
    direct->corner_bases.push_back(corner_base);
  }

  std::vector<CopyTask> tasks;
  tasks.reserve(TaskBound(chunks, plan));
  Attributes attributes;
  GrownAttributes grown;
  // When the chunks' sources go back as they are copied, the attributes come first: their
  // sources then shrink before the scene's faces grow.
  const bool discard_sources = sources != nullptr;
  if (discard_sources && !AddAttributeTasks(chunks, lead, true, attributes, grown, tasks)) {
    return ErrorResult(make_error_code(ErrorCode::InternalError));
  }
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    AddShapeTasks(chunks, plan, layouts[i], lead, shapes[i],
                  direct != nullptr ? &targets[i] : nullptr, tasks);
  }
  if (!discard_sources && !AddAttributeTasks(chunks, lead, false, attributes, grown, tasks)) {
    return ErrorResult(make_error_code(ErrorCode::InternalError));
  }

  // The tasks read the run lists and write the arrays above, all alive until here.
  planning.End();
  if (const std::int32_t failure = RunCopyTasks(tasks, shared.thread_count)) {
    const auto code = static_cast<ErrorCode>(failure);
    if (code == ErrorCode::IndexOutOfBounds && shared.report != nullptr) {
      LocateIndexFailure(chunks, plan, sources.get(), *shared.report);
    }
    return ErrorResult(make_error_code(code));
  }
  if (direct != nullptr) {
    direct->written = true;
    if (plan.face_total != 0) {
      direct->min_size = face_sizes.low.load(std::memory_order_relaxed);
      direct->max_size = face_sizes.high.load(std::memory_order_relaxed);
    }
  } else {
    AddWideFaceCounts(chunks, plan, layouts, lead, shapes);
  }
  if (lead != nullptr) {
    for (std::size_t i = 0; i < layouts.size(); ++i) {
      TakeGrownShapeArrays(layouts[i], lead, shapes[i]);
    }
    TakeGrownAttributes(grown, lead, attributes);
  }

  ParseResult result;
  result.notices = MergeNotices(chunks);
  result.attributes = std::move(attributes);
  result.shapes = std::move(shapes);
  result.materials = std::move(plan.table.materials);
  return result;
}

}  // namespace

ParseResult MergeChunks(const std::vector<Chunk>& chunks,
                        const std::shared_ptr<SharedContext>& context) {
  return Merge(chunks, nullptr, nullptr, context);
}

ParseResult MergeChunksTakingBuffers(std::vector<Chunk>& chunks,
                                     const std::shared_ptr<SharedContext>& context) {
  const bool grow = chunks.size() == 1 || (!chunks.empty() && chunks[0].keeps_room);
  return Merge(chunks, grow ? &chunks[0] : nullptr, &chunks, context);
}

}  // namespace korvex::detail
