// The parallel runner: task costs, splitting into pieces, equality with the serial runner,
// task failures, and a worker start that fails while other workers are running.
#include "merge/parallel_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/threads.h"
#include "obj/chunk.h"
#include "support/vertex_index_ops.h"

namespace korvex {
namespace detail {
namespace {

// Splitting only advances the tasks' pointers; they point into one large region that is
// never written, so that every piece still points into a real object.
template <class T>
T* Unused() {
  // Each T gets its own static buffer, made on the first call. Plain new leaves the bytes unset,
  // so nothing is spent on filling them. The largest split test needs 125,000,000 of its
  // 134,217,728 bytes.
  static const std::unique_ptr<unsigned char[]> region(new unsigned char[std::size_t{128} << 20]);
  return reinterpret_cast<T*>(region.get());
}

// A task of the given kind number with count elements.
CopyTask TaskOfKind(int kind, std::uint64_t count) {
  // The numbers follow the order of the alternatives in CopyTask, which SplitTask's tests rely on
  // when they compare KindOf with the number. The run lists are null because these tasks are
  // costed and cut, not run. A kind added to CopyTask needs a case here, or default would return a
  // smoothing group task for its number.
  switch (kind) {
    case 0: return CopyBytes{Unused<std::uint8_t>(), Unused<std::uint8_t>(), count};
    case 1: return CopyInts{Unused<std::int32_t>(), Unused<std::int32_t>(), count};
    case 2: return CopyFloats{Unused<float>(), Unused<float>(), count};
    case 3:
      return CopyIndices{Unused<VertexIndex>(), Unused<VertexIndex>(), Unused<std::uint8_t>(),
                         count, 0, 0, 0, 0, 0, 0};
    case 4: return FillFloats{Unused<float>(), 1.0f, count};
    case 5: return FillMaterialIds{Unused<std::int32_t>(), nullptr, count, 0};
    case 6: return FillSmoothingGroupIds{Unused<std::uint32_t>(), nullptr, count, 0};
    case 7:
      return WriteCorners{Unused<std::int64_t>(), Unused<std::int64_t>(), Unused<std::int64_t>(),
                          Unused<VertexIndex>(), Unused<std::uint8_t>(), count, 0, 0, 0, 0, 0, 0, nullptr};
    case 8: return WriteFaceOffsets{Unused<std::int64_t>(), Unused<std::uint8_t>(), count, 0, nullptr};
    case 9: return WriteMaterialIds{Unused<std::int64_t>(), nullptr, count, 0};
    default: return WriteSmoothingGroupIds{Unused<std::int64_t>(), nullptr, count, 0};
  }
}

// The rows fit a threshold of 50,000,000. A cheaper task stays whole, a dearer one is cut in at
// least two, and beyond that the quotient is rounded down: 99,999,996 gives 2, 149,999,988 still
// gives 2, and 150,000,000 gives 3.
TEST(SplitLargeTasks, NumberOfPiecesFollowsTheCost) {
  struct Case {
    std::uint64_t bytes;  // CopyBytes count; cost is 12 per byte
    std::size_t pieces;
  };
  const Case cases[] = {
      {4166666, 1},             // 49,999,992
      {8333333, 2},             // 99,999,996
      {12499999, 2},            // 149,999,988
      {12500000, 3},            // 150,000,000
      {16666667, 4},            // 200,000,004
      {125000000, 30},          // 1,500,000,000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(SplitLargeTasks({TaskOfKind(0, c.bytes)}).size(), c.pieces);
  }
}

TEST(SplitLargeTasks, KeepsOrderAndSmallTasksUnchanged) {
  // The small tasks point at real locals so that they can be recognised after the split. The
  // middle task is just large enough to be cut in two, so the list grows to 1 + 2 + 1 = 4 and the
  // last task moves to index 3.
  std::uint8_t byte = 0;
  float value = 0;
  const std::vector<CopyTask> tasks = {CopyBytes{&byte, &byte, 1},
                                       TaskOfKind(5, 1562500), FillFloats{&value, 2.0f, 7}};
  const std::vector<CopyTask> split = SplitLargeTasks(tasks);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(KindOf(split[0]), CopyTaskKind::CopyBytes);
  EXPECT_EQ(std::get<CopyBytes>(split[0]).dst, &byte);
  EXPECT_EQ(KindOf(split[1]), CopyTaskKind::FillMaterialIds);
  EXPECT_EQ(KindOf(split[2]), CopyTaskKind::FillMaterialIds);
  EXPECT_EQ(std::get<FillFloats>(split[3]).count, 7u);
  EXPECT_EQ(std::get<FillFloats>(split[3]).value, 2.0f);
}

// A run cuts its work into about kPiecesPerWorker pieces per worker, never below a quarter
// of a worker's minimum (handing a piece out must stay cheap beside it) nor above the
// fixed threshold.
TEST(SplitThresholdFor, PiecesPerWorkerWithinBounds) {
  struct Case {
    std::uint64_t cost;
    std::uint64_t workers;
    std::uint64_t threshold;
  };
  // The cost is divided by 8 pieces for each worker and then clamped. Eight minimum costs on 4
  // workers give 8 / 32, exactly the lower bound of a quarter, while 900,000,000 per piece is held
  // down to kTaskSplitThreshold.
  const Case cases[] = {
      {0, 1, kMinWorkerCost / 4},
      {8 * kMinWorkerCost, 4, kMinWorkerCost / 4},
      {15 * 8 * 20'000'000ull, 15, 20'000'000},
      {2 * 8 * 30'000'000ull, 2, 30'000'000},
      {8 * 30'000'000ull, 0, 30'000'000},  // 0 workers read as 1
      {15 * 8 * 900'000'000ull, 15, kTaskSplitThreshold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cost) + " on " + std::to_string(c.workers));
    EXPECT_EQ(SplitThresholdFor(c.cost, c.workers), c.threshold);
  }
  // A task of 3.5 thresholds becomes 3 pieces.
  EXPECT_EQ(SplitLargeTasks({TaskOfKind(0, 7'000'000)}, 24'000'000).size(), 3u);
}

// A small merge runs on fewer workers than it may have, one on the caller alone.
TEST(WorkersFor, OnePerMinimumCostUpToTheThreads) {
  struct Case {
    std::uint64_t bytes;  // one CopyBytes task; cost is 12 per byte
    std::uint64_t threads;
    std::uint64_t workers;
  };
  // The division truncates, so adding 1 makes this byte count cost more than one minimum whatever
  // the remainder. Two of them therefore pay for two workers, while per_worker - 2 bytes stay
  // under one minimum.
  const std::uint64_t per_worker = kMinWorkerCost / 12 + 1;
  // The result is the number of whole minimums in the cost, at least 1 and at most the thread
  // count: five minimums on 4 threads give 4. No work and 0 threads both still give 1.
  const Case cases[] = {
      {0, 8, 1},
      {per_worker - 2, 8, 1},
      {2 * per_worker, 8, 2},
      {5 * per_worker, 4, 4},
      {100 * per_worker, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes on " + std::to_string(c.threads));
    EXPECT_EQ(WorkersFor({TaskOfKind(0, c.bytes)}, c.threads), c.workers);
  }
}

TEST(SplitTask, PiecesDifferByAtMostOneAndCoverTheTask) {
  struct Case {
    std::uint64_t count;
    std::uint64_t parts;
    std::vector<std::uint64_t> counts;
  };
  // Each piece gets count / parts elements, and the first count % parts pieces get one more: 10 in
  // 3 leaves a remainder of 1, hence 4, 3, 3. For 2 in 3 the last piece is kept with a count of 0,
  // so there are as many pieces as parts.
  const Case cases[] = {
      {10, 3, {4, 3, 3}},
      {10, 2, {5, 5}},
      {7, 7, {1, 1, 1, 1, 1, 1, 1}},
      {2, 3, {1, 1, 0}},
      {1562500, 2, {781250, 781250}},
      {268818, 2, {134409, 134409}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.parts));
    // The bound comes from the variant, so a kind added to CopyTask is tried without touching this
    // loop and fails the KindOf check until TaskOfKind can build it.
    for (int kind = 0; kind < static_cast<int>(std::variant_size_v<CopyTask>); ++kind) {
      SCOPED_TRACE(kind);
      const std::vector<CopyTask> pieces = SplitTask(TaskOfKind(kind, c.count), c.parts);
      std::vector<std::uint64_t> counts;
      for (const CopyTask& piece : pieces) {
        EXPECT_EQ(static_cast<int>(KindOf(piece)), kind);
        counts.push_back(CountOf(piece));
      }
      EXPECT_EQ(counts, c.counts);
    }
  }
}

TEST(SplitTask, EachKindAdvancesItsPointersAndKeepsTheRest) {
  constexpr std::uint64_t n = 10;  // pieces start at 0, 4 and 7
  const std::vector<MaterialRun> material_runs = {{-1, 0}, {-1, 100}};
  const std::vector<SmoothingRun> smoothing_runs = {{0, 0}, {0, 100}};
  // These arrays stay unfilled because the checks compare addresses into them. The face sizes
  // further down are filled, since the offsets split adds them up.
  std::uint8_t bytes[n];
  std::int32_t ints[n];
  float floats[n];
  VertexIndex triples[n];
  std::uint8_t flags[n];
  std::uint32_t ids[n];

  // The source is one element ahead of the destination, so a piece that mixed up the two pointers
  // would show. Piece 2 starts at element 7, which puts src at bytes + 1 + 7.
  const auto bytes_pieces = SplitTask(CopyBytes{bytes, bytes + 1, n}, 3);
  EXPECT_EQ(std::get<CopyBytes>(bytes_pieces[2]).dst, bytes + 7);
  EXPECT_EQ(std::get<CopyBytes>(bytes_pieces[2]).src, bytes + 8);

  const auto int_pieces = SplitTask(CopyInts{ints, ints + 1, n}, 3);
  EXPECT_EQ(std::get<CopyInts>(int_pieces[1]).dst, ints + 4);
  EXPECT_EQ(std::get<CopyInts>(int_pieces[1]).src, ints + 5);

  const auto float_pieces = SplitTask(CopyFloats{floats, floats + 1, n}, 3);
  EXPECT_EQ(std::get<CopyFloats>(float_pieces[2]).dst, floats + 7);
  EXPECT_EQ(std::get<CopyFloats>(float_pieces[2]).src, floats + 8);

  const auto index_pieces =
      SplitTask(CopyIndices{triples, triples + 1, flags, n, 1, 2, 3, 4, 5, 6}, 3);
  const CopyIndices& index_piece = std::get<CopyIndices>(index_pieces[1]);
  EXPECT_EQ(index_piece.dst, triples + 4);
  EXPECT_EQ(index_piece.src, triples + 5);
  EXPECT_EQ(index_piece.flags, flags + 4);
  // Six different numbers reveal a base or total that was swapped or dropped. They do not depend
  // on where a piece starts, so they stay the same while the three pointers move by 4.
  EXPECT_EQ(index_piece.position_base, 1u);
  EXPECT_EQ(index_piece.texcoord_base, 2u);
  EXPECT_EQ(index_piece.normal_base, 3u);
  EXPECT_EQ(index_piece.position_total, 4u);
  EXPECT_EQ(index_piece.texcoord_total, 5u);
  EXPECT_EQ(index_piece.normal_total, 6u);

  const auto fill_pieces = SplitTask(FillFloats{floats, 0.5f, n}, 3);
  EXPECT_EQ(std::get<FillFloats>(fill_pieces[2]).dst, floats + 7);
  EXPECT_EQ(std::get<FillFloats>(fill_pieces[2]).value, 0.5f);

  const auto material_pieces =
      SplitTask(FillMaterialIds{reinterpret_cast<std::int32_t*>(ids), &material_runs, n, 40}, 3);
  const FillMaterialIds& material_piece = std::get<FillMaterialIds>(material_pieces[2]);
  EXPECT_EQ(material_piece.dst, reinterpret_cast<std::int32_t*>(ids) + 7);
  // The pieces share one run list whose entries are absolute face numbers, so first_face has to
  // move with dst: 40 + 7 = 47. Otherwise the piece would get the ids of the faces from 40 onwards
  // again.
  EXPECT_EQ(material_piece.first_face, 47u);
  EXPECT_EQ(material_piece.runs, &material_runs);

  std::int64_t wide[3][n];
  const auto corner_pieces =
      SplitTask(WriteCorners{wide[0], wide[1], wide[2], triples + 1, flags, n, 1, 2, 3, 4, 5, 6, nullptr}, 3);
  const WriteCorners& corner_piece = std::get<WriteCorners>(corner_pieces[2]);
  // The three destinations, the source and the flags advance in step, since the same element of
  // each belongs to one corner.
  EXPECT_EQ(corner_piece.position, wide[0] + 7);
  EXPECT_EQ(corner_piece.texcoord, wide[1] + 7);
  EXPECT_EQ(corner_piece.normal, wide[2] + 7);
  EXPECT_EQ(corner_piece.src, triples + 8);
  EXPECT_EQ(corner_piece.flags, flags + 7);
  EXPECT_EQ(corner_piece.normal_total, 6u);

  // An offsets piece starts at the corner after the faces before it.
  const std::uint8_t sizes[n] = {3, 4, 3, 3, 5, 3, 3, 4, 3, 3};
  FaceSizeRange range;
  const auto offset_pieces = SplitTask(WriteFaceOffsets{wide[0], sizes, n, 50, &range}, 3);
  const WriteFaceOffsets& offset_piece = std::get<WriteFaceOffsets>(offset_pieces[2]);
  EXPECT_EQ(offset_piece.dst, wide[0] + 7);
  EXPECT_EQ(offset_piece.sizes, sizes + 7);
  // The seven faces before the piece have 24 corners, so it starts at 50 + 24 = 74. Faces differ
  // in size, so the face count alone could not give this.
  EXPECT_EQ(offset_piece.first_corner, 50u + 3 + 4 + 3 + 3 + 5 + 3 + 3);
  EXPECT_EQ(offset_piece.range, &range);

  const auto wide_material_pieces = SplitTask(WriteMaterialIds{wide[0], &material_runs, n, 40}, 3);
  EXPECT_EQ(std::get<WriteMaterialIds>(wide_material_pieces[1]).dst, wide[0] + 4);
  EXPECT_EQ(std::get<WriteMaterialIds>(wide_material_pieces[1]).first_face, 44u);
  const auto wide_group_pieces = SplitTask(WriteSmoothingGroupIds{wide[1], &smoothing_runs, n, 40}, 3);
  EXPECT_EQ(std::get<WriteSmoothingGroupIds>(wide_group_pieces[2]).dst, wide[1] + 7);
  EXPECT_EQ(std::get<WriteSmoothingGroupIds>(wide_group_pieces[2]).runs, &smoothing_runs);

  const auto smoothing_pieces =
      SplitTask(FillSmoothingGroupIds{ids, &smoothing_runs, n, 40}, 3);
  const FillSmoothingGroupIds& smoothing_piece =
      std::get<FillSmoothingGroupIds>(smoothing_pieces[1]);
  EXPECT_EQ(smoothing_piece.dst, ids + 4);
  EXPECT_EQ(smoothing_piece.first_face, 44u);
  EXPECT_EQ(smoothing_piece.runs, &smoothing_runs);
}

// Sources of every kind, each large enough to be split, and one set of destinations.
struct Workload {
  // At 12 per byte this costs 50,400,000, barely enough for a cut. Lowering one of these counts
  // can leave a task whole, which the ASSERT on the number of split tasks would report.
  static constexpr std::uint64_t kBytes = 4200000;
  static constexpr std::uint64_t kInts = 1700000;
  static constexpr std::uint64_t kFloats = 5000000;  // three pieces
  static constexpr std::uint64_t kTriples = 600000;
  static constexpr std::uint64_t kFaces = 1600000;
  // Used as the limit for resolved indices. The largest one made here is 999 + 100 = 1099, so no
  // triple is out of bounds.
  static constexpr std::uint64_t kTotal = 1u << 20;  // elements of each kind

  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBytes);
  std::vector<std::int32_t> ints = std::vector<std::int32_t>(kInts);
  std::vector<float> floats = std::vector<float>(kFloats);
  std::vector<VertexIndex> triples = std::vector<VertexIndex>(kTriples);
  std::vector<std::uint8_t> flags = std::vector<std::uint8_t>(kTriples);
  std::vector<MaterialRun> material_runs;
  std::vector<SmoothingRun> smoothing_runs;

