// Render-ready scenes: one index per vertex, and normals computed from the geometry.
//
// These operations work on a packed Scene (scene.h) after its load, on up to max_threads
// threads (0: one per hardware thread; threads that cannot be started leave their share to
// the calling thread). They touch nothing but the scene given, so several may run at once
// on different scenes. Their results do not depend on the thread count.
#pragma once

#include <cstdint>

#include "korvex/array.h"
#include "korvex/scene.h"

namespace korvex {

// How the corners around a vertex weigh their face's normal.
enum class NormalWeighting : std::int32_t {
  Area = 0,   // by the face's area (its Newell vector, unnormalised)
  Angle = 1,  // by the corner's angle, times the face's unit normal
};

// Unit normal of every face row (F x 3; for a polygon the direction of its Newell vector,
// so a bent polygon gets its mean plane's normal), (0, 0, 0) for a face without area.
// Throws std::bad_alloc.
Array<float> ComputeFaceNormals(const Scene& scene, std::uint64_t max_threads = 0);

// Unit normal of every position (V x 3): the weighted sum of the normals of the faces that
// use it, (0, 0, 0) for a position no face uses or whose faces have no area (or cancel
// out). Sums are taken in double, in face order. Throws std::bad_alloc.
Array<float> ComputeVertexNormals(const Scene& scene, NormalWeighting weighting,
                                  std::uint64_t max_threads = 0);

// Replaces the scene's normals by ComputeVertexNormals (one per position) and points every
// face corner at its position's normal (corner_normal_idx = corner_position_idx). Lines
// and points are left without normals, as the file has them. Throws std::bad_alloc.
void ReplaceNormals(Scene& scene, NormalWeighting weighting, std::uint64_t max_threads = 0);

// One index per vertex: every distinct (position, texture coordinate, normal) triple of the
// scene's corners (faces, then polyline corners, then points) becomes one vertex, numbered
// in the order of its first use. positions, texcoords, normals and colors then hold one row
// per vertex (texcoords and normals only when some corner has one, colors when the file has
// them; a vertex whose corners have none gets a zero row), source_position_idx the file's
// position index of each vertex, and every corner, segment and point names new vertices:
// corner_texcoord_idx and corner_normal_idx equal corner_position_idx where the corner has
// a texture coordinate or normal and are -1 elsewhere; line_texcoord_idx likewise.
// Positions no corner uses are left out. Sets scene.single_index. Does nothing to a scene
// that is already single-indexed or failed. Throws std::bad_alloc.
void MakeSingleIndex(Scene& scene, std::uint64_t max_threads = 0);

// Where the normals of a render-ready scene come from.
enum class NormalsSource : std::int32_t {
  File = 0,     // as the file has them
  Compute = 1,  // ReplaceNormals, whatever the file has
  Auto = 2,     // the file's when some face corner has a normal, else ReplaceNormals
};

struct RenderOptions {
  bool single_index = false;
  NormalsSource normals = NormalsSource::File;
  NormalWeighting weighting = NormalWeighting::Area;
};

// The normals first, then (options.single_index) MakeSingleIndex. Does nothing to a
// failed scene. Throws std::bad_alloc.
void MakeRenderReady(Scene& scene, const RenderOptions& options, std::uint64_t max_threads = 0);

}  // namespace korvex
