// Fuzzes the scene packing and its triangulation on ParseResults built from the input
// bytes, not only on what the parser produces: sizes below 3 or above the corner count,
// negative polyline sizes, counts that contradict the index arrays, any index values.
// A result the packing cannot describe must give InternalError and no data; any other
// must give exactly what a plain serial packing gives, for every part count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/scene.h"
#include "result_checks.h"
#include "scene/pack.h"

namespace {

using korvex::Array;
using korvex::ParseResult;
using korvex::Scene;
using korvex::VertexIndex;
using korvex::fuzzing::Fail;

// Decodes the input into a recipe of shapes, builds a ParseResult from it and compares the packed
// scene with one worked out independently by a simple serial loop. The recipe stays the single
// source: Build can turn it into a fresh ParseResult for each packing, while Describable and
// PackPlainly read it directly. Describable has to run before PackPlainly, because the plain
// packing walks the corner arrays by the face and polyline sizes without checking bounds. Recipes
// that fail that test go to ExpectBroken instead.
constexpr const char* kWhere = "fuzz_scene";

// Flag bits of the first byte.
constexpr std::uint8_t kTriangulate = 1;
// The three bits hold the part count less one: flags 0x0B has bit 0 set for triangulation and 5 in
// bits 1 to 3, so it asks for 6 parts.
constexpr int kPartShift = 1;             // bits 1 to 3: 1 to 8 parts
constexpr std::uint8_t kLargeParts = 16;  // the default part size instead of 1
constexpr std::uint8_t kFree = 32;        // counts are taken as given, not made to agree

// Hands out the input one byte at a time without copying it, so the data must outlive the reader.
// Past the end it yields zeros, which lets an input of any length decode to a complete recipe:
// counts read there come out at their minimum and the loops end.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  // Goes through a signed byte, so 255 becomes -1 and 128 becomes -128.
  std::int32_t Small() { return static_cast<std::int8_t>(Next()); }  // -128 .. 127

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A shape as decoded; turned into korvex::Shape as often as needed.
struct ShapeRecipe {
  // A byte per face caps the size at 255, which is why Describable tests only the lower bound.
  std::vector<std::uint8_t> face_sizes;
  std::vector<VertexIndex> face_corners;
  std::vector<std::int32_t> materials;  // empty or one per face (unless kFree)
  std::vector<std::uint32_t> smoothing;
  std::vector<std::int32_t> line_sizes;
  std::vector<VertexIndex> line_corners;
  std::vector<VertexIndex> points;
};

struct Recipe {
  std::vector<ShapeRecipe> shapes;
  // Counts vertices, not floats; Build allocates three floats for each.
  std::uint64_t positions = 0;
};

// A count near `exact`: exact itself unless the counts are free to disagree.
std::uint64_t Near(std::uint64_t exact, bool free, Bytes& in) {
  if (!free) return exact;
  // Gives -2 to 2. With exact 4, a byte of 5 yields 2; with exact 1 the same byte would go below
  // zero and wrap the unsigned count, so the next line returns 0. No byte is consumed when the
  // counts are not free.
  const int delta = in.Next() % 5 - 2;
  return delta < 0 && exact < static_cast<std::uint64_t>(-delta) ? 0 : exact + delta;
}

// Braces evaluate their elements from left to right, so the three bytes are taken in a fixed order
// and an input always decodes to the same corner.
VertexIndex Corner(Bytes& in) { return VertexIndex{in.Small(), in.Small(), in.Small()}; }

// Each size list is read before the arrays it governs, since their lengths derive from its sum or
// its element count. Without the free flag every recipe comes out describable; with it, one may
// still be, when the sizes are valid and the deltas happen to be zero.
Recipe Decode(Bytes& in, bool free) {
  Recipe recipe;
  recipe.positions = in.Next() % 16;
  const int shapes = 1 + in.Next() % 4;
  for (int s = 0; s < shapes; ++s) {
    ShapeRecipe shape;
    std::uint64_t corners = 0;
    for (int f = in.Next() % 12; f > 0; --f) {
      // Sizes run from 3 to 8 when the counts must agree (a byte of 10 gives 7), and from 0 to 255
      // when free.
      const std::uint8_t size = free ? in.Next() : static_cast<std::uint8_t>(3 + in.Next() % 6);
      shape.face_sizes.push_back(size);
      corners += size;
    }
    const std::uint64_t faces = shape.face_sizes.size();
    for (std::uint64_t k = Near(corners, free, in); k > 0; --k) {
      shape.face_corners.push_back(Corner(in));
    }
    if (in.Next() & 1) {
      for (std::uint64_t k = Near(faces, free, in); k > 0; --k) shape.materials.push_back(in.Small());
    }
    for (std::uint64_t k = Near(faces, free, in); k > 0; --k) shape.smoothing.push_back(in.Next());

    std::uint64_t line_corners = 0;
    for (int j = in.Next() % 6; j > 0; --j) {
      const std::int32_t size = free ? in.Small() : 1 + in.Next() % 5;
      shape.line_sizes.push_back(size);
      // A negative size adds nothing, because casting it to unsigned would turn the corner count
      // into a huge loop bound.
      line_corners += static_cast<std::uint64_t>(size < 0 ? 0 : size);
    }
    for (std::uint64_t k = Near(line_corners, free, in); k > 0; --k) {
      shape.line_corners.push_back(Corner(in));
    }
    for (int k = in.Next() % 6; k > 0; --k) shape.points.push_back(Corner(in));
    recipe.shapes.push_back(std::move(shape));
  }
  return recipe;
}

template <class T>
Array<T> ToArray(const std::vector<T>& values) {
  Array<T> array = Array<T>::Allocate(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) array[i] = values[i];
  return array;
}

// The shape names must match the ones PackPlainly makes, since ExpectScene compares them.
ParseResult Build(const Recipe& recipe) {
  ParseResult result;
  result.attributes.positions = ToArray(std::vector<float>(3 * recipe.positions, 0.5f));
  for (std::size_t s = 0; s < recipe.shapes.size(); ++s) {
    const ShapeRecipe& in = recipe.shapes[s];
    korvex::Shape shape;
    shape.name = "shape" + std::to_string(s);
    shape.mesh.num_face_vertices = ToArray(in.face_sizes);
    shape.mesh.indices = ToArray(in.face_corners);
    shape.mesh.material_ids = ToArray(in.materials);
    shape.mesh.smoothing_group_ids = ToArray(in.smoothing);
    shape.lines.num_line_vertices = ToArray(in.line_sizes);
    shape.lines.indices = ToArray(in.line_corners);
    shape.points.indices = ToArray(in.points);
    result.shapes.push_back(std::move(shape));
  }
  return result;
}

// Whether the packing can describe the result: every face of 3 to 255 corners, every
// polyline of at least one, sizes that add up to the index arrays, one smoothing group
// per face and no or one material id per face.
bool Describable(const Recipe& recipe) {
  for (const ShapeRecipe& shape : recipe.shapes) {
    const std::uint64_t faces = shape.face_sizes.size();
    if (shape.smoothing.size() != faces) return false;
    if (!shape.materials.empty() && shape.materials.size() != faces) return false;
    std::uint64_t corners = 0;
    for (const std::uint8_t size : shape.face_sizes) {
      if (size < 3) return false;
      corners += size;
    }
    // Sizes 3 and 4 need exactly 7 corners. This equality also keeps the corner pointer of
    // PackPlainly inside its array.
    if (corners != shape.face_corners.size()) return false;
    std::uint64_t line_corners = 0;
    for (const std::int32_t size : shape.line_sizes) {
      if (size < 1) return false;
      line_corners += static_cast<std::uint64_t>(size);
    }
    if (line_corners != shape.line_corners.size()) return false;
  }
  return true;
}

// The packing written out plainly, one shape after the other.
struct Expected {
  // Both offset lists start with 0, so n rows give n + 1 offsets and a recipe without faces still
  // expects one element.
  std::vector<std::int64_t> face_offsets{0}, position, texcoord, normal, material, smoothing,
      triangle_face, line_offsets{0}, line_position, line_texcoord, segments, points;
  std::vector<korvex::SceneShape> shapes;
  std::uint32_t face_size = 3;
};

Expected PackPlainly(const Recipe& recipe, bool triangulate) {
  Expected out;
  std::int64_t source_face = 0;
  // Starting values outside the range of a face size: the first face replaces both, and a high of
  // 0 at the end means there were no faces.
  std::uint32_t low = 256, high = 0;
  for (std::size_t s = 0; s < recipe.shapes.size(); ++s) {
    const ShapeRecipe& shape = recipe.shapes[s];
    korvex::SceneShape range;
    range.name = "shape" + std::to_string(s);
    // Material gets one entry per output row, so its size is the running row count, in triangles
    // when triangulating. The line offsets need the - 1 for their leading 0, and segments hold two
    // indices each.
    range.face_begin = out.material.size();
    range.polyline_begin = out.line_offsets.size() - 1;
    range.segment_begin = out.segments.size() / 2;
    range.point_begin = out.points.size();
    const VertexIndex* corner = shape.face_corners.data();
    auto add_corner = [&](const VertexIndex& c) {
      out.position.push_back(c.position_index);
      out.texcoord.push_back(c.texcoord_index);
      out.normal.push_back(c.normal_index);
    };
    // Numbers the faces as they were before triangulation, and runs on across shapes.
    for (std::size_t f = 0; f < shape.face_sizes.size(); ++f, ++source_face) {
      const std::uint32_t size = shape.face_sizes[f];
      low = size < low ? size : low;
      high = size > high ? size : high;
      const std::int64_t material = shape.materials.empty() ? -1 : shape.materials[f];
      // A fan around the first corner: a face of 4 gives the triangles 0 1 2 and 0 2 3. The size
      // must be at least 3, or the unsigned subtraction would yield no rows or wrap.
      const auto rows = triangulate ? size - 2 : 1;
      for (std::uint32_t t = 0; t < rows; ++t) {
        if (triangulate) {
          add_corner(corner[0]);
          add_corner(corner[t + 1]);
          add_corner(corner[t + 2]);
          out.triangle_face.push_back(source_face);
        } else {
          for (std::uint32_t k = 0; k < size; ++k) add_corner(corner[k]);
        }
        // Taken after the row's corners are added, so it marks the row's end. A triangle and then
        // a quad give 0, 3, 7, or 0, 3, 6, 9 when triangulated.
        out.face_offsets.push_back(static_cast<std::int64_t>(out.position.size()));
        out.material.push_back(material);
        out.smoothing.push_back(shape.smoothing[f]);
      }
      corner += size;
    }
    const VertexIndex* line = shape.line_corners.data();
    for (const std::int32_t size : shape.line_sizes) {
      for (std::int32_t k = 0; k < size; ++k) {
        out.line_position.push_back(line[k].position_index);
        out.line_texcoord.push_back(line[k].texcoord_index);
        // Positions 5, 6, 7 become the segments 5 6 and 6 7; a polyline of one corner is kept but
        // adds no segment.
        if (k > 0) {
          out.segments.push_back(line[k - 1].position_index);
          out.segments.push_back(line[k].position_index);
        }
      }
      out.line_offsets.push_back(static_cast<std::int64_t>(out.line_position.size()));
      line += size;
    }
    for (const VertexIndex& point : shape.points) out.points.push_back(point.position_index);
    range.face_end = out.material.size();
    range.polyline_end = out.line_offsets.size() - 1;
    range.segment_end = out.segments.size() / 2;
    range.point_end = out.points.size();
    out.shapes.push_back(range);
  }
  // Two quads give 4, a triangle and a quad give 0 for mixed sizes. Triangulated output and a
  // recipe without faces keep the initial 3.
  if (!triangulate && high != 0) out.face_size = low == high ? low : 0;
  return out;
}

void ExpectArray(const char* name, const Array<std::int64_t>& got,
                 const std::vector<std::int64_t>& want) {
  if (got.size != want.size()) {
    Fail(kWhere, std::string(name) + ": " + std::to_string(got.size) + " elements, expected " +
                     std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) Fail(kWhere, std::string(name) + ": element " + std::to_string(i));
  }
}

void ExpectScene(const Scene& scene, const Expected& want, bool triangulate) {
  if (scene.error.code) Fail(kWhere, "packing failed: " + korvex::fuzzing::CodeText(scene.error.code));
  ExpectArray("face_offsets", scene.face_offsets, want.face_offsets);
  ExpectArray("corner_position_idx", scene.corner_position_idx, want.position);
  ExpectArray("corner_texcoord_idx", scene.corner_texcoord_idx, want.texcoord);
  ExpectArray("corner_normal_idx", scene.corner_normal_idx, want.normal);
  ExpectArray("material_ids", scene.material_ids, want.material);
  ExpectArray("smoothing_groups", scene.smoothing_groups, want.smoothing);
  ExpectArray("triangle_face", scene.triangle_face, want.triangle_face);
  ExpectArray("line_offsets", scene.line_offsets, want.line_offsets);
  ExpectArray("line_position_idx", scene.line_position_idx, want.line_position);
  ExpectArray("line_texcoord_idx", scene.line_texcoord_idx, want.line_texcoord);
  ExpectArray("segments", scene.segments, want.segments);
  ExpectArray("points", scene.points, want.points);
  if (scene.face_size != want.face_size) Fail(kWhere, "face_size");
  if (scene.triangulated != triangulate) Fail(kWhere, "triangulated flag");
  if (scene.shapes.size() != want.shapes.size()) Fail(kWhere, "shape count");
  for (std::size_t s = 0; s < want.shapes.size(); ++s) {
    const korvex::SceneShape& a = scene.shapes[s];
    const korvex::SceneShape& b = want.shapes[s];
    if (a.name != b.name || a.face_begin != b.face_begin || a.face_end != b.face_end ||
        a.polyline_begin != b.polyline_begin || a.polyline_end != b.polyline_end ||
        a.segment_begin != b.segment_begin || a.segment_end != b.segment_end ||
        a.point_begin != b.point_begin || a.point_end != b.point_end) {
      Fail(kWhere, "shape " + std::to_string(s) + " ranges");
    }
  }
}

// The line offsets must be wholly empty here, without even the leading 0 that a successful packing
// of no polylines holds.
void ExpectBroken(const Scene& scene) {
  if (scene.error.code != korvex::make_error_code(korvex::ErrorCode::InternalError)) {
    Fail(kWhere, "an indescribable result packs with " +
                     korvex::fuzzing::CodeText(scene.error.code));
  }
  if (!scene.face_offsets.empty() || !scene.corner_position_idx.empty() ||
      !scene.line_offsets.empty() || !scene.points.empty() || !scene.shapes.empty() ||
      !scene.attributes.positions.empty()) {
    Fail(kWhere, "a failed packing holds data");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  Bytes in(data + 1, size - 1);
  const bool triangulate = (flags & kTriangulate) != 0;
  const std::uint64_t parts = 1 + ((flags >> kPartShift) & 7);
  // A minimum of 1 allows splitting even these small recipes, which hold at most 4 shapes of 11
  // faces.
  const std::uint64_t min_part = (flags & kLargeParts) ? korvex::detail::kMinFacesPerPart : 1;
  const Recipe recipe = Decode(in, (flags & kFree) != 0);

  const Scene scene = korvex::detail::PackScene(Build(recipe), triangulate, parts, min_part);
  if (!Describable(recipe)) {
    ExpectBroken(scene);
    return 0;
  }
  ExpectScene(scene, PackPlainly(recipe, triangulate), triangulate);
  if (scene.attributes.positions.size != 3 * recipe.positions) Fail(kWhere, "positions not taken over");

  // The public entry point packs alike.
  korvex::SceneOptions options;
  options.triangulate = triangulate;
  options.max_threads = parts;
  // Needs a second Build, as the first result was handed to PackScene. The expected scene does not
  // depend on the part count, so the same plain packing serves both calls.
  ExpectScene(korvex::MakeScene(Build(recipe), options), PackPlainly(recipe, triangulate),
              triangulate);
  return 0;
}