  Workload() {
    // The patterns make a misplaced piece visible. Bytes repeat after 256 elements, ints and
    // floats not at all, and the floats are exact because i stays below 2^24.
    for (std::uint64_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::uint64_t i = 0; i < kInts; ++i) ints[i] = static_cast<std::int32_t>(i * 13) - 5;
    for (std::uint64_t i = 0; i < kFloats; ++i) floats[i] = static_cast<float>(i) * 0.25f;
    for (std::uint64_t i = 0; i < kTriples; ++i) {
      const auto k = static_cast<std::int32_t>(i % 1000);
      // Every third triple is stored chunk-relative: its base is 500.
      flags[i] = i % 3 == 0 ? RelativePosition | RelativeTexcoord | RelativeNormal : 0;
      // Adding the base turns the relative triple into k, k + 100 and 200, so triple 3 becomes 3,
      // 103, 200. In the other triples -1 means an absent index and must come through unchanged.
      triples[i] = i % 3 == 0 ? VertexIndex{k - 500, k - 400, -300} : VertexIndex{k, -1, k};
    }
    for (std::uint64_t face = 0; face < kFaces; face += 1000) {
      // Runs are 1000 faces long and hold a value with its first face. The smoothing product wraps
      // modulo 2^32, giving 0, 3,000,000,000, 1,705,032,704 and so on, which includes values
      // beyond the signed range.
      material_runs.push_back({static_cast<std::int32_t>(face / 1000) - 1, face});
      smoothing_runs.push_back({static_cast<std::uint32_t>(face / 1000) * 3000000000u, face});
    }
    // The closing entries sit one past the last face and give the final run its end.
    material_runs.push_back({-1, kFaces});
    smoothing_runs.push_back({0, kFaces});
  }
};

struct Outputs {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(Workload::kBytes);
  std::vector<std::int32_t> ints = std::vector<std::int32_t>(Workload::kInts);
  std::vector<float> floats = std::vector<float>(Workload::kFloats);
  std::vector<VertexIndex> triples = std::vector<VertexIndex>(Workload::kTriples);
  std::vector<float> white = std::vector<float>(Workload::kInts);
  std::vector<std::int32_t> material_ids = std::vector<std::int32_t>(Workload::kFaces);
  std::vector<std::uint32_t> smoothing_ids = std::vector<std::uint32_t>(Workload::kFaces);
  std::vector<float> small = std::vector<float>(8);

