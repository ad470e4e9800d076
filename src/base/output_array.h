// Result arrays: allocated once at their final size and written from end to end right away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "base/buffer_memory.h"
#include "korvex/array.h"

namespace korvex::detail {

// count elements, unwritten. Arrays of kMappedOnceBytes and more are mapped
// (buffer_memory.h), backed by huge pages when very large, and mostly memory that an
// earlier result or parse released, so that filling them costs no page faults. Throws
// std::bad_alloc.
template <class T>
Array<T> AllocateOutputArray(std::uint64_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>);
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
  if (bytes < kMappedOnceBytes) return Array<T>::Allocate(count);
  Array<T> array;
  array.data = std::unique_ptr<T[], ArrayRelease<T>>(
      static_cast<T*>(AllocateOnceMemory(bytes)), ArrayRelease<T>{&ReleaseOnceMemory, bytes});
  array.size = count;
  return array;
}

}  // namespace korvex::detail
