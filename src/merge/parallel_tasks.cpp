// Split pass and copy workers: thread_count loops over one shared list, run by RunParts,
// which returns only after every loop has returned, so the buffers the tasks point at
// outlive every write.
#include "merge/parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <iterator>
#include <utility>

#include "base/threads.h"

namespace korvex::detail {
namespace {

// Weight per element, indexed by kind number.
// Kind 8 is never split (a piece's offsets run on from the faces before it): weight 0.
constexpr std::uint64_t kKindWeights[] = {12, 31, 31, 186, 31, 32, 32, 240, 0, 64, 64};
static_assert(std::size(kKindWeights) == std::variant_size_v<CopyTask>);

// The piece of a task that starts offset elements in and holds count elements.
CopyBytes Piece(const CopyBytes& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.src + offset, count};
}
CopyInts Piece(const CopyInts& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.src + offset, count};
}
CopyFloats Piece(const CopyFloats& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.src + offset, count, t.discard_source};
}
CopyIndices Piece(const CopyIndices& t, std::uint64_t offset, std::uint64_t count) {
  CopyIndices piece = t;
  piece.dst += offset;
  piece.src += offset;
  piece.flags += offset;
  piece.count = count;
  return piece;
}
FillFloats Piece(const FillFloats& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.value, count};
}
FillMaterialIds Piece(const FillMaterialIds& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.runs, count, t.first_face + offset};
}
FillSmoothingGroupIds Piece(const FillSmoothingGroupIds& t, std::uint64_t offset,
                            std::uint64_t count) {
  return {t.dst + offset, t.runs, count, t.first_face + offset};
}

WriteCorners Piece(const WriteCorners& t, std::uint64_t offset, std::uint64_t count) {
  WriteCorners piece = t;
  piece.position += offset;
  piece.texcoord += offset;
  piece.normal += offset;
  piece.src += offset;
  piece.flags += offset;
  piece.count = count;
  return piece;
}
// A piece's first corner follows the faces before it, which are summed here, on the
// splitting thread: kind 8 weighs nothing, so the runner never splits it.
WriteFaceOffsets Piece(const WriteFaceOffsets& t, std::uint64_t offset, std::uint64_t count) {
  std::uint64_t first_corner = t.first_corner;
  for (std::uint64_t f = 0; f < offset; ++f) first_corner += t.sizes[f];
  return {t.dst == nullptr ? nullptr : t.dst + offset, t.sizes + offset, count, first_corner,
          t.range};
}
WriteMaterialIds Piece(const WriteMaterialIds& t, std::uint64_t offset, std::uint64_t count) {
  return {t.dst + offset, t.runs, count, t.first_face + offset};
}
WriteSmoothingGroupIds Piece(const WriteSmoothingGroupIds& t, std::uint64_t offset,
                             std::uint64_t count) {
  return {t.dst + offset, t.runs, count, t.first_face + offset};
}

}  // namespace

std::uint64_t TaskCost(const CopyTask& task) noexcept {
  return kKindWeights[task.index()] * CountOf(task);
}

std::vector<CopyTask> SplitTask(const CopyTask& task, std::uint64_t parts) {
  const PartPlan plan{CountOf(task), parts};
  std::vector<CopyTask> pieces;
  pieces.reserve(parts);
  std::visit(
      [&](const auto& t) {
        for (std::uint64_t j = 0; j < parts; ++j) {
          pieces.emplace_back(Piece(t, plan.Begin(j), plan.End(j) - plan.Begin(j)));
        }
      },
      task);
  return pieces;
}

std::vector<CopyTask> SplitLargeTasks(const std::vector<CopyTask>& tasks,
                                      std::uint64_t threshold) {
  std::vector<CopyTask> split;
  split.reserve(tasks.size());
  for (const CopyTask& task : tasks) {
    const std::uint64_t cost = TaskCost(task);
    if (cost < threshold) {
      split.push_back(task);
      continue;
    }
    std::uint64_t parts = cost / threshold;
    if (parts < 3) parts = 2;
    const std::vector<CopyTask> pieces = SplitTask(task, parts);
    split.insert(split.end(), pieces.begin(), pieces.end());
  }
  return split;
}

std::uint64_t WorkersFor(const std::vector<CopyTask>& tasks, std::uint64_t thread_count) noexcept {
  std::uint64_t cost = 0;
  for (const CopyTask& task : tasks) cost += TaskCost(task);
  const std::uint64_t most = thread_count == 0 ? 1 : thread_count;
  return std::max<std::uint64_t>(1, std::min(most, cost / kMinWorkerCost));
}

std::uint64_t SplitThresholdFor(std::uint64_t cost, std::uint64_t workers) noexcept {
  const std::uint64_t pieces = (workers == 0 ? 1 : workers) * kPiecesPerWorker;
  return std::clamp<std::uint64_t>(cost / pieces, kMinWorkerCost / 4, kTaskSplitThreshold);
}

void RunTasksInParallel(const std::vector<CopyTask>& tasks,
                        const std::shared_ptr<CopyProgress>& progress) {
  CopyProgress& shared = *progress;
  std::uint64_t cost = 0;
  for (const CopyTask& task : tasks) cost += TaskCost(task);
  const std::uint64_t workers = WorkersFor(tasks, shared.thread_count);
  const std::vector<CopyTask> list = SplitLargeTasks(tasks, SplitThresholdFor(cost, workers));
  RunParts(workers, [&](std::uint64_t) { CopyWorker(list, shared); }, WhenNoThread::Throw);
}

}  // namespace korvex::detail