  // The tasks hold raw pointers into this object and into w, so both must stay alive, with their
  // vectors unresized, until the run is over.
  std::vector<CopyTask> Tasks(const Workload& w) {
    const std::uint64_t t = Workload::kTotal;
    return {
        CopyFloats{small.data(), w.floats.data() + 1, 8},
        CopyBytes{bytes.data(), w.bytes.data(), Workload::kBytes},
        CopyInts{ints.data(), w.ints.data(), Workload::kInts},
        CopyFloats{floats.data(), w.floats.data(), Workload::kFloats},
        CopyIndices{triples.data(), w.triples.data(), w.flags.data(), Workload::kTriples, 500,
                    500, 500, t, t, t},
        FillFloats{white.data(), 1.0f, Workload::kInts},
        // The faces in two tasks that meet inside a run.
        FillMaterialIds{material_ids.data(), &w.material_runs, 700500, 0},
        FillMaterialIds{material_ids.data() + 700500, &w.material_runs, Workload::kFaces - 700500,
                        700500},
        FillSmoothingGroupIds{smoothing_ids.data(), &w.smoothing_runs, Workload::kFaces, 0},
    };
  }
};

bool SameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  // Floats must match bit for bit, down to the sign of zero. The sizes are compared first because
  // memcmp would otherwise read past the shorter vector.
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size() * sizeof(T));
}

