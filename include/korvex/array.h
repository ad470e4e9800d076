// Array: an owned buffer allocated once at its final size, plus its element count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace korvex {

// How an Array's buffer goes: by delete[], unless the library handed over memory of its
// own (a parse buffer taken over as it is), which comes with its release and byte size.
template <class T>
struct ArrayRelease {
  void (*release)(void* memory, std::size_t bytes) noexcept = nullptr;
  std::size_t bytes = 0;
  void operator()(T* elements) const noexcept {
    if (release != nullptr) {
      release(elements, bytes);
    } else {
      delete[] elements;
    }
  }
};

// Move-only. Allocate() uses array new without value-initialisation, so the elements of
// a trivial type are left unwritten: the producer writes every one of them. An empty
// Array owns no buffer and has size 0; a moved-from Array is empty.
template <class T>
struct Array {
  std::unique_ptr<T[], ArrayRelease<T>> data;
  std::uint64_t size = 0;

  Array() = default;
  Array(Array&& other) noexcept : data(std::move(other.data)), size(other.size) {
    other.size = 0;
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      data = std::move(other.data);
      size = other.size;
      other.size = 0;
    }
    return *this;
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // Throws std::bad_alloc when the memory cannot be had.
  static Array Allocate(std::uint64_t count) {
    Array array;
    if (count != 0) {
      array.data.reset(new T[count]);
      array.size = count;
    }
    return array;
  }

  bool empty() const noexcept { return size == 0; }
  T* begin() noexcept { return data.get(); }
  T* end() noexcept { return data.get() + size; }
  const T* begin() const noexcept { return data.get(); }
  const T* end() const noexcept { return data.get() + size; }
  T& operator[](std::uint64_t i) noexcept { return data[i]; }
  const T& operator[](std::uint64_t i) const noexcept { return data[i]; }
};

}  // namespace korvex
