// Moved-from state of every owning type of the result model: after a move construction or
// a move assignment the source holds nothing (every Array without a buffer and of size 0,
// every string and list empty) and the target holds everything the source held.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/scene.h"

namespace korvex {
namespace {

// The names of the parts of a value that still own something.
using Parts = std::vector<std::string>;

// Reports the array if any one of the three signs of ownership remains. A move that clears data
// but leaves the old size is therefore still caught.
template <class T>
void Collect(const Array<T>& array, const std::string& name, Parts& parts) {
  if (array.data != nullptr || array.size != 0 || !array.empty()) parts.push_back(name);
}
void Collect(const std::string& text, const std::string& name, Parts& parts) {
  if (!text.empty()) parts.push_back(name);
}
// Looks only at whether the list has elements and does not go into them, so a vector of shapes
// counts as one part however much each shape holds.
template <class T>
void Collect(const std::vector<T>& list, const std::string& name, Parts& parts) {
  if (!list.empty()) parts.push_back(name);
}

// Gives an array of count elements, each written with T{}, so that nothing depends on what
// Allocate leaves in the buffer. A count of zero would hold nothing, so callers pass at least one.
template <class T>
Array<T> Filled(std::uint64_t count) {
  Array<T> array = Array<T>::Allocate(count);
  for (T& element : array) element = T{};
  return array;
}

// The CollectAll overloads walk a value member by member and add the path of each part that still
// holds something. The prefix grows on the way down: a Shape starts with "", passes "mesh." on,
// and its index array is reported as "mesh.indices". A member missing here goes unnoticed by the
// tests, as they compare only the reported names.
void CollectAll(const Attributes& a, const std::string& at, Parts& parts) {
  Collect(a.positions, at + "positions", parts);
  Collect(a.texcoords, at + "texcoords", parts);
  Collect(a.normals, at + "normals", parts);
  Collect(a.colors, at + "colors", parts);
}
void CollectAll(const Mesh& m, const std::string& at, Parts& parts) {
  Collect(m.indices, at + "indices", parts);
  Collect(m.num_face_vertices, at + "num_face_vertices", parts);
  Collect(m.material_ids, at + "material_ids", parts);
  Collect(m.smoothing_group_ids, at + "smoothing_group_ids", parts);
}
void CollectAll(const Lines& l, const std::string& at, Parts& parts) {
  Collect(l.indices, at + "indices", parts);
  Collect(l.num_line_vertices, at + "num_line_vertices", parts);
}
void CollectAll(const Points& p, const std::string& at, Parts& parts) {
  Collect(p.indices, at + "indices", parts);
}
// Calls the overloads for Mesh, Lines and Points, which have to be declared above it.
void CollectAll(const Shape& s, const std::string& at, Parts& parts) {
  Collect(s.name, at + "name", parts);
  CollectAll(s.mesh, at + "mesh.", parts);
  CollectAll(s.lines, at + "lines.", parts);
  CollectAll(s.points, at + "points.", parts);
}
void CollectAll(const Material& m, const std::string& at, Parts& parts) {
  // Holds pointers to the strings, so the material's own members are examined and not copies. The
  // same members have to be set in MakeFilled<Material>; one that is left out there is never
  // reported as held, and its move goes untested.
  const std::pair<const std::string*, const char*> strings[] = {
      {&m.name, "name"},
      {&m.ambient_texture, "ambient_texture"},
      {&m.diffuse_texture, "diffuse_texture"},
      {&m.specular_texture, "specular_texture"},
      {&m.specular_exponent_texture, "specular_exponent_texture"},
      {&m.bump_texture, "bump_texture"},
      {&m.displacement_texture, "displacement_texture"},
      {&m.dissolve_texture, "dissolve_texture"},
      {&m.reflection_texture, "reflection_texture"},
      {&m.roughness_texture, "roughness_texture"},
      {&m.metallic_texture, "metallic_texture"},
      {&m.sheen_texture, "sheen_texture"},
      {&m.emissive_texture, "emissive_texture"},
      {&m.normal_texture, "normal_texture"},
  };
  for (const auto& [text, name] : strings) Collect(*text, at + name, parts);
}
void CollectAll(const ParseResult& r, const std::string& at, Parts& parts) {
  CollectAll(r.attributes, at + "attributes.", parts);
  Collect(r.shapes, at + "shapes", parts);
  Collect(r.materials, at + "materials", parts);
  // Only the text of the error is checked. The std::error_code beside it is a number and a
  // category pointer, owns nothing, and may keep its value after a move.
  Collect(r.error.line, at + "error.line", parts);
}
void CollectAll(const SceneWarning& w, const std::string& at, Parts& parts) {
  // Tested directly, as the Collect overloads are written for Array, string and vector.
  if (!w.path.empty()) parts.push_back(at + "path");
  Collect(w.message, at + "message", parts);
}
void CollectAll(const Scene& s, const std::string& at, Parts& parts) {
  CollectAll(s.attributes, at + "attributes.", parts);
  // The twelve index arrays share one element type, so one loop covers them; the shapes, materials
  // and warnings are vectors and are tested as lists below.
  const std::pair<const Array<std::int64_t>*, const char*> arrays[] = {
      {&s.face_offsets, "face_offsets"},
      {&s.corner_position_idx, "corner_position_idx"},
      {&s.corner_texcoord_idx, "corner_texcoord_idx"},
      {&s.corner_normal_idx, "corner_normal_idx"},
      {&s.material_ids, "material_ids"},
      {&s.smoothing_groups, "smoothing_groups"},
      {&s.triangle_face, "triangle_face"},
      {&s.line_offsets, "line_offsets"},
      {&s.line_position_idx, "line_position_idx"},
      {&s.line_texcoord_idx, "line_texcoord_idx"},
      {&s.segments, "segments"},
      {&s.points, "points"},
  };
  for (const auto& [array, name] : arrays) Collect(*array, at + name, parts);
  Collect(s.shapes, at + "shapes", parts);
  Collect(s.materials, at + "materials", parts);
  if (!s.material_directory.empty()) parts.push_back(at + "material_directory");
  Collect(s.warnings, at + "warnings", parts);
  Collect(s.error.line, at + "error.line", parts);
}
// Lets a bare Array stand in the type list beside the structs; it is reported as the single part
// "array".
template <class T>
void CollectAll(const Array<T>& array, const std::string& at, Parts& parts) {
  Collect(array, at + "array", parts);
}

// Lists the held parts in a fixed order, so two lists can be compared with ==. The list tells
// which parts hold something, not what they hold. This template has to stay below every CollectAll
// overload: argument-dependent lookup does not search an unnamed namespace inside korvex, so only
// overloads declared earlier are found.
template <class T>
Parts Holdings(const T& value) {
  Parts parts;
  CollectAll(value, "", parts);
  return parts;
}

// A value in which every owned part holds something; long strings, so that none fits in
// a string's own small buffer and a move has to hand a heap buffer over.
const std::string kLong(64, 'x');

// Has no general definition, so a type added to OwningTypes without its own specialization fails
// to link. The specializations below name no template argument, as it is deduced from the return
// type.
template <class T>
T MakeFilled();

template <>
Array<float> MakeFilled() { return Filled<float>(7); }
template <>
Array<VertexIndex> MakeFilled() { return Filled<VertexIndex>(3); }
template <>
Attributes MakeFilled() {
  Attributes a;
  a.positions = Filled<float>(6);
  a.texcoords = Filled<float>(4);
  a.normals = Filled<float>(6);
  a.colors = Filled<float>(6);
  return a;
}
// The sizes are those of one triangle, but the elements are all T{}, so the face's corner count is
// 0. That is enough here because nothing reads the mesh as geometry.
template <>
Mesh MakeFilled() {
  Mesh m;
  m.indices = Filled<VertexIndex>(3);
  m.num_face_vertices = Filled<std::uint8_t>(1);
  m.material_ids = Filled<std::int32_t>(1);
  m.smoothing_group_ids = Filled<std::uint32_t>(1);
  return m;
}
template <>
Lines MakeFilled() {
  Lines l;
  l.indices = Filled<VertexIndex>(2);
  l.num_line_vertices = Filled<std::int32_t>(1);
  return l;
}
template <>
Points MakeFilled() {
  Points p;
  p.indices = Filled<VertexIndex>(1);
  return p;
}
// Uses the specializations for Mesh, Lines and Points, which must be declared before this first
// use, or the general template would be chosen for them too early.
template <>
Shape MakeFilled() {
  Shape s;
  s.name = kLong;
  s.mesh = MakeFilled<Mesh>();
  s.lines = MakeFilled<Lines>();
  s.points = MakeFilled<Points>();
  return s;
}
template <>
Material MakeFilled() {
  Material m;
  // Every string gets its own 64-character copy, so each one owns a separate heap buffer.
  for (std::string* text :
       {&m.name, &m.ambient_texture, &m.diffuse_texture, &m.specular_texture,
        &m.specular_exponent_texture, &m.bump_texture, &m.displacement_texture,
        &m.dissolve_texture, &m.reflection_texture, &m.roughness_texture, &m.metallic_texture,
        &m.sheen_texture, &m.emissive_texture, &m.normal_texture}) {
    *text = kLong;
  }
  return m;
}
template <>
ParseResult MakeFilled() {
  ParseResult r;
  r.attributes = MakeFilled<Attributes>();
  // One element is enough to make the list count as held.
  r.shapes.push_back(MakeFilled<Shape>());
  r.materials.push_back(MakeFilled<Material>());
  r.error.line = kLong;
  return r;
}

template <>
SceneWarning MakeFilled() {
  SceneWarning w;
  w.path = "/" + kLong;
  w.message = kLong;
  return w;
}
template <>
Scene MakeFilled() {
  Scene s;
  s.attributes = MakeFilled<Attributes>();
  for (Array<std::int64_t>* array :
       {&s.face_offsets, &s.corner_position_idx, &s.corner_texcoord_idx, &s.corner_normal_idx,
        &s.material_ids, &s.smoothing_groups, &s.triangle_face, &s.line_offsets,
        &s.line_position_idx, &s.line_texcoord_idx, &s.segments, &s.points}) {
    *array = Filled<std::int64_t>(2);
  }
  // A default shape suffices, because the list is judged by its length and not by what its shape
  // contains.
  s.shapes.emplace_back();
  s.materials.push_back(MakeFilled<Material>());
  s.material_directory = "/" + kLong;
  s.warnings.push_back(MakeFilled<SceneWarning>());
  s.error.line = kLong;
  return s;
}

// The fixture has no state; it exists so that each test below is instantiated once for every type
// in OwningTypes, which gives 22 tests for the 11 types.
template <class T>
class MovedFrom : public ::testing::Test {};

using OwningTypes = ::testing::Types<Array<float>, Array<VertexIndex>, Attributes, Mesh, Lines,
                                     Points, Shape, Material, ParseResult, SceneWarning, Scene>;
TYPED_TEST_SUITE(MovedFrom, OwningTypes);

TYPED_TEST(MovedFrom, MoveConstructionEmptiesTheSource) {
  TypeParam source = MakeFilled<TypeParam>();
  // Taken before the move, as afterwards the source can no longer tell what it held.
  const Parts everything = Holdings(source);
  // Without this, a type whose MakeFilled sets nothing would pass, since all the lists compared
  // below would be empty.
  ASSERT_FALSE(everything.empty());
  TypeParam target(std::move(source));
  EXPECT_EQ(Holdings(source), Parts{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Holdings(target), everything);
}

TYPED_TEST(MovedFrom, MoveAssignmentEmptiesTheSource) {
  TypeParam source = MakeFilled<TypeParam>();
  // Both values start with the same parts, so an assignment that did nothing would show in the
  // source's list and not in the target's.
  TypeParam target = MakeFilled<TypeParam>();  // what it held before is released
  const Parts everything = Holdings(source);
  target = std::move(source);
  EXPECT_EQ(Holdings(source), Parts{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Holdings(target), everything);
}

// A moved-from Array is a usable empty Array: a range over it does nothing, and it can be
// assigned again. Moving one into itself keeps its elements.
TEST(MovedFromArray, IsAnEmptyArray) {
  Array<std::int32_t> source = Array<std::int32_t>::Allocate(4);
  for (std::int32_t& v : source) v = 5;
  Array<std::int32_t> target(std::move(source));
  // Adds up element values, so a source that still ranged over its old four elements would give 4
  // * 5 = 20 and not 0.
  std::uint64_t visited = 0;
  for (std::int32_t v : source) visited += static_cast<std::uint64_t>(v);  // NOLINT
  EXPECT_EQ(visited, 0u);
  EXPECT_EQ(source.begin(), source.end());
  EXPECT_TRUE(source.empty());

  // Moves the elements back into the emptied array, which shows that being moved from does not
  // prevent later use.
  source = std::move(target);
  ASSERT_EQ(source.size, 4u);
  EXPECT_EQ(source[3], 5);

  // The move goes through a reference because compilers warn about a variable moved into itself by
  // name. An assignment that released its own buffer before taking over the source's would lose
  // the four elements here.
  Array<std::int32_t>& same = source;
  source = std::move(same);
  // Checked before the element is read, as source[0] on an emptied array would read through null.
  ASSERT_EQ(source.size, 4u);
  ASSERT_NE(source.data, nullptr);
  EXPECT_EQ(source[0], 5);
}

}  // namespace
}  // namespace korvex