std::shared_ptr<CopyProgress> ProgressWithThreads(std::uint64_t thread_count) {
  // Each run needs a fresh context, because the error and the task counters of a run stay in it.
  auto context = std::make_shared<CopyProgress>();
  context->thread_count = thread_count;
  return context;
}

TEST(RunTasksInParallel, SameOutputAsTheSerialRunner) {
  const Workload workload;
  Outputs serial;
  const std::vector<CopyTask> serial_tasks = serial.Tasks(workload);
  // Seven tasks are split, one of them in three.
  ASSERT_EQ(SplitLargeTasks(serial_tasks).size(), serial_tasks.size() + 7);
  CopyProgress serial_context;
  RunTasksSerially(serial_tasks, serial_context);
  ASSERT_EQ(serial_context.copy_error, 0);
  // Spot checks that the serial output is the real one.
  EXPECT_EQ(serial.triples[3], (VertexIndex{3, 103, 200}));
  EXPECT_EQ(serial.triples[4], (VertexIndex{4, -1, 4}));
  // The first two faces lie on either side of the seam between the two material tasks but in the
  // same run, so both have id 699. Face 701,000 opens the next run.
  EXPECT_EQ(serial.material_ids[700499], 699);
  EXPECT_EQ(serial.material_ids[700500], 699);
  EXPECT_EQ(serial.material_ids[701000], 700);
  EXPECT_EQ(serial.white.back(), 1.0f);

  for (std::uint64_t thread_count : {1u, 2u, 8u}) {
    SCOPED_TRACE(thread_count);
    // New zeroed outputs for each thread count, so that results of an earlier round cannot hide a
    // piece that was not written.
    Outputs parallel;
    const auto context = ProgressWithThreads(thread_count);
    RunTasksInParallel(parallel.Tasks(workload), context);
    EXPECT_EQ(context->copy_error, 0);
    // The workers must be done when the call returns, because the comparisons below read the
    // outputs without locking.
    EXPECT_EQ(context->active_copy_workers.load(), 0u);
    EXPECT_TRUE(Same(parallel.bytes, serial.bytes));
    EXPECT_TRUE(Same(parallel.ints, serial.ints));
    EXPECT_TRUE(Same(parallel.floats, serial.floats));
    EXPECT_TRUE(Same(parallel.triples, serial.triples));
    EXPECT_TRUE(Same(parallel.white, serial.white));
    EXPECT_TRUE(Same(parallel.material_ids, serial.material_ids));
    EXPECT_TRUE(Same(parallel.smoothing_ids, serial.smoothing_ids));
    EXPECT_TRUE(Same(parallel.small, serial.small));
  }
}

