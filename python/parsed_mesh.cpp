// MakeParsedMesh: a single-shape parse packed by the library's own scene packing, whose
// arrays become the mesh's tensors without another copy: the corner arrays are the (F, k)
// tables, the segments the lines, the material ids the (F, 1) column. The packing writes
// nothing else.
#include "parsed_mesh.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "korvex/error.h"
#include "korvex/scene.h"
#include "module_support.h"
#include "state_checks.h"

namespace meshload {
namespace {

std::runtime_error LoadError(const std::error_code& code) {
  return std::runtime_error("Error loading OBJ file: '" + code.message() + "'");
}

// prepared: the packing prepared from result, or null (or pointing to null) for none yet.
ParsedMesh MakePackedMesh(korvex::ParseResult&& result, std::uint64_t max_threads,
                          korvex::detail::PreparedPacking* prepared) {
  if (result.error.code) throw LoadError(result.error.code);
  if (result.shapes.size() >= 2) throw std::runtime_error("Multi-shape OBJ files not supported.");
  // Faces without material ids (material statements ignored) keep an empty column, where
  // the packing would give -1 for each.
  const bool material_ids = result.shapes.empty() ||
                            !result.shapes.front().mesh.material_ids.empty() ||
                            result.shapes.front().mesh.num_face_vertices.empty();

  // Only the arrays the mesh keeps are written: no face offsets, smoothing groups,
  // polyline corners or points.
  korvex::detail::PreparedPacking own;
  if (prepared == nullptr || *prepared == nullptr) {
    own = korvex::detail::PreparePacking(result, /*triangulate=*/false,
                                         korvex::detail::ResolveThreads(max_threads),
                                         korvex::detail::kMinFacesPerPart,
                                         korvex::detail::kMeshArrays);
    prepared = &own;
  }
  korvex::Scene scene = korvex::detail::PackScene(std::move(result), std::move(*prepared));
  if (scene.error.code) throw LoadError(scene.error.code);
  const std::uint64_t faces = scene.material_ids.size;
  if (faces != 0 && scene.face_size == 0) {
    throw std::runtime_error("All faces in OBJ mesh must have the same number of vertices.");
  }
  const std::uint64_t corners = faces == 0 ? 3 : scene.face_size;

  ParsedMesh mesh;
  mesh.faces = Matrix<std::int64_t, 3>(std::move(scene.corner_position_idx), corners);
  mesh.texcoord_idx = Matrix<std::int64_t, 3>(std::move(scene.corner_texcoord_idx), corners);
  mesh.normal_idx = Matrix<std::int64_t, 3>(std::move(scene.corner_normal_idx), corners);
  mesh.lines = Matrix<std::int64_t, 2>(std::move(scene.segments), 2);
  if (material_ids) mesh.material_ids = Matrix<std::int64_t, 1>(std::move(scene.material_ids), 1);
  // Row-major float triples and pairs already: the tensors use the library's arrays.
  korvex::Attributes& attributes = scene.attributes;
  mesh.positions = Matrix<float, 3>(std::move(attributes.positions), 3);
  mesh.normals = Matrix<float, 3>(std::move(attributes.normals), 3);
  mesh.texcoords = Matrix<float, 2>(std::move(attributes.texcoords), 2);
  return mesh;
}

}  // namespace

bool PacksIntoParsedMesh(const korvex::ParseResult& result) noexcept {
  return !result.error.code && result.shapes.size() < 2;
}

ParsedMesh MakeParsedMesh(korvex::ParseResult&& result, std::uint64_t max_threads) {
  return MakePackedMesh(std::move(result), max_threads, nullptr);
}

ParsedMesh MakeParsedMesh(korvex::ParseResult&& result, korvex::detail::PreparedPacking&& prepared) {
  return MakePackedMesh(std::move(result), 0, &prepared);
}

const char* CheckParsedMesh(const ParsedMesh& mesh) noexcept {
  const std::uint64_t corners = mesh.faces.cols();
  if (corners < 3 || corners > 255) return "faces of the wrong corner count";
  if (mesh.texcoord_idx.cols() != corners || mesh.normal_idx.cols() != corners ||
      mesh.texcoord_idx.rows() != mesh.faces.rows() || mesh.normal_idx.rows() != mesh.faces.rows()) {
    return "corner tables of different shapes";
  }
  if (mesh.material_ids.cols() != 1 ||
      (!mesh.material_ids.empty() && mesh.material_ids.rows() != mesh.faces.rows())) {
    return "material ids that are not one per face";
  }
  if (mesh.positions.cols() != 3 || mesh.normals.cols() != 3 || mesh.texcoords.cols() != 2 ||
      mesh.lines.cols() != 2) {
    return "arrays of the wrong column count";
  }
  auto within = [](const auto& matrix, std::int64_t low, std::uint64_t count) {
    bool ok = true;
    const std::int64_t high = Bound(count);
    for (const std::int64_t value : matrix) ok &= value >= low && value < high;
    return ok;
  };
  const std::uint64_t positions = mesh.positions.rows();
  if (!within(mesh.faces, 0, positions) || !within(mesh.lines, 0, positions) ||
      !within(mesh.texcoord_idx, -1, mesh.texcoords.rows()) ||
      !within(mesh.normal_idx, -1, mesh.normals.rows()) ||
      !within(mesh.material_ids, -1, std::uint64_t{INT32_MAX} + 1)) {
    return "an index that names no element";
  }
  return nullptr;
}

}  // namespace meshload
