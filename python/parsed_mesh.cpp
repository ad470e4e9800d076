// MakeParsedMesh: copies a ParseResult's attributes and its one shape into a ParsedMesh,
// widening indices to 64 bits. Every buffer is sized once and written once, never zero-filled;
// large copies are split over the hardware threads and finished before the call returns.
#include "parsed_mesh.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvex/error.h"
#include "module_support.h"

namespace meshload {
namespace {

// Leaves `from` empty whatever the vector's move semantics would keep.
template <class T>
Buffer<T> Take(Buffer<T>& from) noexcept {
  Buffer<T> taken;
  taken.swap(from);
  return taken;
}

std::runtime_error LoadError(const std::error_code& code) {
  return std::runtime_error("Error loading OBJ file: '" + code.message() + "'");
}

// A result whose counts disagree with its index arrays would make the copy read past them.
std::runtime_error BrokenResult() {
  return LoadError(korvex::make_error_code(korvex::ErrorCode::InternalError));
}

// Fewer elements than this per part are not worth a thread.
constexpr std::uint64_t kMinPartSize = std::uint64_t{1} << 18;

// Runs copy_range(begin, end) over consecutive parts of [0, count), one per hardware thread,
// and returns when all are done. Writing fresh memory is bound by page faults and bandwidth,
// which one thread cannot saturate. copy_range must not throw. If no further thread can be
// started, the calling thread copies the parts left over: the copy never fails for want of one.
template <class CopyRange>
void ForEachPart(std::uint64_t count, const CopyRange& copy_range) {
  const std::uint64_t hardware = std::max(std::thread::hardware_concurrency(), 1u);
  const std::uint64_t parts = std::min(hardware, count / kMinPartSize);
  if (parts <= 1) {
    copy_range(std::uint64_t{0}, count);
    return;
  }
  const std::uint64_t base = count / parts;
  const std::uint64_t extra = count % parts;
  auto bound = [&](std::uint64_t part) { return base * part + std::min(part, extra); };

  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  std::uint64_t next = 1;
  try {
    for (; next < parts; ++next) {
      threads.emplace_back([&copy_range, begin = bound(next), end = bound(next + 1)] {
        copy_range(begin, end);
      });
    }
  } catch (...) {
    // No thread (system_error) or no memory for its state (bad_alloc): the parts from `next`
    // on are copied below. Leaving here instead would destroy joinable threads.
  }
  copy_range(std::uint64_t{0}, bound(1));
  if (next < parts) copy_range(bound(next), count);
  for (std::thread& thread : threads) thread.join();
}

// Sizes an empty buffer for `count` elements, left unwritten; a large one is backed by huge
// pages, as it is filled from end to end right away.
template <class T>
T* SizeFor(Buffer<T>& buffer, std::uint64_t count) {
  buffer.resize(count);
  korvex::detail::AdviseHugePages(buffer.data(), count * sizeof(T));
  return buffer.data();
}

template <class T>
void CopyAll(const korvex::Array<T>& from, Buffer<T>& to) {
  const T* in = from.begin();
  T* out = SizeFor(to, from.size);
  ForEachPart(from.size, [in, out](std::uint64_t begin, std::uint64_t end) {
    if (begin != end) std::memcpy(out + begin, in + begin, (end - begin) * sizeof(T));
  });
}

// Sign-extends every element: 32-bit ids and indices to the 64-bit tensor type.
void WidenAll(const korvex::Array<std::int32_t>& from, Buffer<std::int64_t>& to) {
  const std::int32_t* in = from.begin();
  std::int64_t* out = SizeFor(to, from.size);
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

  out.face_rows = face_count;
  out.face_cols = corners;
  const korvex::VertexIndex* in = mesh.indices.begin();
  std::int64_t* faces = SizeFor(out.faces, total);
  std::int64_t* texcoords = SizeFor(out.texcoord_idx, total);
  std::int64_t* normals = SizeFor(out.normal_idx, total);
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

  out.line_rows = segments;
  const korvex::VertexIndex* in = lines.indices.begin();
  std::int64_t* pairs = SizeFor(out.lines, 2 * segments);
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

ParsedMesh::ParsedMesh(ParsedMesh&& other) noexcept
    : faces(Take(other.faces)),
      texcoord_idx(Take(other.texcoord_idx)),
      normal_idx(Take(other.normal_idx)),
      face_rows(std::exchange(other.face_rows, 0)),
      face_cols(std::exchange(other.face_cols, 3)),
      lines(Take(other.lines)),
      line_rows(std::exchange(other.line_rows, 0)),
      line_cols(std::exchange(other.line_cols, 2)),
      material_ids(Take(other.material_ids)),
      material_id_rows(std::exchange(other.material_id_rows, 0)),
      material_id_cols(std::exchange(other.material_id_cols, 1)),
      positions(Take(other.positions)),
      position_rows(std::exchange(other.position_rows, 0)),
      position_cols(std::exchange(other.position_cols, 3)),
      normals(Take(other.normals)),
      normal_rows(std::exchange(other.normal_rows, 0)),
      normal_cols(std::exchange(other.normal_cols, 3)),
      texcoords(Take(other.texcoords)),
      texcoord_rows(std::exchange(other.texcoord_rows, 0)),
      texcoord_cols(std::exchange(other.texcoord_cols, 2)) {}

ParsedMesh& ParsedMesh::operator=(ParsedMesh&& other) noexcept {
  if (this != &other) {
    ParsedMesh taken(std::move(other));
    faces.swap(taken.faces);
    texcoord_idx.swap(taken.texcoord_idx);
    normal_idx.swap(taken.normal_idx);
    face_rows = taken.face_rows;
    face_cols = taken.face_cols;
    lines.swap(taken.lines);
    line_rows = taken.line_rows;
    line_cols = taken.line_cols;
    material_ids.swap(taken.material_ids);
    material_id_rows = taken.material_id_rows;
    material_id_cols = taken.material_id_cols;
    positions.swap(taken.positions);
    position_rows = taken.position_rows;
    position_cols = taken.position_cols;
    normals.swap(taken.normals);
    normal_rows = taken.normal_rows;
    normal_cols = taken.normal_cols;
    texcoords.swap(taken.texcoords);
    texcoord_rows = taken.texcoord_rows;
    texcoord_cols = taken.texcoord_cols;
  }
  return *this;
}

ParsedMesh MakeParsedMesh(const korvex::ParseResult& result) {
  if (result.error.code) throw LoadError(result.error.code);
  if (result.shapes.size() >= 2) throw std::runtime_error("Multi-shape OBJ files not supported.");

  ParsedMesh mesh;
  const korvex::Attributes& attributes = result.attributes;
  mesh.position_rows = attributes.positions.size / 3;
  CopyAll(attributes.positions, mesh.positions);
  mesh.normal_rows = attributes.normals.size / 3;
  CopyAll(attributes.normals, mesh.normals);
  mesh.texcoord_rows = attributes.texcoords.size / 2;
  CopyAll(attributes.texcoords, mesh.texcoords);
  if (result.shapes.empty()) return mesh;

  const korvex::Shape& shape = result.shapes.front();
  mesh.material_id_rows = shape.mesh.material_ids.size;
  WidenAll(shape.mesh.material_ids, mesh.material_ids);

  CopyFaces(shape.mesh, mesh);
  CopyLines(shape.lines, mesh);
  return mesh;
}

}  // namespace meshload
