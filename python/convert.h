// What both Python APIs share when they hand library data to Python and take it back:
// text and paths decoded without loss, and arrays pickled as (rows, cols, bytes) entries
// that are checked before anything is built from them. Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <nanobind/nanobind.h>

#include "korvex/array.h"

namespace meshload {

namespace nb = nanobind;

// Bytes of the input (names, lines) as str: UTF-8, and every byte that is not part of
// valid UTF-8 kept as a lone surrogate ("surrogateescape"), so that encoding the str
// the same way gives the bytes back.
nb::str Text(std::string_view bytes);

// A path as os.fsdecode gives it: the file system encoding with surrogateescape.
nb::str PathText(const std::filesystem::path& path);

// One pickled array: (rows, cols, the elements' bytes).
template <class T>
nb::tuple ArrayState(const T* data, std::uint64_t rows, std::uint64_t cols) {
  return nb::make_tuple(rows, cols,
                        nb::bytes(reinterpret_cast<const char*>(data), rows * cols * sizeof(T)));
}

// Raises ValueError("<what> state does not match its shape: <why>").
[[noreturn]] void BadState(const char* what, const char* why);

struct RestoredShape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// The elements of a pickled array, whose columns must be `cols` (0: any count from
// min_cols to max_cols). Raises ValueError through BadState for an entry of another form.
template <class T>
korvex::Array<T> RestoreArray(const char* what, nb::handle entry, std::uint64_t cols,
                              RestoredShape& shape, std::uint64_t min_cols = 1,
                              std::uint64_t max_cols = 1) {
  if (!nb::isinstance<nb::tuple>(entry) || nb::len(entry) != 3) BadState(what, "not an array");
  const nb::tuple parts = nb::borrow<nb::tuple>(entry);
  if (!nb::isinstance<nb::int_>(parts[0]) || !nb::isinstance<nb::int_>(parts[1]) ||
      !nb::isinstance<nb::bytes>(parts[2])) {
    BadState(what, "not an array");
  }
  std::uint64_t rows = 0;
  if (!nb::try_cast(parts[0], rows) || !nb::try_cast(parts[1], shape.cols)) {
    BadState(what, "array shape out of range");
  }
  const bool cols_ok = cols != 0 ? shape.cols == cols
                                 : shape.cols >= min_cols && shape.cols <= max_cols;
  if (!cols_ok) BadState(what, "array of the wrong column count");
  const nb::bytes data = nb::borrow<nb::bytes>(parts[2]);
  // Checked without forming rows * cols, which may overflow.
  const std::size_t elements = data.size() / sizeof(T);
  if (elements * sizeof(T) != data.size() || elements % shape.cols != 0 ||
      rows != elements / shape.cols) {
    BadState(what, "array size does not match its shape");
  }
  shape.rows = rows;
  korvex::Array<T> array = korvex::Array<T>::Allocate(elements);
  if (elements != 0) std::memcpy(array.begin(), data.c_str(), data.size());
  return array;
}

}  // namespace meshload
