// ChunkBuffer: the growth rule (floor 4096, else twice size + n), appends that never
// reallocate, RemoveLast, byte-size overflow failing like bad_alloc, moves, growth to an
// exact total, and buffers that continue in the unused end of another or follow it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "base/chunk_buffer.h"
#include "korvex/result.h"
#include "obj/chunk.h"

namespace korvex::detail {
namespace {

TEST(ChunkBuffer, FreshBufferOwnsNothing) {
  ChunkBuffer<float> buffer;
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.free, 0u);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_TRUE(buffer.empty());
  buffer.Reserve(0);  // room for nothing is already there
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(ChunkBuffer, FirstReserveGivesTheFloorCapacity) {
  struct Case {
    std::uint64_t request;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {1, 4096}, {3, 4096}, {1001, 4096}, {2048, 4096}, {2049, 4098}, {5000, 10000},
      // Past 128 KiB straight to a 1 MiB mapping; from 1 MiB on doubling again.
      {65536, 131072}, {65537, 1048576}, {500000, 1048576}, {600000, 1200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ChunkBuffer<std::uint8_t> buffer;
    buffer.Reserve(c.request);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.free, c.capacity);
  }
}

TEST(ChunkBuffer, GrowthDoublesSizePlusRequestAndKeepsContents) {
  ChunkBuffer<VertexIndex> buffer;
  buffer.Reserve(1);
  for (std::int32_t i = 0; i < 4095; ++i) buffer.Append({i, -i, i * 2});
  ASSERT_EQ(buffer.free, 1u);
  const VertexIndex* before = buffer.data.get();

  buffer.Reserve(1);  // fits: nothing happens
  EXPECT_EQ(buffer.data.get(), before);
  EXPECT_EQ(buffer.free, 1u);

  buffer.Reserve(3);  // 4095 used, 1 free: 2 * (4095 + 3)
  EXPECT_EQ(buffer.size, 4095u);
  EXPECT_EQ(buffer.capacity(), 8196u);
  EXPECT_EQ(buffer.free, 8196u - 4095u);
  for (std::int32_t i = 0; i < 4095; ++i) {
    ASSERT_EQ(buffer.data[i].position_index, i);
    ASSERT_EQ(buffer.data[i].texcoord_index, -i);
    ASSERT_EQ(buffer.data[i].normal_index, i * 2);
  }
}

// Growth passes from malloc to a mapping, then through mappings large enough for huge
// pages (grown in place or moved by the system); every element written stays.
TEST(ChunkBuffer, GrowthThroughLargeMappingsKeepsContents) {
  ChunkBuffer<std::uint32_t> buffer;
  constexpr std::uint32_t kCount = 12u << 20;  // 48 MiB of elements at the end
  for (std::uint32_t i = 0; i < kCount; ++i) {
    buffer.Reserve(1);
    buffer.Append(i * 2654435761u);
  }
  ASSERT_EQ(buffer.size, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    if (buffer.data[i] != i * 2654435761u) {
      FAIL() << "element " << i << " lost in growth";
    }
  }
}

TEST(ChunkBuffer, AppendAfterReserveNeverReallocates) {
  ChunkBuffer<float> buffer;
  buffer.Reserve(1);  // the floor: room for 4096
  const float* data = buffer.data.get();
  for (int i = 0; i < 4096; ++i) buffer.Append(static_cast<float>(i));
  EXPECT_EQ(buffer.data.get(), data);
  EXPECT_EQ(buffer.size, 4096u);
  EXPECT_EQ(buffer.free, 0u);
  EXPECT_EQ(buffer.data[4095], 4095.0f);
}

TEST(ChunkBuffer, RemoveLastMakesRoomForExactlyOneMore) {
  ChunkBuffer<float> buffer;
  buffer.Reserve(3);
  buffer.Append(1.0f);
  buffer.Append(2.0f);
  buffer.Append(3.0f);
  buffer.RemoveLast();
  EXPECT_EQ(buffer.size, 2u);
  EXPECT_EQ(buffer.free, 4094u);
  buffer.Append(4.0f);
  EXPECT_EQ(buffer.data[1], 2.0f);
  EXPECT_EQ(buffer.data[2], 4.0f);
}

TEST(ChunkBuffer, ByteSizeOverflowFailsLikeBadAlloc) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t requests[] = {
      kMax,                            // n alone overflows
      kMax / sizeof(VertexIndex),      // n fits, twice n does not
      kMax / sizeof(VertexIndex) / 2 + 1,  // only the doubled capacity overflows
  };
  for (std::uint64_t request : requests) {
    SCOPED_TRACE(request);
    ChunkBuffer<VertexIndex> buffer;
    EXPECT_THROW(buffer.Reserve(request), std::bad_alloc);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.free, 0u);
  }
  // size + n wrapping around must not turn into a small allocation.
  ChunkBuffer<float> buffer;
  buffer.Reserve(4);
  buffer.Append(1.0f);
  EXPECT_THROW(buffer.Reserve(kMax), std::bad_alloc);
  EXPECT_EQ(buffer.size, 1u);
  EXPECT_EQ(buffer.data[0], 1.0f);
}

