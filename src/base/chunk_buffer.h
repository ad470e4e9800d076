// ChunkBuffer: the growable array in which a worker's chunk keeps its numbers.
//
// Writers Reserve() once per statement for the most elements that statement can append,
// then Append() without capacity checks. Growth at least doubles, with a floor of 4096;
// past 128 KiB it goes straight to a mapping of at least 1 MiB.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/buffer_memory.h"
#include "korvex/array.h"

namespace korvex::detail {

template <class T>
struct ChunkBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

  std::uint64_t size = 0;  // elements in use
  std::uint64_t free = 0;  // elements that still fit without growing
  // Entries beyond size are uninitialised. The array is buffer memory (buffer_memory.h),
  // moved by realloc or memcpy when it grows, which T being trivially copyable allows.
  std::unique_ptr<T[], BufferMemoryRelease> data;

  ChunkBuffer() = default;
  // A moved-from buffer is empty (no array, size and free 0), not a stale size over a
  // null array.
  ChunkBuffer(ChunkBuffer&& other) noexcept
      : size(std::exchange(other.size, 0)),
        free(std::exchange(other.free, 0)),
        data(std::move(other.data)) {}
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    size = std::exchange(other.size, 0);
    free = std::exchange(other.free, 0);
    data = std::move(other.data);
    return *this;
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // Ensures room for n more elements. Throws std::bad_alloc, also when the byte size of
  // the new capacity would not fit in size_t.
  void Reserve(std::uint64_t n) {
    if (free >= n) return;
    Grow(n);
  }

  void Append(T value) noexcept {
    data[size] = value;
    ++size;
    --free;
  }

  void RemoveLast() noexcept {
    --size;
    ++free;
  }

  // The elements as an Array that keeps this memory as it is, capacity and all (what lies
  // beyond size was never written); the buffer is left empty.
  Array<T> TakeArray() noexcept {
    Array<T> array;
    if (size != 0) {
      const std::size_t bytes = data.get_deleter().bytes;
      array.data = std::unique_ptr<T[], ArrayRelease<T>>(
          data.release(), ArrayRelease<T>{&ReleaseBufferMemory, bytes});
      array.size = size;
    }
    data.reset();
    size = 0;
    free = 0;
    return array;
  }

  std::uint64_t capacity() const noexcept { return size + free; }
  bool empty() const noexcept { return size == 0; }

 private:
  void Grow(std::uint64_t n) {
    constexpr std::uint64_t kMaxElements = SIZE_MAX / sizeof(T);
    if (n > kMaxElements || size > kMaxElements - n) throw std::bad_alloc();
    std::uint64_t wanted = size + n;
    if (wanted > kMaxElements / 2) throw std::bad_alloc();
    std::uint64_t capacity = wanted * 2 < 4096 ? 4096 : wanted * 2;
    // Past kMappedOnceBytes a buffer goes straight to a mapping of kMappedBufferBytes: the
    // sizes between would be mapped afresh by malloc at every parse, while a mapping is
    // kept for the next one (only the pages written are ever resident).
    if (capacity * sizeof(T) > kMappedOnceBytes && capacity * sizeof(T) < kMappedBufferBytes) {
      capacity = kMappedBufferBytes / sizeof(T);
    }
    const std::size_t bytes = static_cast<std::size_t>(capacity * sizeof(T));
    void* grown = GrowBufferMemory(data.get(), data.get_deleter().bytes, bytes,
                                   static_cast<std::size_t>(size * sizeof(T)));
    (void)data.release();
    data = std::unique_ptr<T[], BufferMemoryRelease>(static_cast<T*>(grown),
                                                     BufferMemoryRelease{bytes});
    free = capacity - size;
  }
};

}  // namespace korvex::detail
