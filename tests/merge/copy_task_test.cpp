// Copy tasks one by one: block copies and fills, index resolution and its bounds, run
// fills, and the serial worker loop that stops at the first failing task.
#include "merge/copy_task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "obj/chunk.h"
#include "support/vertex_index_ops.h"

namespace korvex {

namespace detail {
namespace {

// Outputs start out as -77, a value no expected triple in these tests holds, so a slot still equal
// to this was not written by the task. The wide helpers fill their 64-bit arrays with the same
// number, so narrowing them gives this triple too.
constexpr VertexIndex kUnwritten{-77, -77, -77};

// Each output has five slots holding 9 and the task gets a pointer to the second with a count of
// 3. The first and last 9 must survive, which shows a write one slot too early or too late.
TEST(CopyTask, BlockCopiesAndFillWriteExactlyTheirRange) {
  const std::uint8_t bytes[] = {3, 4, 255};
  const std::int32_t ints[] = {2, 1000, -5};
  const float floats[] = {1.5f, -0.0f, 3.25f};
  std::uint8_t byte_out[5] = {9, 9, 9, 9, 9};
  std::int32_t int_out[5] = {9, 9, 9, 9, 9};
  float float_out[5] = {9, 9, 9, 9, 9};
  float fill_out[5] = {9, 9, 9, 9, 9};

  EXPECT_EQ(ExecuteTask(CopyBytes{byte_out + 1, bytes, 3}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(CopyInts{int_out + 1, ints, 3}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(CopyFloats{float_out + 1, floats, 3}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(FillFloats{fill_out + 1, 1.0f, 3}), ErrorCode::NoError);

  EXPECT_EQ(std::vector<std::uint8_t>(byte_out, byte_out + 5),
            (std::vector<std::uint8_t>{9, 3, 4, 255, 9}));
  EXPECT_EQ(std::vector<std::int32_t>(int_out, int_out + 5),
            (std::vector<std::int32_t>{9, 2, 1000, -5, 9}));
  EXPECT_EQ(std::vector<float>(float_out, float_out + 5),
            (std::vector<float>{9, 1.5f, -0.0f, 3.25f, 9}));
  EXPECT_EQ(std::vector<float>(fill_out, fill_out + 5), (std::vector<float>{9, 1, 1, 1, 9}));
}

// With a count of zero the tasks must return before they use a pointer. For CopyIndices the totals
// are zero as well, so a bounds check made without a triple to check would show up as an error.
TEST(CopyTask, ZeroCountWritesNothingEvenWithoutBuffers) {
  EXPECT_EQ(ExecuteTask(CopyBytes{nullptr, nullptr, 0}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(CopyInts{nullptr, nullptr, 0}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(CopyFloats{nullptr, nullptr, 0}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(FillFloats{nullptr, 1.0f, 0}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(CopyIndices{nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0}),
            ErrorCode::NoError);
}

// One triple through CopyIndices, as stored by the index parser.
struct IndexCase {
  const char* what;
  // Components are zero-based. A -1 without its flag means an absent texcoord or normal, while the
  // same -1 with its flag is an offset still waiting for its base.
  VertexIndex stored;
  // One bit per component says that the base must be added. The bits are independent, so a triple
  // can mix relative and absolute components.
  std::uint8_t flags;
  // Number of elements before the chunk, per kind. It is added to flagged components and must
  // leave the others alone.
  std::uint64_t bases[3];   // position, texcoord, normal
  // Exclusive upper bounds: with a total of 10 the highest valid index is 9, and with a total of 0
  // no index is valid.
  std::uint64_t totals[3];  // position, texcoord, normal
  // Left as {} in the table of rejected triples, where the outputs are compared with kUnwritten
  // instead.
  VertexIndex expected;
};

// Points the task straight at the case's own triple and flag byte with a count of 1, so the
// caller's out is the whole output buffer and shows whether anything was written.
ErrorCode Resolve(const IndexCase& c, VertexIndex& out) {
  return ExecuteTask(CopyIndices{&out, &c.stored, &c.flags, 1, c.bases[0], c.bases[1],
                                 c.bases[2], c.totals[0], c.totals[1], c.totals[2]});
}

// The same triple through WriteCorners, whose three arrays are read back as a triple.
ErrorCode ResolveWide(const IndexCase& c, VertexIndex& out) {
  std::int64_t p = -77, x = -77, n = -77;
  const ErrorCode code =
      ExecuteTask(WriteCorners{&p, &x, &n, &c.stored, &c.flags, 1, c.bases[0], c.bases[1],
                               c.bases[2], c.totals[0], c.totals[1], c.totals[2], nullptr});
  // The narrowing lets wide results be compared as VertexIndex. It loses nothing for the expected
  // values, since the largest one in the tables is 2147483647, which still fits 32 bits.
  out = VertexIndex{static_cast<std::int32_t>(p), static_cast<std::int32_t>(x),
                    static_cast<std::int32_t>(n)};
  return code;
}

// The triple five times in one task: four resolved at once and one after them, so that the
// triple's components sit in every lane of the wide path and in its scalar tail.
constexpr std::uint64_t kCopies = 5;

// The output is reset to kUnwritten on entry, so the caller may pass a vector left over from an
// earlier call and can still tell which of the five slots this task wrote.
ErrorCode ResolveCopies(const IndexCase& c, std::vector<VertexIndex>& out) {
  const std::vector<VertexIndex> stored(kCopies, c.stored);
  const std::vector<std::uint8_t> flags(kCopies, c.flags);
  out.assign(kCopies, kUnwritten);
  return ExecuteTask(CopyIndices{out.data(), stored.data(), flags.data(), kCopies, c.bases[0],
                                 c.bases[1], c.bases[2], c.totals[0], c.totals[1], c.totals[2]});
}

ErrorCode ResolveWideCopies(const IndexCase& c, std::vector<VertexIndex>& out) {
  const std::vector<VertexIndex> stored(kCopies, c.stored);
  const std::vector<std::uint8_t> flags(kCopies, c.flags);
  std::vector<std::int64_t> p(kCopies, -77), x(kCopies, -77), n(kCopies, -77);
  const ErrorCode code = ExecuteTask(WriteCorners{
      p.data(), x.data(), n.data(), stored.data(), flags.data(), kCopies, c.bases[0], c.bases[1],
      c.bases[2], c.totals[0], c.totals[1], c.totals[2], nullptr});
  // The callers pass the vector that ResolveCopies has just filled. Without the clear, the five
  // wide results would be appended to the five old ones and the comparison by size would fail.
  out.clear();
  for (std::uint64_t i = 0; i < kCopies; ++i) {
    out.push_back(VertexIndex{static_cast<std::int32_t>(p[i]), static_cast<std::int32_t>(x[i]),
                              static_cast<std::int32_t>(n[i])});
  }
  return code;
}

// Short names for the flag bits, joined with | in the tables. The random test sets the same bits
// as 1 << k for component k, so it relies on position, texcoord and normal being bits 0, 1 and 2.
constexpr std::uint8_t kP = RelativePosition;
constexpr std::uint8_t kT = RelativeTexcoord;
constexpr std::uint8_t kN = RelativeNormal;
// 2147483648, one more than a signed 32-bit component can hold. The shift is done on a 64-bit
// value because 1 << 31 does not fit a signed int.
constexpr std::uint64_t k2To31 = std::uint64_t{1} << 31;

// Every case goes through both task kinds, once as a single triple and once as five copies, and
// the four results must agree. A fault confined to the grouped path or to one of the kinds is then
// named by the case that shows it.
TEST(CopyIndices, ResolvesAndAccepts) {
  // A relative component resolves to stored plus base: -2 with base 5 gives 3, below the total of
  // 6. In the last case -1 + 2147483648 gives 2147483647, the highest index that can be stored,
  // although the total lies beyond it.
  const IndexCase cases[] = {
      {"first vertex", {0, -1, -1}, 0, {0, 0, 0}, {1, 0, 0}, {0, -1, -1}},
      {"last vertex of the input", {9, -1, -1}, 0, {0, 0, 0}, {10, 0, 0}, {9, -1, -1}},
      {"non-relative ignores the base", {2, 1, 0}, 0, {5, 5, 5}, {10, 3, 1}, {2, 1, 0}},
      {"absent texcoord and normal with none in the input", {0, -1, -1}, 0, {0, 0, 0},
       {1, 0, 0}, {0, -1, -1}},
      // -3 in a chunk with 1 vertex before the face, 5 vertices in earlier chunks.
      {"relative into an earlier chunk", {-2, -1, -1}, kP, {5, 0, 0}, {6, 0, 0}, {3, -1, -1}},
      {"relative within the chunk", {0, 0, 0}, kP | kT | kN, {4, 2, 7}, {5, 3, 8}, {4, 2, 7}},
      {"relative texcoord and normal", {0, -3, -1}, kT | kN, {0, 3, 1}, {1, 3, 1},
       {0, 0, 0}},
      {"last of each kind", {-1, -1, -1}, kP | kT | kN, {10, 20, 30}, {10, 20, 30},
       {9, 19, 29}},
      {"other flag bits are ignored", {1, -1, -1}, 0xF8, {4, 4, 4}, {2, 0, 0}, {1, -1, -1}},
      // Beyond 2^31 elements only what a 32-bit component can hold resolves.
      {"relative with a base of 2^31", {-1, -1, -1}, kP, {k2To31, 0, 0}, {k2To31 + 5, 0, 0},
       {std::numeric_limits<std::int32_t>::max(), -1, -1}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    VertexIndex out = kUnwritten;
    EXPECT_EQ(Resolve(c, out), ErrorCode::NoError);
    EXPECT_EQ(out, c.expected);
    VertexIndex wide = kUnwritten;
    EXPECT_EQ(ResolveWide(c, wide), ErrorCode::NoError);
    EXPECT_EQ(wide, c.expected);
    std::vector<VertexIndex> copies;
    EXPECT_EQ(ResolveCopies(c, copies), ErrorCode::NoError);
    EXPECT_EQ(copies, std::vector<VertexIndex>(kCopies, c.expected));
    EXPECT_EQ(ResolveWideCopies(c, copies), ErrorCode::NoError);
    EXPECT_EQ(copies, std::vector<VertexIndex>(kCopies, c.expected));
  }
}

// Each triple has one component that names nothing. CopyIndices must report it and leave its slot
// alone; for five copies the first is already bad, so none of the five slots may change.
TEST(CopyIndices, RejectsWhatNamesNoElement) {
  // Both ends are hit exactly: -6 with base 5 gives -1, and 0 with base 9 gives 9, equal to its
  // total. A flagged texcoord of -1 with base 0 also sums to -1, but it was meant to name an
  // element, so it is an error and not an absent component.
  const IndexCase cases[] = {
      {"position equal to the total", {10, -1, -1}, 0, {0, 0, 0}, {10, 0, 0}, {}},
      {"position with an empty input", {0, -1, -1}, 0, {0, 0, 0}, {0, 0, 0}, {}},
      {"position -1 is never absent", {-1, -1, -1}, 0, {0, 0, 0}, {5, 5, 5}, {}},
      {"texcoord equal to the total", {0, 3, -1}, 0, {0, 0, 0}, {1, 3, 0}, {}},
      {"texcoord given, input has none", {0, 0, -1}, 0, {0, 0, 0}, {1, 0, 0}, {}},
      {"texcoord -2", {0, -2, -1}, 0, {0, 0, 0}, {1, 5, 5}, {}},
      {"normal equal to the total", {0, -1, 4}, 0, {0, 0, 0}, {1, 0, 4}, {}},
      {"normal -2", {0, -1, -2}, 0, {0, 0, 0}, {1, 5, 5}, {}},
      // The -1 exemption holds only for components stored as written.
      {"relative texcoord resolving to -1", {0, -1, -1}, kT, {0, 0, 0}, {1, 5, 5}, {}},
      {"relative normal resolving to -1", {0, -1, -1}, kN, {0, 0, 0}, {1, 5, 5}, {}},
      {"relative position before the input", {-6, -1, -1}, kP, {5, 0, 0}, {9, 0, 0}, {}},
      {"relative position past the total", {0, -1, -1}, kP, {9, 0, 0}, {9, 0, 0}, {}},
      // A 32-bit sum would wrap 2^31 to a negative number and -2^31 + 2^31 - 1 to a
      // valid-looking index; neither may resolve.
      {"relative reaching 2^31", {0, -1, -1}, kP, {k2To31, 0, 0}, {4 * k2To31, 0, 0}, {}},
      {"relative far beyond 2^31", {-1, -1, -1}, kP, {3 * k2To31, 0, 0}, {4 * k2To31, 0, 0},
       {}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    VertexIndex out = kUnwritten;
    EXPECT_EQ(Resolve(c, out), ErrorCode::IndexOutOfBounds);
    EXPECT_EQ(out, kUnwritten);
    VertexIndex wide = kUnwritten;
    // For WriteCorners the error code alone is checked on failure. Nothing is asked here about
    // what its three arrays hold afterwards, unlike the output of CopyIndices.
    EXPECT_EQ(ResolveWide(c, wide), ErrorCode::IndexOutOfBounds);
    std::vector<VertexIndex> copies;
    EXPECT_EQ(ResolveCopies(c, copies), ErrorCode::IndexOutOfBounds);
    EXPECT_EQ(copies, std::vector<VertexIndex>(kCopies, kUnwritten));
    EXPECT_EQ(ResolveWideCopies(c, copies), ErrorCode::IndexOutOfBounds);
  }
}

// Random triples, flags, bases and totals (a few elements, so that about one triple in
// eight names nothing) against the resolution spelled out in 64 bits: every triple up to
// the first bad one resolves alike, through both kinds, and the task fails exactly when one
// is bad. Lengths cover groups of four, their tails and blocks of 512.
TEST(CopyIndices, AgreesWithWideArithmeticOnRandomTriples) {
  // A fixed seed gives the same rounds on each run, so the round number in a failure message is
  // enough to reproduce it.
  std::mt19937_64 random(20261219);
  // Gives 0 to n - 1. The argument must not be zero, which is why the calls below test total >
  // base or total > 0 before they pass a difference or a total.
  auto below = [&random](std::uint64_t n) { return static_cast<std::int64_t>(random() % n); };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // One round in four may have up to 1100 triples, enough to pass two blocks of 512. The others
    // stay at 40 or fewer, where groups of four and their tails matter most.
    const std::uint64_t count = 1 + static_cast<std::uint64_t>(below(round % 4 == 0 ? 1100 : 40));
    const std::uint64_t bases[3] = {static_cast<std::uint64_t>(below(20)),
                                    static_cast<std::uint64_t>(below(20)),
                                    static_cast<std::uint64_t>(below(20))};
    std::uint64_t totals[3];
    // The total is the base plus 0 to 11, so a kind may have no element after the base, and none
    // at all when both numbers are zero.
    for (int k = 0; k < 3; ++k) totals[k] = bases[k] + static_cast<std::uint64_t>(below(12));
    std::vector<VertexIndex> src(count);
    std::vector<std::uint8_t> flags(count);
    // Starts at count, which stands for no bad triple. The comparisons below then cover the full
    // length without a separate case.
    std::uint64_t first_bad = count;
    std::vector<VertexIndex> expected(count);
    // With about one bad triple in eight, 40 triples in a row would all be good only about once in
    // 200 rounds. Every third round is therefore built to succeed, so that the success path is
    // tested at length too.
    const bool all_good = round % 3 == 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::int64_t resolved[3];
      bool ok = true;
      std::uint8_t f = 0;
      std::int32_t stored[3];
      for (int k = 0; k < 3; ++k) {
        const std::int64_t total = static_cast<std::int64_t>(totals[k]);
        const std::int64_t base = static_cast<std::int64_t>(bases[k]);
        const bool relative = below(2) == 0;
        // Mostly valid values, sometimes one past either end.
        std::int64_t value;
        if (relative) {
          // With base 4 and total 7 the value is -3 to -1 and resolves to 1 to 3. With base 1 and
          // total 4 it is again -3 to -1 but resolves to -2 to 0, so a small base gives bad
          // triples even without the next line.
          value = total > base ? below(total - base) - (total - base) : -1;
          // Taking off base + 1 makes the resolved index value - 1, which is negative. A plain 0
          // resolves to the base itself, which is valid when total > base and one past the end
          // when they are equal.
          if (!all_good && below(24) == 0) value = below(2) == 0 ? value - base - 1 : 0;
        } else {
          // A position gets a real index whenever there is one to name. Texcoord and normal are
          // left absent in one case of four, and also when their total is zero.
          value = (k == 0 || below(4) != 0) && total > 0 ? below(total) : -1;
          // One past the last element, or -2, which lies just below the -1 that stands for absent.
          if (!all_good && below(24) == 0) value = below(2) == 0 ? total : -2;
        }
        if (relative) f = static_cast<std::uint8_t>(f | (1u << k));
        stored[k] = static_cast<std::int32_t>(value);
        resolved[k] = value + (relative ? base : 0);
        // The rule under test, in one line: -1 is allowed for a texcoord or normal stored as
        // written, while positions and relative components must reach at least 0.
        const std::int64_t low = relative || k == 0 ? 0 : -1;
        ok = ok && resolved[k] >= low && resolved[k] < total;
      }
      if (all_good && !ok) {  // make it valid: the first position, no texcoord or normal
        stored[0] = 0, stored[1] = -1, stored[2] = -1, f = 0;
        resolved[0] = 0, resolved[1] = -1, resolved[2] = -1;
        // With no positions in the input even index 0 names nothing. The triple then stays bad,
        // and the round expects a failure although it was meant to succeed.
        ok = totals[0] > 0;
      }
      src[i] = VertexIndex{stored[0], stored[1], stored[2]};
      flags[i] = f;
      expected[i] = VertexIndex{static_cast<std::int32_t>(resolved[0]),
                                static_cast<std::int32_t>(resolved[1]),
                                static_cast<std::int32_t>(resolved[2])};
      // Later bad triples do not matter, since the task has to stop at the first.
      if (!ok && first_bad == count) first_bad = i;
    }
    const ErrorCode want = first_bad == count ? ErrorCode::NoError : ErrorCode::IndexOutOfBounds;

    std::vector<VertexIndex> out(count, kUnwritten);
    EXPECT_EQ(ExecuteTask(CopyIndices{out.data(), src.data(), flags.data(), count, bases[0],
                                      bases[1], bases[2], totals[0], totals[1], totals[2]}),
              want);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Slots from the first bad triple on must be untouched, even where the triple there would
      // resolve. The assertion ends the test at the first mismatch rather than printing up to 1100
      // of them.
      ASSERT_EQ(out[i], i < first_bad ? expected[i] : kUnwritten) << "triple " << i;
    }
    std::vector<std::int64_t> p(count), x(count), n(count);
    EXPECT_EQ(ExecuteTask(WriteCorners{p.data(), x.data(), n.data(), src.data(), flags.data(),
                                       count, bases[0], bases[1], bases[2], totals[0], totals[1],
                                       totals[2], nullptr}),
              want);
    // The wide arrays are compared up to the first bad triple and no further. What they hold after
    // it is left open.
    for (std::uint64_t i = 0; i < first_bad; ++i) {
      ASSERT_EQ((VertexIndex{static_cast<std::int32_t>(p[i]), static_cast<std::int32_t>(x[i]),
                             static_cast<std::int32_t>(n[i])}),
                expected[i])
          << "triple " << i;
    }
  }
}

// WriteCorners checks block by block: a bad triple anywhere fails the task, also the last
// one of a block, the first of the next and the last of a short tail.
TEST(WriteCorners, ABadTripleAnywhereFailsTheTask) {
  // Two full blocks of 512, covering 0 to 511 and 512 to 1023, and a tail of 276 triples that ends
  // at 1299.
  constexpr std::uint64_t kCount = 1300;
  std::vector<VertexIndex> src(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    // Positions run from 0 to 6 against a total of 7 and normals from 0 to 2 against a total of 3.
    // Texcoords are absent, which their total of 0 requires.
    src[i] = VertexIndex{static_cast<std::int32_t>(i % 7), -1, static_cast<std::int32_t>(i % 3)};
  }
  const std::vector<std::uint8_t> flags(kCount, 0);
  std::vector<std::int64_t> p(kCount), x(kCount), n(kCount);
  auto run = [&] {
    return ExecuteTask(WriteCorners{p.data(), x.data(), n.data(), src.data(), flags.data(),
                                    kCount, 0, 0, 0, 7, 0, 3, nullptr});
  };
  ASSERT_EQ(run(), ErrorCode::NoError);
  EXPECT_EQ(p[1299], 1299 % 7);
  EXPECT_EQ(x[1299], -1);
  // Index 1298 is used because 1298 % 3 is 2. The value at 1299 is 0, which the zero-filled array
  // would show even if the tail had not been written.
  EXPECT_EQ(n[1298], 1298 % 3);
  for (const std::uint64_t bad : {0u, 511u, 512u, 1299u}) {
    SCOPED_TRACE(bad);
    const VertexIndex kept = src[bad];
    // Equal to the normal total, so it is the smallest value that fails, and it sits in the last
    // of the three components.
    src[bad].normal_index = 3;
    EXPECT_EQ(run(), ErrorCode::IndexOutOfBounds);
    // Restored so that the next position is tested with exactly one bad triple in the input.
    src[bad] = kept;
  }
}

// Each offset is the first corner, here 100, plus the sizes before that face: 100, 103, 107, 110,
// then 110 + 255 = 365. The end of the last face, 370, is not written, so the sixth slot keeps its
// 9.
TEST(WriteFaceOffsets, OffsetsRunOnFromTheFirstCornerAndBoundTheSizes) {
  const std::uint8_t sizes[] = {3, 4, 3, 255, 5};
  std::int64_t out[6] = {9, 9, 9, 9, 9, 9};
  FaceSizeRange range;
  EXPECT_EQ(ExecuteTask(WriteFaceOffsets{out, sizes, 5, 100, &range}), ErrorCode::NoError);
  EXPECT_EQ(std::vector<std::int64_t>(out, out + 6),
            (std::vector<std::int64_t>{100, 103, 107, 110, 365, 9}));
  EXPECT_EQ(range.low.load(), 3u);
  EXPECT_EQ(range.high.load(), 255u);
  // Without offsets wanted, only the bounds; they gather over tasks.
  FaceSizeRange shared;
  // The three tasks share one range. The size 4 sets both bounds, the size 5 raises the high one,
  // and the empty task must change nothing: had it read sizes[0], which is 3, the low bound would
  // drop to 3.
  EXPECT_EQ(ExecuteTask(WriteFaceOffsets{nullptr, sizes + 1, 1, 0, &shared}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(WriteFaceOffsets{nullptr, sizes + 4, 1, 0, &shared}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(WriteFaceOffsets{nullptr, sizes, 0, 0, &shared}), ErrorCode::NoError);
  EXPECT_EQ(shared.low.load(), 4u);
  EXPECT_EQ(shared.high.load(), 5u);
}

TEST(WriteMaterialIds, WidensTheIdsOfTheirRuns) {
  // A run is an id and the face it starts at, and the last entry marks the end. Five faces from
  // face 3 on are 3 to 5 with id 3 and 6 and 7 with id 5.
  const std::vector<MaterialRun> runs = {{-1, 0}, {3, 2}, {5, 6}, {-1, 10}};
  std::vector<std::int64_t> out(6, 99);
  EXPECT_EQ(ExecuteTask(WriteMaterialIds{out.data(), &runs, 5, 3}), ErrorCode::NoError);
  EXPECT_EQ(out, (std::vector<std::int64_t>{3, 3, 3, 5, 5, 99}));
  // UINT32_MAX must widen to 4294967295. Passing through a signed 32-bit value on the way would
  // turn it into -1.
  const std::vector<SmoothingRun> groups = {{0, 0}, {UINT32_MAX, 1}, {0, 3}};
  std::vector<std::int64_t> group_out(3, 99);
  EXPECT_EQ(ExecuteTask(WriteSmoothingGroupIds{group_out.data(), &groups, 3, 0}),
            ErrorCode::NoError);
  EXPECT_EQ(group_out, (std::vector<std::int64_t>{0, UINT32_MAX, UINT32_MAX}));
  // Faces 9 and 10 are asked for, but the runs end at face 10, so the second face has no id to
  // take.
  EXPECT_EQ(ExecuteTask(WriteMaterialIds{out.data(), &runs, 2, 9}), ErrorCode::InternalError);
}

TEST(CopyIndices, StopsAtTheFirstBadTripleUsingEachTriplesOwnFlags) {
  // With base 3 and total 5 the second triple gives -1 + 3 = 2 and the third, 7, is out of range.
  // The fourth would be valid, but its slot must stay untouched because the task has already
  // stopped.
  const VertexIndex src[] = {{0, -1, -1}, {-1, -1, -1}, {7, -1, -1}, {1, -1, -1}};
  const std::uint8_t flags[] = {0, kP, 0, 0};
  VertexIndex out[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
  EXPECT_EQ(ExecuteTask(CopyIndices{out, src, flags, 4, 3, 0, 0, 5, 0, 0}),
            ErrorCode::IndexOutOfBounds);
  EXPECT_EQ(out[0], (VertexIndex{0, -1, -1}));
  EXPECT_EQ(out[1], (VertexIndex{2, -1, -1}));
  EXPECT_EQ(out[2], kUnwritten);
  EXPECT_EQ(out[3], kUnwritten);
}

// Faces 0-1 without material, 2-5 material 3, 6-9 material 5; 10 faces in all.
const std::vector<MaterialRun> kMaterialRuns = {{-1, 0}, {3, 2}, {5, 6}, {-1, 10}};

TEST(FillMaterialIds, StartsInTheRunThatHoldsTheFirstFace) {
  struct Case {
    std::uint64_t first_face;
    std::uint64_t count;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {0, 10, {-1, -1, 3, 3, 3, 3, 5, 5, 5, 5}},
      {2, 1, {3}},           // exactly at a run's first face
      {3, 5, {3, 3, 3, 5, 5}},  // inside a run, crossing into the next
      {9, 1, {5}},
      {6, 4, {5, 5, 5, 5}},  // up to the terminating run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_face);
    // One slot more than the count, holding 99, catches a fill that runs past its last face.
    std::vector<std::int32_t> out(c.count + 1, 99);
    EXPECT_EQ(ExecuteTask(FillMaterialIds{out.data(), &kMaterialRuns, c.count, c.first_face}),
              ErrorCode::NoError);
    std::vector<std::int32_t> expected = c.expected;
    expected.push_back(99);
    EXPECT_EQ(out, expected);
  }
}

// The starting run is looked up before the count matters. Face 10, where the last run begins, is
// still accepted for an empty fill; face 11 lies beyond the runs and fails although nothing would
// be written.
TEST(FillMaterialIds, ZeroCountStillNeedsARun) {
  std::int32_t out = 99;
  EXPECT_EQ(ExecuteTask(FillMaterialIds{&out, &kMaterialRuns, 0, 10}), ErrorCode::NoError);
  EXPECT_EQ(ExecuteTask(FillMaterialIds{&out, &kMaterialRuns, 0, 4}), ErrorCode::NoError);
  EXPECT_EQ(out, 99);
  EXPECT_EQ(ExecuteTask(FillMaterialIds{&out, &kMaterialRuns, 0, 11}), ErrorCode::InternalError);
}

TEST(FillMaterialIds, RunsThatDoNotCoverTheFacesAreAnInternalError) {
  std::vector<std::int32_t> out(4, 99);
  // Past the terminating run: no ids may be left unwritten silently.
  EXPECT_EQ(ExecuteTask(FillMaterialIds{out.data(), &kMaterialRuns, 2, 9}),
            ErrorCode::InternalError);
  // The first run starts at face 2, so face 0 lies before every run and no id belongs to it.
  const std::vector<MaterialRun> not_from_zero = {{1, 2}, {-1, 4}};
  EXPECT_EQ(ExecuteTask(FillMaterialIds{out.data(), &not_from_zero, 1, 0}),
            ErrorCode::InternalError);
  const std::vector<MaterialRun> empty;
  EXPECT_EQ(ExecuteTask(FillMaterialIds{out.data(), &empty, 0, 0}), ErrorCode::InternalError);
}

TEST(FillSmoothingGroupIds, FullUnsignedRangeAndEqualTerminator) {
  // An "s" after the last face leaves an entry at the face total before the terminator.
  const std::vector<SmoothingRun> runs = {{0, 0}, {4000000000u, 1}, {7, 4}, {0, 4}};
  std::vector<std::uint32_t> out(4, 99);
  EXPECT_EQ(ExecuteTask(FillSmoothingGroupIds{out.data(), &runs, 4, 0}), ErrorCode::NoError);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 4000000000u, 4000000000u, 4000000000u}));
}

TEST(RunTasksSerially, RunsInOrderAndStopsAtTheFirstFailure) {
  const float src[] = {1, 2, 3};
  float first[3] = {0, 0, 0};
  float after[3] = {0, 0, 0};
  const VertexIndex bad[] = {{5, -1, -1}};
  const std::uint8_t flags[] = {0};
  VertexIndex bad_out = kUnwritten;
  // The second task fails because index 5 equals the total of 5. The two tasks after it tell what
  // happened next: the copy would change after, and the last would leave a different error code.
  const std::vector<CopyTask> tasks = {
      CopyFloats{first, src, 3},
      CopyIndices{&bad_out, bad, flags, 1, 0, 0, 0, 5, 0, 0},
      CopyFloats{after, src, 3},
      FillMaterialIds{nullptr, &kMaterialRuns, 0, 99},  // would fail with 13
  };
  CopyProgress context;
  RunTasksSerially(tasks, context);
  EXPECT_EQ(context.copy_error, static_cast<std::int32_t>(ErrorCode::IndexOutOfBounds));
  EXPECT_EQ(std::vector<float>(first, first + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(after, after + 3), (std::vector<float>{0, 0, 0}));
  // Two tasks were taken, the good one and the failing one. A count above 2 would mean that the
  // loop went on after the error.
  EXPECT_EQ(context.next_copy_task.load(), 2u);
}

TEST(RunTasksSerially, EmptyListAndSuccessLeaveNoError) {
  CopyProgress context;
  RunTasksSerially({}, context);
  EXPECT_EQ(context.copy_error, 0);
  const float src[] = {4};
  float out = 0;
  CopyProgress second;
  // The fill has a count of zero, so the copied 4 must remain. If the fill wrote a single element,
  // out would be 2.
  RunTasksSerially({CopyFloats{&out, src, 1}, FillFloats{&out, 2.0f, 0}}, second);
  EXPECT_EQ(second.copy_error, 0);
  EXPECT_EQ(out, 4.0f);
}

// The only task here would fail with InternalError if it ran. An error already in the progress
// must not be replaced, so the caller reports the first failure even when a later worker meets
// another.
TEST(CopyWorker, KeepsTheErrorRecordedFirst) {
  const std::vector<CopyTask> tasks = {FillMaterialIds{nullptr, &kMaterialRuns, 0, 99}};
  CopyProgress context;
  context.copy_error = static_cast<std::int32_t>(ErrorCode::IndexOutOfBounds);
  CopyWorker(tasks, context);
  EXPECT_EQ(context.copy_error, static_cast<std::int32_t>(ErrorCode::IndexOutOfBounds));
}

}  // namespace
}  // namespace detail
}  // namespace korvex
