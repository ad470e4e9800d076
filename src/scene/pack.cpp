// MakeScene: packs the shapes of a parse result into the scene's concatenated arrays.
// Work is cut into parts of the global element range (faces, polylines, points); a part
// that crosses shapes is cut again into pieces, one per shape. A first pass sums the
// corners of every piece, which gives each piece its place in the output; the second
// pass writes the corners and rows of every face (giving back the source corners' pages
// as it goes), then lines and points. Every output array is allocated once at its final
// size, in the first step (PreparePacking, which reads only the shapes), and written once;
// an array the caller leaves out (PackedArrays) is neither allocated nor written. With
// direct faces the merge wrote the face arrays (PrepareDirectFaces allocated them), and
// only lines and points are packed here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "korvex/error.h"
#include "korvex/scene.h"
#include "base/buffer_memory.h"
#include "base/output_array.h"
#include "scene/pack.h"
#include "scene/triangulate.h"
#include "base/threads.h"
#include "base/timeline.h"

namespace korvex {
namespace {

using detail::PartPlan;
using detail::Tiling;
using detail::Triangulate;

// A part's share of one shape: elements [begin, end) of that shape's own arrays.
struct Piece {
  std::uint64_t shape = 0;
  std::uint64_t begin = 0, end = 0;
  // From the first pass: corners of the piece's faces or polylines and their fewest and
  // most corners; then the shape-local index of the piece's first corner.
  std::uint64_t corners = 0;
  std::uint64_t min_size = 0, max_size = 0;
  std::uint64_t corner_begin = 0;
  // Triangulation: polygons that could not be tiled and got the fan.
  std::uint64_t fan_fallbacks = 0;
};

struct Pieces {
  std::vector<Piece> list;
  std::vector<std::uint64_t> first;  // pieces of part p: list[first[p] .. first[p + 1])
};

// bases[s] is the global index of shape s's first element, bases.back() the total.
Pieces CutIntoPieces(const std::vector<std::uint64_t>& bases, const PartPlan& plan) {
  Pieces pieces;
  pieces.first.reserve(plan.parts + 1);
  std::uint64_t shape = 0;
  const std::uint64_t shapes = bases.size() - 1;
  for (std::uint64_t p = 0; p < plan.parts; ++p) {
    pieces.first.push_back(pieces.list.size());
    std::uint64_t begin = plan.Begin(p);
    const std::uint64_t end = plan.Begin(p + 1);
    while (begin < end && shape < shapes) {
      const std::uint64_t shape_end = bases[shape + 1];
      if (shape_end <= begin) {
        ++shape;
        continue;
      }
      const std::uint64_t stop = std::min(end, shape_end);
      Piece piece;
      piece.shape = shape;
      piece.begin = begin - bases[shape];
      piece.end = stop - bases[shape];
      pieces.list.push_back(piece);
      begin = stop;
    }
  }
  pieces.first.push_back(pieces.list.size());
  return pieces;
}

// Corner counts of a mesh's faces: its bytes, or its wide counts where a face has more
// than 255 corners (the full grammar).
struct FaceSizes {
  explicit FaceSizes(const Mesh& mesh) noexcept
      : narrow(mesh.num_face_vertices.begin()),
        wide(mesh.num_face_vertices_wide.empty() ? nullptr : mesh.num_face_vertices_wide.begin()) {}
  std::uint32_t operator[](std::uint64_t face) const noexcept {
    return wide != nullptr ? wide[face] : narrow[face];
  }
  const std::uint8_t* narrow;
  const std::uint32_t* wide;
};

template <class Sizes>
void SumSizes(const Sizes& sizes, Piece& piece) noexcept {
  std::uint64_t corners = 0;
  std::uint64_t low = ~std::uint64_t{0}, high = 0;
  for (std::uint64_t k = piece.begin; k < piece.end; ++k) {
    // Negative sizes never come from the parser; as huge values they fail the checks.
    const auto size = static_cast<std::uint64_t>(sizes[k]);
    corners += size;
    low = std::min(low, size);
    high = std::max(high, size);
  }
  piece.corners = corners;
  piece.min_size = low;
  piece.max_size = high;
}

// After the first pass: gives every piece its first shape-local corner and checks that
// each shape's sizes add up to its index count and none is below min_size.
bool PlaceCorners(Pieces& pieces, const std::vector<std::uint64_t>& index_counts,
                  std::uint64_t min_size, std::uint64_t max_size) {
  std::vector<std::uint64_t> used(index_counts.size(), 0);
  for (Piece& piece : pieces.list) {
    if (piece.min_size < min_size || piece.max_size > max_size) return false;
    piece.corner_begin = used[piece.shape];
    used[piece.shape] += piece.corners;
  }
  for (std::size_t s = 0; s < used.size(); ++s) {
    // A shape without elements has no pieces; its index count must then be 0 as well.
    if (used[s] != index_counts[s]) return false;
  }
  return true;
}

// Null for an array that is not written (offsets, smoothing groups).
struct FaceOutput {
  std::int64_t* offsets;
  std::int64_t* position;
  std::int64_t* texcoord;
  std::int64_t* normal;
  std::int64_t* material;
  std::int64_t* smoothing;
  std::int64_t* triangle_face;  // triangulation only
};

// Index arrays of a few pages up to the size from which output arrays are mapped anyway
// take a whole mapping of that size from the buffer cache (only the pages written become
// resident). From malloc they would be faulted in afresh by every load of a small file,
// as freeing the last scene trims the heap: a quarter of an 85 KB load.
constexpr std::size_t kCachedArrayBytes = std::size_t{16} << 10;

Array<std::int64_t> AllocateIndexArray(std::uint64_t count) {
  const std::uint64_t bytes = count * sizeof(std::int64_t);
  if (bytes < kCachedArrayBytes || bytes >= detail::kMappedOnceBytes) {
    return detail::AllocateOutputArray<std::int64_t>(count);
  }
  Array<std::int64_t> array;
  array.data = std::unique_ptr<std::int64_t[], ArrayRelease<std::int64_t>>(
      static_cast<std::int64_t*>(detail::AllocateOnceMemory(detail::kMappedOnceBytes)),
      ArrayRelease<std::int64_t>{&detail::ReleaseOnceMemory, detail::kMappedOnceBytes});
  array.size = count;
  return array;
}

// The corners [first, first + count) of a large source array are read for the last time:
// their pages go back to the system now, so that fresh output grows while the sources
// shrink, rather than on top of them. (Output in reused memory does not grow: the sources
// then keep their pages for the next parse to reuse.)
void DiscardRead(const Array<VertexIndex>& source, std::uint64_t first, std::uint64_t count) noexcept {
  if (source.size * sizeof(VertexIndex) < detail::kMappedBufferBytes || count == 0) return;
  detail::DiscardPages(const_cast<VertexIndex*>(source.begin()) + first, count * sizeof(VertexIndex));
}

// Faces and polylines below which their sizes are summed on the calling thread.
constexpr std::uint64_t kSerialSumElements = std::uint64_t{1} << 20;

struct ShapeBases {
  std::vector<std::uint64_t> faces, corners, polylines, line_corners, points;  // S + 1 each
};

// Corners of the piece's faces, widened, at their place in the output.
void WriteFaceCorners(const Shape& shape, const Piece& piece, std::uint64_t corner_base,
                      const FaceOutput& out) noexcept {
  const VertexIndex* in = shape.mesh.indices.begin() + piece.corner_begin;
  const std::uint64_t first = corner_base + piece.corner_begin;
  for (std::uint64_t k = 0; k < piece.corners; ++k) {
    out.position[first + k] = in[k].position_index;
    out.texcoord[first + k] = in[k].texcoord_index;
    out.normal[first + k] = in[k].normal_index;
  }
}

// Calls row(f, size, material, smoothing group) for each of the piece's faces, in order.
template <class Row>
void ForEachFaceRow(const Shape& shape, const Piece& piece, Row&& row) noexcept {
  const Mesh& mesh = shape.mesh;
  const FaceSizes sizes(mesh);
  const std::int32_t* materials = mesh.material_ids.begin();
  const std::uint32_t* groups = mesh.smoothing_group_ids.begin();
  for (std::uint64_t f = piece.begin; f < piece.end; ++f) {
    row(f, sizes[f], std::int64_t{materials ? materials[f] : -1}, std::int64_t{groups[f]});
  }
}

// Offset, material and smoothing group of each of the piece's faces.
void WriteFaceRows(const Shape& shape, const Piece& piece, std::uint64_t face_base,
                   std::uint64_t corner_base, const FaceOutput& out) noexcept {
  if (out.offsets == nullptr && out.smoothing == nullptr) {
    // Material ids alone: neither the sizes nor the groups need to be read.
    const std::int32_t* materials = shape.mesh.material_ids.begin();
    std::int64_t* to = out.material + face_base;
    for (std::uint64_t f = piece.begin; f < piece.end; ++f) to[f] = materials ? materials[f] : -1;
    return;
  }
  auto corner = static_cast<std::int64_t>(corner_base + piece.corner_begin);
  ForEachFaceRow(shape, piece, [&](std::uint64_t f, std::uint32_t size, std::int64_t material,
                                   std::int64_t group) {
    if (out.offsets != nullptr) out.offsets[face_base + f] = corner;
    corner += size;
    out.material[face_base + f] = material;
    if (out.smoothing != nullptr) out.smoothing[face_base + f] = group;
  });
}

// Every polygon of n corners gives n - 2 triangles: those before the piece number
// (corners before it) - 2 * (faces before it).
std::uint64_t FirstTriangle(const Piece& piece, std::uint64_t face_base,
                            std::uint64_t corner_base) noexcept {
  return corner_base + piece.corner_begin - 2 * (face_base + piece.begin);
}

// Polygon f with corners c0 .. c(n-1) becomes n - 2 triangles: the fan (c0, ci, ci+1),
// i = 1 .. n-2, when it tiles the polygon (always for a convex one), else those of
// Triangulate. A polygon without a tiling gets the fan and is counted in the piece, as is
// one too large for the scratch memory that could be had.
void WriteTriangleCorners(const Shape& shape, Piece& piece, std::uint64_t face_base,
                          std::uint64_t corner_base, const Array<float>& positions,
                          const FaceOutput& out) noexcept {
  const FaceSizes sizes(shape.mesh);
  const VertexIndex* corner = shape.mesh.indices.begin() + piece.corner_begin;
  std::uint64_t k = 3 * FirstTriangle(piece, face_base, corner_base);
  auto put = [&out](std::uint64_t at, const VertexIndex& from) {
    out.position[at] = from.position_index;
    out.texcoord[at] = from.texcoord_index;
    out.normal[at] = from.normal_index;
  };
  detail::TriangulationScratch scratch;
  std::uint64_t room = 0;
  try {
    scratch.Reserve(static_cast<std::uint32_t>(piece.max_size));
    room = piece.max_size;
  } catch (...) {
    // No memory: polygons above a triangle keep the fan.
  }
  for (std::uint64_t f = piece.begin; f < piece.end; ++f) {
    const std::uint32_t size = sizes[f];
    Tiling tiling = Tiling::Fan;
    if (size > 3) {
      tiling = size <= room ? Triangulate(positions.begin(), positions.size / 3, corner, size,
                                          scratch)
                            : Tiling::Fallback;
    }
    if (tiling == Tiling::Clipped) {
      const std::uint32_t* clipped = scratch.triangles.data();
      for (std::uint64_t c = 0; c < 3 * std::uint64_t{size - 2}; ++c, ++k) put(k, corner[clipped[c]]);
    } else {
      if (tiling == Tiling::Fallback) ++piece.fan_fallbacks;
      for (std::uint32_t i = 1; i + 1 < size; ++i, k += 3) {
        put(k, corner[0]);
        put(k + 1, corner[i]);
        put(k + 2, corner[i + 1]);
      }
    }
    corner += size;
  }
}

// Offset, material, smoothing group and source polygon of each triangle of the piece.
void WriteFanRows(const Shape& shape, const Piece& piece, std::uint64_t face_base,
                  std::uint64_t corner_base, const FaceOutput& out) noexcept {
  std::uint64_t triangle = FirstTriangle(piece, face_base, corner_base);
  ForEachFaceRow(shape, piece, [&](std::uint64_t f, std::uint32_t size, std::int64_t material,
                                   std::int64_t group) {
    const auto source = static_cast<std::int64_t>(face_base + f);
    for (std::uint32_t i = 1; i + 1 < size; ++i, ++triangle) {
      if (out.offsets != nullptr) out.offsets[triangle] = static_cast<std::int64_t>(3 * triangle);
      out.material[triangle] = material;
      if (out.smoothing != nullptr) out.smoothing[triangle] = group;
      out.triangle_face[triangle] = source;
    }
  });
}

// Offsets and corners are null when only the segments are written.
struct LineOutput {
  std::int64_t* offsets;
  std::int64_t* position;
  std::int64_t* texcoord;
  std::int64_t* segments;
};

void WriteLines(const Shape& shape, const Piece& piece, std::uint64_t polyline_base,
                std::uint64_t corner_base, const LineOutput& out) noexcept {
  const Lines& lines = shape.lines;
  const std::int32_t* sizes = lines.num_line_vertices.begin();
  const VertexIndex* in = lines.indices.begin() + piece.corner_begin;
  const std::uint64_t first = corner_base + piece.corner_begin;
  std::uint64_t corner = first;
  // A polyline of n corners has n - 1 segments: those before polyline j number
  // (corners before it) - j.
  std::uint64_t segment = first - (polyline_base + piece.begin);
  const VertexIndex* at = in;
  for (std::uint64_t j = piece.begin; j < piece.end; ++j) {
    if (out.offsets != nullptr) out.offsets[polyline_base + j] = static_cast<std::int64_t>(corner);
    const auto size = static_cast<std::uint64_t>(sizes[j]);
    for (std::uint64_t i = 1; i < size; ++i, ++segment) {
      out.segments[2 * segment] = at[i - 1].position_index;
      out.segments[2 * segment + 1] = at[i].position_index;
    }
    at += size;
    corner += size;
  }
  if (out.position == nullptr) return;
  for (std::uint64_t k = 0; k < piece.corners; ++k) {
    out.position[first + k] = in[k].position_index;
    out.texcoord[first + k] = in[k].texcoord_index;
  }
}

// One notice (without a line: the packing does not see the text) for all polygons that
// got the fan for want of a tiling.
void NoteFanFallbacks(const Pieces& pieces, Scene& scene) {
  ParseNotice notice;
  for (const Piece& piece : pieces.list) notice.count += piece.fan_fallbacks;
  if (notice.count == 0) return;
  notice.code = make_error_code(ErrorCode::TriangulationFailed);
  notice.keyword = "f";
  scene.notices.push_back(std::move(notice));
}

Scene Broken() {
  Scene scene;
  scene.error.code = make_error_code(ErrorCode::InternalError);
  return scene;
}

}  // namespace

Scene MakeScene(ParseResult&& result, const SceneOptions& options) {
  return detail::PackScene(std::move(result), options.triangulate,
                           detail::ResolveThreads(options.max_threads));
}

namespace detail {

// What the first step learns from the shapes, and the scene with its arrays allocated.
struct PackState {
  bool broken = false;
  bool triangulate = false;
  PackedArrays arrays;
  std::uint64_t shape_count = 0;
  ShapeBases bases;
  PartPlan face_plan, line_plan, point_plan;
  Pieces face_pieces, line_pieces, point_pieces;
  std::uint64_t rows = 0, corners = 0;
  // The arrays took little memory that earlier results released: they are filled with
  // fresh pages, and the pages of the sources go back as they are read.
  bool fresh = false;
  // Bytes of kept memory the arrays took, of those allocated so far.
  std::uint64_t reused = 0;
  // Direct faces (PrepareDirectFaces): the merge writes the corner and face arrays, which
  // the scene holds already; waiting until the result completes the preparation. Then
  // each shape's first face (and the total), as the merge laid them out.
  bool direct = false;
  bool awaits_result = false;
  std::vector<std::uint64_t> direct_face_bases;
  PartPlan direct_plan;  // triangulated direct faces: parts of the triangles' source ids
  Scene scene;
};

namespace {

// Kept memory that this thread's allocations since `before` (KeptBytesTakenOnThisThread
// then) took.
std::uint64_t Reused(std::uint64_t before) noexcept {
  return KeptBytesTakenOnThisThread() - before;
}

}  // namespace

void PackStateRelease::operator()(PackState* state) const noexcept { delete state; }

bool PreparedFresh(const PreparedPacking& prepared) noexcept {
  return prepared != nullptr && prepared->fresh;
}

std::uint64_t PreparedBytes(const PreparedPacking& prepared) noexcept {
  if (prepared == nullptr) return 0;
  const Scene& scene = prepared->scene;
  std::uint64_t elements = 0;
  for (const auto member : {&Scene::corner_position_idx, &Scene::corner_texcoord_idx,
                            &Scene::corner_normal_idx, &Scene::line_offsets,
                            &Scene::line_position_idx, &Scene::line_texcoord_idx,
                            &Scene::segments, &Scene::points, &Scene::face_offsets,
                            &Scene::material_ids, &Scene::smoothing_groups,
                            &Scene::triangle_face}) {
    elements += (scene.*member).size;
  }
  return elements * sizeof(std::int64_t);
}

bool AwaitsResult(const PreparedPacking& prepared) noexcept {
  return prepared != nullptr && prepared->awaits_result;
}

PreparedPacking PrepareDirectFaces(const MergeTotals& totals, bool triangulate,
                                   const PackedArrays& arrays, DirectFaces& faces) {
  const TimelinePhase phase("prepare faces");
  if (triangulate && totals.corners != 3 * totals.faces) return nullptr;
  PreparedPacking prepared(new PackState());
  PackState& state = *prepared;
  state.triangulate = triangulate;
  state.arrays = arrays;
  state.direct = true;
  state.awaits_result = true;
  Scene& scene = state.scene;
  const std::uint64_t kept = KeptBytesTakenOnThisThread();
  scene.corner_position_idx = AllocateIndexArray(totals.corners);
  scene.corner_texcoord_idx = AllocateIndexArray(totals.corners);
  scene.corner_normal_idx = AllocateIndexArray(totals.corners);
  if (arrays.face_offsets) scene.face_offsets = AllocateIndexArray(totals.faces + 1);
  scene.material_ids = AllocateIndexArray(totals.faces);
  if (arrays.smoothing_groups) scene.smoothing_groups = AllocateIndexArray(totals.faces);
  if (triangulate) scene.triangle_face = AllocateIndexArray(totals.faces);
  state.reused = Reused(kept);
  // Fresh pages for the faces: the chunks' corners go back as the merge writes them.
  faces.discard_sources = state.reused < PreparedBytes(prepared) / 2;
  faces.position = scene.corner_position_idx.begin();
  faces.texcoord = scene.corner_texcoord_idx.begin();
  faces.normal = scene.corner_normal_idx.begin();
  faces.offsets = scene.face_offsets.begin();
  faces.material = scene.material_ids.begin();
  faces.smoothing = scene.smoothing_groups.begin();
  return prepared;
}

PreparedPacking PreparePacking(const ParseResult& result, bool triangulate, std::uint64_t threads,
                               std::uint64_t min_part, const PackedArrays& arrays) {
  PreparedPacking prepared(new PackState());
  prepared->triangulate = triangulate;
  prepared->arrays = arrays;
  return CompletePacking(result, std::move(prepared), nullptr, threads, min_part);
}

PreparedPacking CompletePacking(const ParseResult& result, PreparedPacking&& started,
                                const DirectFaces* written, std::uint64_t threads,
                                std::uint64_t min_part) {
  const TimelinePhase phase("prepare packing");
  PreparedPacking prepared = std::move(started);
  PackState& state = *prepared;
  const bool triangulate = state.triangulate;
  const PackedArrays& arrays = state.arrays;
  state.awaits_result = false;
  if (result.error.code) return prepared;  // PackScene keeps the error
  // Direct faces are those the merge wrote, for a result whose meshes it left empty.
  if (state.direct != (written != nullptr && written->written) ||
      (state.direct && written->face_bases.size() != result.shapes.size() + 1)) {
    state.broken = true;
    return prepared;
  }
  const std::vector<Shape>& shapes = result.shapes;
  const std::uint64_t shape_count = shapes.size();
  state.shape_count = shape_count;

  ShapeBases& bases = state.bases;
  for (auto* list : {&bases.faces, &bases.corners, &bases.polylines, &bases.line_corners,
                     &bases.points}) {
    list->assign(shape_count + 1, 0);
  }
  std::vector<std::uint64_t> face_corner_counts(shape_count), line_corner_counts(shape_count);
  for (std::uint64_t s = 0; s < shape_count; ++s) {
    const Shape& shape = shapes[s];
    const std::uint64_t faces = shape.mesh.num_face_vertices.size;
    if ((state.direct && (faces != 0 || shape.mesh.indices.size != 0)) ||
        shape.mesh.smoothing_group_ids.size != faces ||
        (!shape.mesh.num_face_vertices_wide.empty() &&
         shape.mesh.num_face_vertices_wide.size != faces) ||
        (shape.mesh.material_ids.size != 0 && shape.mesh.material_ids.size != faces)) {
      state.broken = true;
      return prepared;
    }
    face_corner_counts[s] = shape.mesh.indices.size;
    line_corner_counts[s] = shape.lines.indices.size;
    bases.faces[s + 1] = bases.faces[s] + faces;
    bases.corners[s + 1] = bases.corners[s] + shape.mesh.indices.size;
    bases.polylines[s + 1] = bases.polylines[s] + shape.lines.num_line_vertices.size;
    bases.line_corners[s + 1] = bases.line_corners[s] + shape.lines.indices.size;
    bases.points[s + 1] = bases.points[s] + shape.points.indices.size;
  }
  const std::uint64_t face_total = bases.faces.back();
  const std::uint64_t corner_total = bases.corners.back();
  const std::uint64_t polyline_total = bases.polylines.back();
  const std::uint64_t line_corner_total = bases.line_corners.back();
  const std::uint64_t point_total = bases.points.back();

  // A face or polyline costs a few corners of three arrays each, a point one element.
  state.face_plan = PlanParts(face_total, threads, min_part);
  state.line_plan = PlanParts(polyline_total, threads, min_part);
  state.point_plan = PlanParts(point_total, threads, 4 * min_part);
  Pieces& face_pieces = state.face_pieces = CutIntoPieces(bases.faces, state.face_plan);
  Pieces& line_pieces = state.line_pieces = CutIntoPieces(bases.polylines, state.line_plan);
  state.point_pieces = CutIntoPieces(bases.points, state.point_plan);

  // First pass: corner sums and size bounds of every piece. It reads a byte or a word per
  // element, so below a few parts' worth of elements per thread it is quicker on the
  // calling thread than woken helpers would be.
  const auto sum_faces = [&](std::uint64_t p) {
    for (std::uint64_t i = face_pieces.first[p]; i < face_pieces.first[p + 1]; ++i) {
      Piece& piece = face_pieces.list[i];
      SumSizes(FaceSizes(shapes[piece.shape].mesh), piece);
    }
  };
  const auto sum_lines = [&](std::uint64_t p) {
    for (std::uint64_t i = line_pieces.first[p]; i < line_pieces.first[p + 1]; ++i) {
      Piece& piece = line_pieces.list[i];
      SumSizes(shapes[piece.shape].lines.num_line_vertices.begin(), piece);
    }
  };
  if (face_total + polyline_total < kSerialSumElements) {
    for (std::uint64_t p = 0; p < state.face_plan.parts; ++p) sum_faces(p);
    for (std::uint64_t p = 0; p < state.line_plan.parts; ++p) sum_lines(p);
  } else {
    RunParts(state.face_plan, sum_faces);
    RunParts(state.line_plan, sum_lines);
  }
  // The parser gives faces 3 to 255 corners (any number above 2 in the full grammar) and
  // polylines 2 to 1000 (or more); fans and segments only need 3 and 1, which is what is
  // checked.
  if (!PlaceCorners(face_pieces, face_corner_counts, 3, UINT32_MAX) ||
      !PlaceCorners(line_pieces, line_corner_counts, 1, ~std::uint64_t{0} >> 2)) {
    state.broken = true;
    return prepared;
  }
  std::uint64_t low = ~std::uint64_t{0}, high = 0;
  for (const Piece& piece : face_pieces.list) {
    low = std::min(low, piece.min_size);
    high = std::max(high, piece.max_size);
  }

  Scene& scene = state.scene;
  if (state.direct) {
    const std::uint64_t faces = written->face_bases.back();
    const std::uint64_t corners = written->corner_bases.back();
    if (scene.material_ids.size != faces || scene.corner_position_idx.size != corners) {
      state.broken = true;
      return prepared;
    }
    state.direct_face_bases = written->face_bases;
    state.direct_plan = PlanParts(faces, threads, 4 * min_part);
    state.rows = faces;
    state.corners = corners;
    low = written->min_size;
    high = written->max_size;
  } else {
    state.rows = triangulate ? corner_total - 2 * face_total : face_total;
    state.corners = triangulate ? 3 * state.rows : corner_total;
  }
  const std::uint64_t rows = state.rows, corners = state.corners;
  scene.triangulated = triangulate;
  scene.face_size = triangulate || rows == 0 ? 3 : (low == high ? static_cast<std::uint32_t>(low) : 0);
  // Every array is mapped now, none written: memory becomes resident as the second step
  // writes it.
  const std::uint64_t kept = KeptBytesTakenOnThisThread();
  if (!state.direct) {
    scene.corner_position_idx = AllocateIndexArray(corners);
    scene.corner_texcoord_idx = AllocateIndexArray(corners);
    scene.corner_normal_idx = AllocateIndexArray(corners);
  }
  if (arrays.polylines) {
    scene.line_offsets = AllocateIndexArray(polyline_total + 1);
    scene.line_position_idx = AllocateIndexArray(line_corner_total);
    scene.line_texcoord_idx = AllocateIndexArray(line_corner_total);
  }
  scene.segments = AllocateIndexArray(2 * (line_corner_total - polyline_total));
  if (arrays.points) scene.points = AllocateIndexArray(point_total);
  if (!state.direct) {
    if (arrays.face_offsets) scene.face_offsets = AllocateIndexArray(rows + 1);
    scene.material_ids = AllocateIndexArray(rows);
    if (arrays.smoothing_groups) scene.smoothing_groups = AllocateIndexArray(rows);
    if (triangulate) scene.triangle_face = AllocateIndexArray(rows);
  }
  state.reused += Reused(kept);
  state.fresh = state.reused < PreparedBytes(prepared) / 2;
  return prepared;
}

Scene PackScene(ParseResult&& result, bool triangulate, std::uint64_t threads,
                std::uint64_t min_part, const PackedArrays& arrays) {
  return PackScene(std::move(result),
                   PreparePacking(result, triangulate, threads, min_part, arrays));
}

Scene PackScene(ParseResult&& result, PreparedPacking&& prepared) {
  if (result.error.code) {
    Scene scene;
    scene.error = std::move(result.error);
    return scene;
  }
  if (prepared == nullptr || prepared->broken || prepared->awaits_result ||
      prepared->shape_count != result.shapes.size()) {
    return Broken();
  }
  PackState& state = *prepared;
  const std::vector<Shape>& shapes = result.shapes;
  const std::uint64_t shape_count = shapes.size();
  const ShapeBases& bases = state.bases;
  // The plan holds for these shapes only.
  for (std::uint64_t s = 0; s < shape_count; ++s) {
    const Shape& shape = shapes[s];
    if (bases.faces[s + 1] - bases.faces[s] != shape.mesh.num_face_vertices.size ||
        bases.corners[s + 1] - bases.corners[s] != shape.mesh.indices.size ||
        bases.polylines[s + 1] - bases.polylines[s] != shape.lines.num_line_vertices.size ||
        bases.line_corners[s + 1] - bases.line_corners[s] != shape.lines.indices.size ||
        bases.points[s + 1] - bases.points[s] != shape.points.indices.size) {
      return Broken();
    }
  }
  const bool triangulate = state.triangulate;
  const PackedArrays& arrays = state.arrays;
  Pieces& face_pieces = state.face_pieces;
  const Pieces& line_pieces = state.line_pieces;
  const Pieces& point_pieces = state.point_pieces;
  const std::uint64_t rows = state.rows, corners = state.corners;
  const std::uint64_t polyline_total = bases.polylines.back();
  const std::uint64_t line_corner_total = bases.line_corners.back();
  Scene scene = std::move(state.scene);

  // Each piece's corners, then its rows. The pages of the source corners a piece has read
  // go back at once, so the output grows as its sources shrink.
  const FaceOutput faces{scene.face_offsets.begin(),     scene.corner_position_idx.begin(),
                         scene.corner_texcoord_idx.begin(), scene.corner_normal_idx.begin(),
                         scene.material_ids.begin(),     scene.smoothing_groups.begin(),
                         scene.triangle_face.begin()};
  const Array<float>& positions = result.attributes.positions;
  RunParts(state.face_plan, [&](std::uint64_t p) {
    const TimelinePhase phase("faces");
    for (std::uint64_t i = face_pieces.first[p]; i < face_pieces.first[p + 1]; ++i) {
      Piece& piece = face_pieces.list[i];
      const Shape& shape = shapes[piece.shape];
      const std::uint64_t face_base = bases.faces[piece.shape];
      const std::uint64_t corner_base = bases.corners[piece.shape];
      if (triangulate) {
        WriteTriangleCorners(shape, piece, face_base, corner_base, positions, faces);
      } else {
        WriteFaceCorners(shape, piece, corner_base, faces);
      }
      if (state.fresh) DiscardRead(shape.mesh.indices, piece.corner_begin, piece.corners);
      (triangulate ? WriteFanRows : WriteFaceRows)(shape, piece, face_base, corner_base, faces);
    }
  });

  const LineOutput lines{scene.line_offsets.begin(), scene.line_position_idx.begin(),
                         scene.line_texcoord_idx.begin(), scene.segments.begin()};
  RunParts(state.line_plan, [&](std::uint64_t p) {
    for (std::uint64_t i = line_pieces.first[p]; i < line_pieces.first[p + 1]; ++i) {
      const Piece& piece = line_pieces.list[i];
      WriteLines(shapes[piece.shape], piece, bases.polylines[piece.shape],
                 bases.line_corners[piece.shape], lines);
    }
  });
  if (arrays.polylines) {
    scene.line_offsets[polyline_total] = static_cast<std::int64_t>(line_corner_total);
  }

  std::int64_t* point_out = scene.points.begin();
  if (arrays.points) {
    RunParts(state.point_plan, [&](std::uint64_t p) {
      for (std::uint64_t i = point_pieces.first[p]; i < point_pieces.first[p + 1]; ++i) {
        const Piece& piece = point_pieces.list[i];
        const VertexIndex* in = shapes[piece.shape].points.indices.begin();
        std::int64_t* out = point_out + bases.points[piece.shape];
        for (std::uint64_t k = piece.begin; k < piece.end; ++k) out[k] = in[k].position_index;
      }
    });
  }

  if (arrays.face_offsets) scene.face_offsets[rows] = static_cast<std::int64_t>(corners);
  if (triangulate && state.direct) {
    // Triangles are their own fans: each is its own source polygon.
    std::int64_t* source = scene.triangle_face.begin();
    RunParts(state.direct_plan, [&](std::uint64_t p) {
      for (std::uint64_t t = state.direct_plan.Begin(p); t < state.direct_plan.Begin(p + 1); ++t) {
        source[t] = static_cast<std::int64_t>(t);
      }
    });
  }
  if (triangulate) NoteFanFallbacks(face_pieces, scene);

  scene.shapes.reserve(shape_count);
  for (std::uint64_t s = 0; s < shape_count; ++s) {
    SceneShape shape;
    shape.name = std::move(result.shapes[s].name);
    if (state.direct) {
      shape.face_begin = state.direct_face_bases[s];
      shape.face_end = state.direct_face_bases[s + 1];
    } else if (triangulate) {
      shape.face_begin = bases.corners[s] - 2 * bases.faces[s];
      shape.face_end = bases.corners[s + 1] - 2 * bases.faces[s + 1];
    } else {
      shape.face_begin = bases.faces[s];
      shape.face_end = bases.faces[s + 1];
    }
    shape.polyline_begin = bases.polylines[s];
    shape.polyline_end = bases.polylines[s + 1];
    shape.segment_begin = bases.line_corners[s] - bases.polylines[s];
    shape.segment_end = bases.line_corners[s + 1] - bases.polylines[s + 1];
    shape.point_begin = bases.points[s];
    shape.point_end = bases.points[s + 1];
    scene.shapes.push_back(std::move(shape));
  }
  scene.attributes = std::move(result.attributes);
  scene.materials = std::move(result.materials);
  // The source indices are no longer needed: free them now rather than with the result.
  result.shapes.clear();
  return scene;
}

}  // namespace detail
}  // namespace korvex
