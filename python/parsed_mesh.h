// ParsedMesh: the single-shape, tensor-shaped mesh that the meshload module hands to Python.
// Every array is a row-major Matrix: its elements and its column count, the row count
// derived. A moved-from matrix (and so a moved-from mesh) is left in its default state, so
// its shape never describes storage it no longer owns.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "korvex/array.h"
#include "korvex/result.h"
#include "module_support.h"

namespace meshload {

// Elements in rows of cols(); an empty matrix has kDefaultCols columns and no storage.
template <class T, std::uint64_t kDefaultCols>
class Matrix {
 public:
  Matrix() = default;

  // Takes over elements (a whole number of rows of cols, cols > 0) without copying them.
  Matrix(korvex::Array<T>&& elements, std::uint64_t cols) noexcept
      : elements_(std::exchange(elements, korvex::Array<T>())), cols_(cols) {}

  // rows * cols elements, left unwritten for the caller to fill. Throws std::bad_alloc.
  static Matrix Allocate(std::uint64_t rows, std::uint64_t cols) {
    return Matrix(korvex::Array<T>::Allocate(rows * cols), cols);
  }

  Matrix(const Matrix& other)
      : elements_(korvex::Array<T>::Allocate(other.size())), cols_(other.cols_) {
    if (!other.empty()) std::memcpy(elements_.begin(), other.data(), other.size() * sizeof(T));
  }
  Matrix(Matrix&& other) noexcept
      : elements_(std::exchange(other.elements_, korvex::Array<T>())),
        cols_(std::exchange(other.cols_, kDefaultCols)) {}
  Matrix& operator=(Matrix other) noexcept {  // a copy or a move, then swapped in
    std::swap(elements_, other.elements_);
    std::swap(cols_, other.cols_);
    return *this;
  }
  ~Matrix() = default;

  std::uint64_t rows() const noexcept { return cols_ == 0 ? 0 : elements_.size / cols_; }
  std::uint64_t cols() const noexcept { return cols_; }
  std::uint64_t size() const noexcept { return elements_.size; }
  bool empty() const noexcept { return elements_.size == 0; }
  T* data() noexcept { return elements_.begin(); }
  const T* data() const noexcept { return elements_.begin(); }
  const T* begin() const noexcept { return elements_.begin(); }
  const T* end() const noexcept { return elements_.end(); }
  T& operator[](std::uint64_t i) noexcept { return elements_[i]; }
  const T& operator[](std::uint64_t i) const noexcept { return elements_[i]; }

 private:
  korvex::Array<T> elements_;
  std::uint64_t cols_ = kDefaultCols;
};

struct ParsedMesh {
  Matrix<std::int64_t, 3> faces;         // position index of every face corner
  Matrix<std::int64_t, 3> texcoord_idx;  // texture coordinate index per corner, -1 for none
  Matrix<std::int64_t, 3> normal_idx;    // normal index per corner, -1 for none
  Matrix<std::int64_t, 2> lines;         // two position indices per segment
  Matrix<std::int64_t, 1> material_ids;  // one per face, -1 for none
  Matrix<float, 3> positions;
  Matrix<float, 3> normals;
  Matrix<float, 2> texcoords;
};

// Converts a successful single-shape parse into a ParsedMesh through the library's one
// packing (korvex::MakeScene, on up to max_threads threads, 0 = all): the attribute arrays
// are taken over as they are, the corners become the (F, k) tables, the segments the
// lines. Throws std::runtime_error with
//   "Error loading OBJ file: '<message of result.error.code>'"  when the parse failed,
//   "Multi-shape OBJ files not supported."                       for two or more shapes,
//   "All faces in OBJ mesh must have the same number of vertices." for mixed face arities;
// std::bad_alloc when memory runs out. result keeps what was not taken over.
ParsedMesh MakeParsedMesh(korvex::ParseResult&& result, std::uint64_t max_threads = 0);

// MakeParsedMesh with the packing already prepared from this result (null: prepared here,
// on every hardware thread), as LoadObjFile has its parse prepare it.
ParsedMesh MakeParsedMesh(korvex::ParseResult&& result, korvex::detail::PreparedPacking&& prepared);

// Whether MakeParsedMesh packs this result: a successful parse of at most one shape.
bool PacksIntoParsedMesh(const korvex::ParseResult& result) noexcept;

// Why a mesh restored from outside (a pickle) cannot be used, or nullptr when it can: every
// index must name an element of its array (-1 allowed for texture coordinates, normals and
// material ids), the corner tables must have one shape, 3 to 255 columns, and the material
// ids one per face (or none). One pass over every index array.
const char* CheckParsedMesh(const ParsedMesh& mesh) noexcept;

}  // namespace meshload