TEST(ChunkBuffer, MoveLeavesTheSourceEmpty) {
  ChunkBuffer<float> source;
  source.Reserve(2);
  source.Append(5.0f);
  const float* data = source.data.get();

  ChunkBuffer<float> moved(std::move(source));
  EXPECT_EQ(moved.data.get(), data);
  EXPECT_EQ(moved.size, 1u);
  EXPECT_EQ(moved.free, 4095u);
  EXPECT_EQ(source.data, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.size, 0u);
  EXPECT_EQ(source.free, 0u);

  ChunkBuffer<float> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data.get(), data);
  EXPECT_EQ(assigned.size, 1u);
  EXPECT_EQ(moved.size, 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.free, 0u);

  // A moved-from buffer is usable again.
  moved.Reserve(1);
  moved.Append(6.0f);
  EXPECT_EQ(moved.data[0], 6.0f);
}

// The array keeps the buffer's memory, malloc'ed or mapped, and releases it the same way
// (the sanitizer builds see a mismatch); an empty buffer gives an empty array.
TEST(ChunkBuffer, TakeArrayKeepsTheMemoryAndEmptiesTheBuffer) {
  for (std::uint64_t n : {0u, 1u, 5000u, 1u << 20}) {
    SCOPED_TRACE(n);
    ChunkBuffer<std::int32_t> buffer;
    buffer.Reserve(n + 1);
    for (std::uint64_t i = 0; i < n; ++i) buffer.Append(static_cast<std::int32_t>(i));
    const std::int32_t* data = buffer.data.get();

    Array<std::int32_t> array = buffer.TakeArray();
    EXPECT_EQ(array.size, n);
    EXPECT_EQ(array.data.get(), n == 0 ? nullptr : data);
    if (n != 0) {
      EXPECT_EQ(array[n - 1], static_cast<std::int32_t>(n - 1));
    }
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.free, 0u);

    Array<std::int32_t> moved = std::move(array);  // the release goes along
    EXPECT_EQ(moved.size, n);
  }
}

// GrowTo makes room for exactly the total and keeps the elements, from malloc'ed memory
// into a mapping and from a mapping into a larger one (moved, huge-page sized); what is
// written into the room up to the total then comes out in TakeArray.
TEST(ChunkBuffer, GrowToMakesExactRoomAndKeepsContents) {
  struct Case {
    std::uint64_t elements;
    std::uint64_t total;
  };
  const Case cases[] = {
      {10, 10},            // room enough: nothing moves
      {10, 5000},          // malloc'ed, still below a mapping
      {5000, 1u << 20},    // malloc'ed into a mapping
      {300000, 5u << 20},  // a mapping into one of huge pages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    ChunkBuffer<std::int32_t> buffer;
    buffer.Reserve(c.elements);
    for (std::uint64_t i = 0; i < c.elements; ++i) buffer.Append(static_cast<std::int32_t>(i));
    const std::uint64_t capacity = buffer.capacity();
    buffer.GrowTo(c.total);
    EXPECT_EQ(buffer.size, c.elements);
    EXPECT_EQ(buffer.capacity(), c.total > capacity ? c.total : capacity);
    for (std::uint64_t i = c.elements; i < c.total; ++i) {
      buffer.data[i] = static_cast<std::int32_t>(i);
    }
    buffer.free = buffer.capacity() - c.total;
    buffer.size = c.total;
    const Array<std::int32_t> array = buffer.TakeArray();
    ASSERT_EQ(array.size, c.total);
    for (std::uint64_t i = 0; i < c.total; ++i) {
      if (array[i] != static_cast<std::int32_t>(i)) FAIL() << "element " << i;
    }
  }
}

