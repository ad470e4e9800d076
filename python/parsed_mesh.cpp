// MakeParsedMesh: takes over a ParseResult's attribute arrays and converts its one shape into
// a ParsedMesh, widening indices to 64 bits. Every new array is sized once and written once,
// never zero-filled; large conversions are split over the hardware threads and finished
// before the call returns.
#include "parsed_mesh.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "module_support.h"

namespace meshload {
namespace {

std::runtime_error LoadError(const std::error_code& code) {
  return std::runtime_error("Error loading OBJ file: '" + code.message() + "'");
}

// A result whose counts disagree with its index arrays would make the copy read past them.
std::runtime_error BrokenResult() {
  return LoadError(korvex::make_error_code(korvex::ErrorCode::InternalError));
}

// Fewer elements than this per part are not worth a thread (some tens of microseconds to
// start). Output memory mostly comes back from earlier loads with its pages in place, so a
// part is bound by bandwidth, not page faults: about 1.5 MB written per part pays.
constexpr std::uint64_t kMinPartSize = std::uint64_t{1} << 16;

// Runs copy_range(begin, end) over consecutive parts of [0, count), one per hardware thread,
// and returns when all are done. Writing fresh memory is bound by page faults and bandwidth,
// which one thread cannot saturate. copy_range must not throw. If no further thread can be
// started, the calling thread copies the parts left over: the copy never fails for want of one.
template <class CopyRange>
void ForEachPart(std::uint64_t count, const CopyRange& copy_range) {
  const korvex::detail::PartPlan plan =
      korvex::detail::PlanParts(count, korvex::detail::ResolveThreads(0), kMinPartSize);
  korvex::detail::RunParts(plan, [&](std::uint64_t p) { copy_range(plan.Begin(p), plan.End(p)); });
}

// A matrix of rows * cols elements, left unwritten: memory for output arrays, filled from
// end to end right away (see korvex::detail::AllocateOutputArray).
template <class T, std::uint64_t kDefaultCols>
Matrix<T, kDefaultCols> AllocateMatrix(std::uint64_t rows, std::uint64_t cols) {
  return Matrix<T, kDefaultCols>(korvex::detail::AllocateOutputArray<T>(rows * cols), cols);
}

// Sign-extends every element: 32-bit ids to the 64-bit tensor type.
void WidenAll(const korvex::Array<std::int32_t>& from, Matrix<std::int64_t, 1>& to) {
  to = AllocateMatrix<std::int64_t, 1>(from.size, 1);
  const std::int32_t* in = from.begin();
  std::int64_t* out = to.data();
  ForEachPart(from.size, [in, out](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = begin; k < end; ++k) out[k] = in[k];
  });
}

void CopyFaces(const korvex::Mesh& mesh, ParsedMesh& out) {
  const std::uint64_t face_count = mesh.num_face_vertices.size;
  if (face_count == 0) return;
  const std::uint8_t corners = mesh.num_face_vertices[0];
  for (const std::uint8_t count : mesh.num_face_vertices) {
    if (count != corners) {
      throw std::runtime_error("All faces in OBJ mesh must have the same number of vertices.");
    }
  }
  const std::uint64_t total = face_count * corners;
  if (total != mesh.indices.size) throw BrokenResult();

  out.faces = AllocateMatrix<std::int64_t, 3>(face_count, corners);
  out.texcoord_idx = AllocateMatrix<std::int64_t, 3>(face_count, corners);
  out.normal_idx = AllocateMatrix<std::int64_t, 3>(face_count, corners);
  const korvex::VertexIndex* in = mesh.indices.begin();
  std::int64_t* faces = out.faces.data();
  std::int64_t* texcoords = out.texcoord_idx.data();
  std::int64_t* normals = out.normal_idx.data();
  ForEachPart(total, [=](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = begin; k < end; ++k) {
      faces[k] = in[k].position_index;
      texcoords[k] = in[k].texcoord_index;
      normals[k] = in[k].normal_index;
    }
  });
}

// Each polyline of n vertices becomes its n - 1 consecutive vertex pairs.
void CopyLines(const korvex::Lines& lines, ParsedMesh& out) {
  std::uint64_t segments = 0;
  std::uint64_t consumed = 0;
  for (const std::int32_t count : lines.num_line_vertices) {
    if (count <= 0) continue;
    consumed += static_cast<std::uint64_t>(count);
    segments += static_cast<std::uint64_t>(count) - 1;
  }
  if (consumed != lines.indices.size) throw BrokenResult();
  if (segments == 0) return;

  out.lines = AllocateMatrix<std::int64_t, 2>(segments, 2);
  const korvex::VertexIndex* in = lines.indices.begin();
  std::int64_t* pairs = out.lines.data();
  for (const std::int32_t count : lines.num_line_vertices) {
    if (count <= 0) continue;
    for (std::int32_t i = 1; i < count; ++i) {
      *pairs++ = in[i - 1].position_index;
      *pairs++ = in[i].position_index;
    }
    in += count;
  }
}

}  // namespace

ParsedMesh MakeParsedMesh(korvex::ParseResult&& result) {
  if (result.error.code) throw LoadError(result.error.code);
  if (result.shapes.size() >= 2) throw std::runtime_error("Multi-shape OBJ files not supported.");

  ParsedMesh mesh;
  if (!result.shapes.empty()) {
    const korvex::Shape& shape = result.shapes.front();
    WidenAll(shape.mesh.material_ids, mesh.material_ids);
    CopyFaces(shape.mesh, mesh);
    CopyLines(shape.lines, mesh);
  }
  // Row-major float triples and pairs already: the tensors use the library's arrays.
  korvex::Attributes& attributes = result.attributes;
  mesh.positions = Matrix<float, 3>(std::move(attributes.positions), 3);
  mesh.normals = Matrix<float, 3>(std::move(attributes.normals), 3);
  mesh.texcoords = Matrix<float, 2>(std::move(attributes.texcoords), 2);
  return mesh;
}

}  // namespace meshload
