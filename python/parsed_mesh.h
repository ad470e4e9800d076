// ParsedMesh: the single-shape, tensor-shaped mesh that the meshload module hands to Python.
// Every array is row-major with its (rows, cols) pair beside it; a moved-from mesh is left in
// the default state, so its counts never describe storage it no longer owns.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex/result.h"

namespace meshload {

// An allocator whose value-less construct() default-initialises: resize() of a vector of
// scalars then leaves the new elements unwritten instead of zero-filling memory that the
// conversion overwrites at once.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>& other) noexcept : std::allocator<T>(other) {}

  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

struct ParsedMesh {
  Buffer<std::int64_t> faces;         // position index of every face corner
  Buffer<std::int64_t> texcoord_idx;  // texture coordinate index per corner, -1 for none
  Buffer<std::int64_t> normal_idx;    // normal index per corner, -1 for none
  std::uint64_t face_rows = 0;        // shared by faces, texcoord_idx and normal_idx
  std::uint64_t face_cols = 3;

  Buffer<std::int64_t> lines;  // two position indices per segment
  std::uint64_t line_rows = 0;
  std::uint64_t line_cols = 2;

  Buffer<std::int64_t> material_ids;  // one per face, -1 for none
  std::uint64_t material_id_rows = 0;
  std::uint64_t material_id_cols = 1;

  Buffer<float> positions;
  std::uint64_t position_rows = 0;
  std::uint64_t position_cols = 3;

  Buffer<float> normals;
  std::uint64_t normal_rows = 0;
  std::uint64_t normal_cols = 3;

  Buffer<float> texcoords;
  std::uint64_t texcoord_rows = 0;
  std::uint64_t texcoord_cols = 2;

  ParsedMesh() = default;
  ParsedMesh(const ParsedMesh&) = default;
  ParsedMesh& operator=(const ParsedMesh&) = default;
  ParsedMesh(ParsedMesh&& other) noexcept;
  ParsedMesh& operator=(ParsedMesh&& other) noexcept;
  ~ParsedMesh() = default;
};

// Converts a successful single-shape parse into a ParsedMesh, copying attributes and
// widening every index to 64 bits. Throws std::runtime_error with
//   "Error loading OBJ file: '<message of result.error.code>'"  when the parse failed,
//   "Multi-shape OBJ files not supported."                       for two or more shapes,
//   "All faces in OBJ mesh must have the same number of vertices." for mixed face arities;
// std::bad_alloc when memory runs out.
ParsedMesh MakeParsedMesh(const korvex::ParseResult& result);

}  // namespace meshload