// A buffer that follows one keeping its room borrows nothing: its first growth takes at
// least the earlier one's capacity (else the usual rule), and the earlier one stays as it
// is.
TEST(ChunkBuffer, FollowingBufferStartsAtTheEarlierOnesCapacity) {
  struct Case {
    std::uint64_t earlier;  // reserved in the earlier buffer, 0 for nothing
    std::uint64_t request;  // the following buffer's first
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {0, 1, 4096},                    // nothing to follow: the floor
      {3000, 1, 6000},                 // the earlier capacity, above the floor
      {1u << 20, 1, 2u << 20},         // a mapping as large as the earlier one
      {1u << 20, 3u << 20, 6u << 20},  // a larger first request grows as usual
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier);
    ChunkBuffer<float> earlier;
    if (c.earlier != 0) {
      earlier.Reserve(c.earlier);
      earlier.Append(1.0f);
    }
    const std::uint64_t earlier_capacity = earlier.capacity();
    ChunkBuffer<float> next;
    next.FollowAfter(earlier);
    EXPECT_EQ(next.data, nullptr);
    next.Reserve(c.request);
    EXPECT_FALSE(next.borrowed());
    EXPECT_EQ(next.capacity(), c.capacity);
    EXPECT_EQ(earlier.capacity(), earlier_capacity);
    if (c.earlier != 0) {
      EXPECT_EQ(earlier.data[0], 1.0f);
    }
  }
}

// A buffer that continues after another writes right behind its elements and never over
// them; outgrown, it copies its own elements into memory of its own, at least twice the
// capacity it started in, and the memory it borrowed is freed by its owner alone (the
// sanitizer builds see a double or foreign free). Chains of three cover a borrowed buffer
// lending on; discarding the room left at the end keeps every element.
TEST(ChunkBuffer, ContinuedBuffersShareTheEarlierOnesMemory) {
  struct Case {
    std::uint64_t first;   // elements in the owning buffer
    std::uint64_t second;  // then in the buffer continuing after it
    std::uint64_t third;   // then in one continuing after the second
  };
  const Case cases[] = {
      {1, 1, 1},            // all in the 4096 floor of the first
      {96, 4000, 1},        // the second fills the floor exactly, the third has no room
      {100, 4001, 5},       // the second outgrows the floor, the third continues in its copy
      {4000, 2000, 7000},   // outgrown at once, then again
      {300000, 50000, 900000},  // in and past a mapping of 1 MiB and more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second << " " << c.third);
    ChunkBuffer<std::uint32_t> buffers[3];
    const std::uint64_t counts[3] = {c.first, c.second, c.third};
    for (int b = 0; b < 3; ++b) {
      if (b > 0) {
        const std::uint32_t* behind = buffers[b - 1].data.get() + buffers[b - 1].size;
        const std::uint64_t room = buffers[b - 1].free;
        const std::uint64_t lender_capacity = buffers[b - 1].borrowed()
                                                  ? buffers[b - 1].reach
                                                  : buffers[b - 1].capacity();
        buffers[b].ContinueAfter(buffers[b - 1]);
        EXPECT_EQ(buffers[b - 1].free, 0u);
        if (room == 0) {
          EXPECT_EQ(buffers[b].data, nullptr);
        } else {
          EXPECT_TRUE(buffers[b].borrowed());
          EXPECT_EQ(buffers[b].data.get(), behind);
          EXPECT_EQ(buffers[b].free, room);
          EXPECT_EQ(buffers[b].reach, lender_capacity);
        }
      }
      const bool starts_borrowed = buffers[b].borrowed();
      const std::uint64_t reach = buffers[b].reach;
      for (std::uint64_t i = 0; i < counts[b]; ++i) {
        buffers[b].Reserve(1);
        buffers[b].Append(static_cast<std::uint32_t>(std::uint64_t(b) << 28 | i));
      }
      if (starts_borrowed && !buffers[b].borrowed()) {
        EXPECT_GE(buffers[b].capacity(), 2 * reach);  // outgrown: twice the lender's
      }
    }
    // Done: the unused room goes back, never a page that holds an element.
    for (ChunkBuffer<std::uint32_t>& buffer : buffers) buffer.DiscardUnusedRoom();
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(buffers[b].size, counts[b]);
      for (std::uint64_t i = 0; i < counts[b]; ++i) {
        if (buffers[b].data[i] != static_cast<std::uint32_t>(std::uint64_t(b) << 28 | i)) {
          FAIL() << "buffer " << b << " element " << i << " overwritten";
        }
      }
    }
    // Taken, a borrowed buffer's elements move into memory of their own.
    const bool borrowed = buffers[2].borrowed();
    const std::uint32_t* data = buffers[2].data.get();
    Array<std::uint32_t> array = buffers[2].TakeArray();
    ASSERT_EQ(array.size, c.third);
    if (borrowed) {
      EXPECT_NE(array.data.get(), data);
    }
    EXPECT_EQ(array[c.third - 1], static_cast<std::uint32_t>(2u << 28 | (c.third - 1)));
  }
}

}  // namespace
}  // namespace korvex::detail
