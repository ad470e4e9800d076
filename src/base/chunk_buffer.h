// ChunkBuffer: the growable array in which a worker's chunk keeps its numbers.
//
// Writers Reserve() once per statement for the most elements that statement can append,
// then Append() without capacity checks. Growth at least doubles, with a floor of 4096;
// past 128 KiB it goes straight to a mapping of at least 1 MiB. A buffer may instead start
// in the unused end of another one (ContinueAfter), so that the chunks one worker fills in
// turn share its few large buffers rather than each faulting in small ones of its own.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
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
  // A deleter of 0 bytes over a non-null array marks memory borrowed from an earlier
  // buffer (ContinueAfter), which that buffer owns and frees.
  std::unique_ptr<T[], BufferMemoryRelease> data;
  // Of a borrowed array: the capacity of the buffer that owns it. Outgrown, the buffer
  // takes twice that, so a worker's buffers keep doubling from chunk to chunk. Of a buffer
  // without an array (FollowAfter): the capacity its first growth takes at least.
  std::uint64_t reach = 0;

  ChunkBuffer() = default;
  // A moved-from buffer is empty (no array, size and free 0), not a stale size over a
  // null array.
  ChunkBuffer(ChunkBuffer&& other) noexcept
      : size(std::exchange(other.size, 0)),
        free(std::exchange(other.free, 0)),
        data(std::move(other.data)),
        reach(std::exchange(other.reach, 0)) {}
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    size = std::exchange(other.size, 0);
    free = std::exchange(other.free, 0);
    data = std::move(other.data);
    reach = std::exchange(other.reach, 0);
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

  // Makes this empty buffer continue in the unused end of earlier, which must outlive it
  // and never append again (its free room is now this buffer's). A buffer of its own is
  // allocated only once that room is outgrown.
  void ContinueAfter(ChunkBuffer& earlier) noexcept {
    if (earlier.free == 0 || size != 0 || data != nullptr) return;
    data = std::unique_ptr<T[], BufferMemoryRelease>(earlier.data.get() + earlier.size,
                                                     BufferMemoryRelease{0});
    free = earlier.free;
    reach = earlier.borrowed() ? earlier.reach : earlier.capacity();
    earlier.free = 0;
  }

  // For this empty buffer, in place of ContinueAfter where earlier keeps its room (the
  // merge grows it into the result): the first growth takes at least earlier's capacity,
  // so that a worker's later chunks start in a mapping of huge pages as large as its
  // earlier one rather than grow from 4 KiB again, faulting their first megabytes in
  // small pages.
  void FollowAfter(const ChunkBuffer& earlier) noexcept {
    if (size != 0 || data != nullptr) return;
    reach = earlier.capacity();
  }

  bool borrowed() const noexcept { return data != nullptr && data.get_deleter().bytes == 0; }

  // Gives the pages of a mapped buffer's unused room back to the system once nothing will
  // be appended: the room of a worker's last buffer would otherwise stay resident to the
  // end of the parse wherever a huge page had been faulted in for its first elements.
  void DiscardUnusedRoom() noexcept {
    const std::uint64_t mapped = borrowed() ? reach * sizeof(T) : data.get_deleter().bytes;
    if (free == 0 || mapped < kMappedBufferBytes) return;
    DiscardPages(data.get() + size, static_cast<std::size_t>(free * sizeof(T)));
  }

  void RemoveLast() noexcept {
    --size;
    ++free;
  }

  // The elements as an Array that keeps this memory as it is, capacity and all (what lies
  // beyond size was never written); the buffer is left empty.
  // Borrowed memory is copied into memory of its own first. Throws std::bad_alloc only then.
  Array<T> TakeArray() {
    if (borrowed() && size != 0) {
      const auto bytes = static_cast<std::size_t>(size * sizeof(T));
      void* own = AllocateBufferMemory(bytes);
      std::memcpy(own, data.get(), bytes);
      (void)data.release();
      data = std::unique_ptr<T[], BufferMemoryRelease>(static_cast<T*>(own),
                                                       BufferMemoryRelease{bytes});
    }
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
    reach = 0;
    return array;
  }

  // Room for total elements in all, allocated exactly: the merge grows the first chunk's
  // buffer into the result's array and writes the other chunks' elements after its own
  // (then size = total and TakeArray). A mapping's pages move, neither copied nor faulted
  // in again (GrowBufferMemory). Only for memory of its own that lends to no later buffer,
  // whose pointers the move would leave dangling. Throws std::bad_alloc.
  void GrowTo(std::uint64_t total) {
    if (total <= capacity()) return;
    if (total > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const auto bytes = static_cast<std::size_t>(total * sizeof(T));
    void* grown = GrowBufferMemory(data.get(), data.get_deleter().bytes, bytes,
                                   static_cast<std::size_t>(size * sizeof(T)));
    (void)data.release();
    data = std::unique_ptr<T[], BufferMemoryRelease>(static_cast<T*>(grown),
                                                     BufferMemoryRelease{bytes});
    free = total - size;
    reach = 0;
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
    if (borrowed() && reach <= kMaxElements / 2 && capacity < 2 * reach) capacity = 2 * reach;
    if (data == nullptr && capacity < reach && reach <= kMaxElements / 2) capacity = reach;
    // Past kMappedOnceBytes a buffer goes straight to a mapping of kMappedBufferBytes: the
    // sizes between would be mapped afresh by malloc at every parse, while a mapping is
    // kept for the next one (only the pages written are ever resident).
    if (capacity * sizeof(T) > kMappedOnceBytes && capacity * sizeof(T) < kMappedBufferBytes) {
      capacity = kMappedBufferBytes / sizeof(T);
    }
    const std::size_t bytes = static_cast<std::size_t>(capacity * sizeof(T));
    const std::size_t used = static_cast<std::size_t>(size * sizeof(T));
    // A grant may be larger than asked for (a kept mapping): all of it is capacity.
    BufferGrant grant;
    if (borrowed()) {
      grant = AllocateBufferMemoryAtLeast(bytes);
      if (used != 0) std::memcpy(grant.memory, data.get(), used);
      // The room left behind is read by no one: of a mapped lender, its pages go back now
      // rather than stay resident to the end of the parse.
      if (reach * sizeof(T) >= kMappedBufferBytes) {
        DiscardPages(data.get(), static_cast<std::size_t>((size + free) * sizeof(T)));
      }
    } else {
      grant = GrowBufferMemoryAtLeast(data.get(), data.get_deleter().bytes, bytes, used);
    }
    (void)data.release();
    data = std::unique_ptr<T[], BufferMemoryRelease>(static_cast<T*>(grant.memory),
                                                     BufferMemoryRelease{grant.bytes});
    reach = 0;
    free = grant.bytes / sizeof(T) - size;
  }
};

}  // namespace korvex::detail
