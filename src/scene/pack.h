// The packing behind MakeScene, with the thread count and the arrays to write given: for
// tests, and for the first loaders' meshes, which keep only some of the arrays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/parse_report.h"
#include "korvex/material_library.h"
#include "korvex/parse.h"
#include "korvex/result.h"
#include "korvex/scene.h"

namespace korvex::detail {

// Faces or polylines per part below which no further part is made (points: 4 times as many):
// a part of this many faces takes about as long as handing it to a helper thread.
inline constexpr std::uint64_t kMinFacesPerPart = std::uint64_t{1} << 13;

// Which of the scene's arrays are written beside the corner arrays, the segments, the
// material ids and the shapes, which always are. One left out stays empty: its memory is
// never taken and its elements never written.
struct PackedArrays {
  bool face_offsets = true;
  bool smoothing_groups = true;
  bool polylines = true;  // line_offsets, line_position_idx, line_texcoord_idx
  bool points = true;
};

// What a ParsedMesh keeps: its corner tables come from face_size, its lines from the
// segments.
inline constexpr PackedArrays kMeshArrays{false, false, false, false};

// The packing's first step, taken from a result that still has its shapes: the plan of
// its parts, the corner sums and checks, and every output array allocated, none written.
struct PackState;
struct PackStateRelease {
  void operator()(PackState* state) const noexcept;
};
using PreparedPacking = std::unique_ptr<PackState, PackStateRelease>;

// MakeScene with up to `threads` parts per array (0 is read as 1), whatever the hardware,
// parts of at least min_part elements (so that multi-part packing can be tested on any
// machine and on small inputs), and only the arrays asked for.
Scene PackScene(ParseResult&& result, bool triangulate, std::uint64_t threads,
                std::uint64_t min_part = kMinFacesPerPart, const PackedArrays& arrays = {});

// PackScene in two steps: PreparePacking reads only the result's shapes (it may be called
// while the parse's own memory is still held, so that its mapping of the output does not
// wait for that memory's release), PackScene then writes the output and takes the result
// over. The result must have the shapes it was prepared from; one that does not, or a
// null preparation, gives an InternalError scene. Throws std::bad_alloc.
PreparedPacking PreparePacking(const ParseResult& result, bool triangulate, std::uint64_t threads,
                               std::uint64_t min_part = kMinFacesPerPart,
                               const PackedArrays& arrays = {});
Scene PackScene(ParseResult&& result, PreparedPacking&& prepared);

// Direct faces (ParseReport::take_faces): the first step for the faces alone, taken before
// the merge writes them. Allocates the corner and face arrays of a packing for these
// totals and points faces at them; CompletePacking of the merged result then takes the
// rest of the first step. With triangulate, every face must be a triangle (corners are 3
// times the faces), which is its own fan; null (faces untouched) otherwise. Throws
// std::bad_alloc.
PreparedPacking PrepareDirectFaces(const MergeTotals& totals, bool triangulate,
                                   const PackedArrays& arrays, DirectFaces& faces);
// Whether prepared is such a preparation, still waiting for its result (PackScene
// refuses it).
bool AwaitsResult(const PreparedPacking& prepared) noexcept;
// The rest of the first step for the result: of PreparePacking with the triangulation
// and arrays of `started` (a fresh state), or of PrepareDirectFaces with what the merge
// reported (written). A preparation of direct faces without a report of them, or one
// whose result is not laid out as reported, gives an InternalError scene.
PreparedPacking CompletePacking(const ParseResult& result, PreparedPacking&& started,
                                const DirectFaces* written, std::uint64_t threads,
                                std::uint64_t min_part = kMinFacesPerPart);

// Bytes of the index arrays a preparation allocated (0 for none), and whether they found
// less than half of that in memory earlier results released (they are then filled with
// fresh pages).
std::uint64_t PreparedBytes(const PreparedPacking& prepared) noexcept;
bool PreparedFresh(const PreparedPacking& prepared) noexcept;

// ParseFile(path, materials, options) that also prepares the packing of its result, when
// `wanted` accepts the merged result, before the parse releases its chunks (as the scene
// loads do; prepared is left null otherwise). When the prepared arrays found little kept
// memory to reuse, the chunks' pages go back first, so that chunks and fresh arrays are
// never resident at once. The result is ParseFile's, except that an index error also
// names its line.
ParseResult ParseFilePreparingPacking(const std::filesystem::path& path,
                                      const MaterialLibrary& materials,
                                      const ParseOptions& options, bool (*wanted)(const ParseResult&),
                                      bool triangulate, const PackedArrays& arrays,
                                      PreparedPacking& prepared);

}  // namespace korvex::detail