TEST(RunTasksInParallel, ReportsAFailingTask) {
  const Workload workload;
  // Position 9 meets a total of 9, the first index past the valid range 0 to 8.
  const VertexIndex bad[] = {{0, -1, -1}, {9, -1, -1}};
  const std::uint8_t flags[] = {0, 0};
  for (std::uint64_t thread_count : {1u, 2u, 8u}) {
    SCOPED_TRACE(thread_count);
    Outputs out;
    std::vector<CopyTask> tasks = out.Tasks(workload);
    VertexIndex bad_out[2];
    tasks.insert(tasks.begin() + 3, CopyIndices{bad_out, bad, flags, 2, 0, 0, 0, 9, 0, 0});
    const auto context = ProgressWithThreads(thread_count);
    RunTasksInParallel(tasks, context);
    EXPECT_EQ(context->copy_error, static_cast<std::int32_t>(ErrorCode::IndexOutOfBounds));
    EXPECT_EQ(context->active_copy_workers.load(), 0u);
  }
}

// In a child process, whose pool of helper threads starts empty: the first start fails.
TEST(RunTasksInParallelDeathTest, FailedStartIsThrownAfterTheRunningWorkers) {
  if (HardwareThreads() < 2) GTEST_SKIP() << "one hardware thread starts no helper";
  // The threadsafe style starts the test binary anew for the child instead of just forking, so
  // helper threads of earlier tests do not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the outcomes apart: 3 means too little work for two workers, 1 that
  // nothing was thrown, 2 that the exception or the state after it was wrong, and 0 that all of it
  // matched.
  EXPECT_EXIT(
      {
        FailThreadStartsForTesting(1);
        // Enough work for several workers (WorkersFor).
        constexpr std::size_t kEach = 8192;
        std::vector<float> out(64 * kEach, 0.0f);
        std::vector<CopyTask> tasks;
        for (std::size_t i = 0; i < 64; ++i) {
          // Fill values start at 1, so even one task that ran would leave a trace in the zeroed
          // output.
          tasks.push_back(FillFloats{&out[i * kEach], static_cast<float>(i + 1), kEach});
        }
        if (WorkersFor(tasks, 8) < 2) std::exit(3);
        const auto context = ProgressWithThreads(8);
        int status = 1;
        try {
          RunTasksInParallel(tasks, context);
        } catch (const std::system_error& failure) {
          const bool named = std::string(failure.what()).find("thread constructor failed") !=
                             std::string::npos;
          const bool code = failure.code() == std::errc::resource_unavailable_try_again;
          // No helper was had: nothing ran, and nothing runs after the throw.
          status = named && code && context->next_copy_task.load() == 0 &&
                           out == std::vector<float>(64 * kEach, 0.0f)
                       ? 0
                       : 2;
        }
        std::exit(status);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RunTasksInParallel, EmptyListWithRealThreads) {
  const auto context = ProgressWithThreads(4);
  RunTasksInParallel({}, context);
  EXPECT_EQ(context->active_copy_workers.load(), 0u);
  EXPECT_EQ(context->copy_error, 0);
}

}  // namespace
}  // namespace detail
}  // namespace korvex
