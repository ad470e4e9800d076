// ChunkBuffer: the growth rule (floor 4096, else twice size + n), appends that never
// reallocate, RemoveLast, byte-size overflow failing like bad_alloc, and moves.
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

}  // namespace
}  // namespace korvex::detail
