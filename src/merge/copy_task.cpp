// Execution of the copy task kinds, and the lock-free worker loop over a task list.
// Index arithmetic is done in 64 bits, so a base plus a chunk-relative index never wraps.
#include "merge/copy_task.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/buffer_memory.h"
#include "base/timeline.h"
#include "obj/chunk.h"

namespace korvex::detail {
namespace {

static_assert(std::is_same_v<std::variant_alternative_t<0, CopyTask>, CopyBytes>);
static_assert(std::is_same_v<std::variant_alternative_t<3, CopyTask>, CopyIndices>);
static_assert(std::is_same_v<std::variant_alternative_t<6, CopyTask>, FillSmoothingGroupIds>);
static_assert(std::is_same_v<std::variant_alternative_t<10, CopyTask>, WriteSmoothingGroupIds>);

template <class T>
void CopyElements(T* dst, const T* src, std::uint64_t count) noexcept {
  // memcpy with null pointers is undefined even for zero bytes.
  if (count != 0) std::memcpy(dst, src, count * sizeof(T));
}

// A resolved index must also fit the 32-bit components of VertexIndex.
constexpr std::int64_t kIndexLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;

std::int64_t Limit(std::uint64_t total) noexcept {
  return total < static_cast<std::uint64_t>(kIndexLimit) ? static_cast<std::int64_t>(total)
                                                         : kIndexLimit;
}

// Any base this large puts every relative index out of range, so clamping changes nothing.
std::int64_t Base(std::uint64_t base) noexcept {
  constexpr std::uint64_t kMax = std::uint64_t{1} << 62;
  return static_cast<std::int64_t>(base < kMax ? base : kMax);
}

// A stored triple resolved against its chunk's bases, and whether every component names an
// element of the input (or, where the parser stored it as written, is -1 for absent).
struct Resolved {
  std::int64_t p, x, n;
  bool ok;
};

class TripleResolver {
 public:
  template <class Task>
  explicit TripleResolver(const Task& task) noexcept
      : position_base_(Base(task.position_base)),
        texcoord_base_(Base(task.texcoord_base)),
        normal_base_(Base(task.normal_base)),
        position_limit_(Limit(task.position_total)),
        texcoord_limit_(Limit(task.texcoord_total)),
        normal_limit_(Limit(task.normal_total)) {}

  // Without branches, so that a loop over triples vectorises.
  Resolved operator()(VertexIndex in, std::uint8_t flags) const noexcept {
    const bool relative_position = (flags & RelativePosition) != 0;
    const bool relative_texcoord = (flags & RelativeTexcoord) != 0;
    const bool relative_normal = (flags & RelativeNormal) != 0;
    const std::int64_t p = in.position_index + (relative_position ? position_base_ : 0);
    const std::int64_t x = in.texcoord_index + (relative_texcoord ? texcoord_base_ : 0);
    const std::int64_t n = in.normal_index + (relative_normal ? normal_base_ : 0);
    const std::int64_t x_min = relative_texcoord ? 0 : -1;
    const std::int64_t n_min = relative_normal ? 0 : -1;
    const bool ok = (p >= 0) & (p < position_limit_) & (x >= x_min) & (x < texcoord_limit_) &
                    (n >= n_min) & (n < normal_limit_);
    return {p, x, n, ok};
  }

 private:
  std::int64_t position_base_, texcoord_base_, normal_base_;
  std::int64_t position_limit_, texcoord_limit_, normal_limit_;
};

// Resolves and checks the triples of a task of kind 7, a block at a time: a block with a
// bad index fails the task after its elements were written (a scene's arrays, which the
// failure discards), where kind 3 stops before the first bad triple (it may resolve a
// chunk's own buffer in place).
template <class Task, class Put>
ErrorCode Resolve(const Task& task, Put&& put) noexcept {
  const TripleResolver resolve(task);
  constexpr std::uint64_t kBlock = 512;
  for (std::uint64_t begin = 0; begin < task.count; begin += kBlock) {
    const std::uint64_t end = std::min(task.count, begin + kBlock);
    bool bad = false;
    for (std::uint64_t i = begin; i < end; ++i) {
      const Resolved r = resolve(task.src[i], task.flags[i]);
      bad |= !r.ok;
      put(i, r.p, r.x, r.n);
    }
    if (bad) return ErrorCode::IndexOutOfBounds;
  }
  return ErrorCode::NoError;
}

ErrorCode Run(const CopyIndices& task) noexcept {
  const TripleResolver resolve(task);
  for (std::uint64_t i = 0; i < task.count; ++i) {
    const Resolved r = resolve(task.src[i], task.flags[i]);
    if (!r.ok) return ErrorCode::IndexOutOfBounds;
    task.dst[i] = VertexIndex{static_cast<std::int32_t>(r.p), static_cast<std::int32_t>(r.x),
                              static_cast<std::int32_t>(r.n)};
  }
  return ErrorCode::NoError;
}

ErrorCode Run(const WriteCorners& task) noexcept {
  const ErrorCode result =
      Resolve(task, [&task](std::uint64_t i, std::int64_t p, std::int64_t x, std::int64_t n) {
        task.position[i] = p;
        task.texcoord[i] = x;
        task.normal[i] = n;
      });
  CornerSource* source = task.source;
  if (result != ErrorCode::NoError || source == nullptr || task.count == 0) return result;
  // The task that completes the chunk gives its corners' pages back.
  if (source->written.fetch_add(task.count, std::memory_order_acq_rel) + task.count ==
      source->total) {
    if (source->indices != nullptr) DiscardPages(source->indices, source->total * sizeof(VertexIndex));
    if (source->flags != nullptr) DiscardPages(source->flags, source->total);
  }
  return result;
}

ErrorCode Run(const WriteFaceOffsets& task) noexcept {
  std::uint32_t low = UINT32_MAX, high = 0;
  if (task.dst != nullptr) {
    auto corner = static_cast<std::int64_t>(task.first_corner);
    for (std::uint64_t f = 0; f < task.count; ++f) {
      task.dst[f] = corner;
      corner += task.sizes[f];
    }
  }
  for (std::uint64_t f = 0; f < task.count; ++f) {
    low = std::min<std::uint32_t>(low, task.sizes[f]);
    high = std::max<std::uint32_t>(high, task.sizes[f]);
  }
  if (task.count != 0) task.range->Note(low, high);
  return ErrorCode::NoError;
}

template <class Id, class Out>
ErrorCode FillIds(Out* dst, const std::vector<IdRun<Id>>& runs, std::uint64_t count,
                  std::uint64_t first_face) noexcept {
  const auto found = std::lower_bound(
      runs.begin(), runs.end(), first_face,
      [](const IdRun<Id>& run, std::uint64_t face) { return run.first_face < face; });
  if (found == runs.end()) return ErrorCode::InternalError;
  std::size_t i = static_cast<std::size_t>(found - runs.begin());
  if (found->first_face != first_face) {
    if (i == 0) return ErrorCode::InternalError;  // a list that does not start at face 0
    --i;                                          // the run that holds first_face
  }
  std::uint64_t cur = first_face;
  std::uint64_t left = count;
  Out* d = dst;
  if (left == 0) return ErrorCode::NoError;
  while (i + 1 < runs.size()) {
    const std::uint64_t end = runs[i + 1].first_face;
    const std::uint64_t k = std::min(end - cur, left);
    if (end != cur) std::fill_n(d, k, static_cast<Out>(runs[i].id));
    left -= k;
    if (left == 0) return ErrorCode::NoError;
    d += k;
    cur += k;
    ++i;
  }
  // The runs end before the task's faces do: never leave ids unwritten silently.
  return ErrorCode::InternalError;
}

ErrorCode Run(const CopyBytes& task) noexcept {
  CopyElements(task.dst, task.src, task.count);
  return ErrorCode::NoError;
}

ErrorCode Run(const CopyInts& task) noexcept {
  CopyElements(task.dst, task.src, task.count);
  return ErrorCode::NoError;
}

ErrorCode Run(const CopyFloats& task) noexcept {
  CopyElements(task.dst, task.src, task.count);
  if (task.discard_source && task.count != 0) {
    DiscardPages(const_cast<float*>(task.src), task.count * sizeof(float));
  }
  return ErrorCode::NoError;
}

ErrorCode Run(const FillFloats& task) noexcept {
  std::fill_n(task.dst, task.count, task.value);
  return ErrorCode::NoError;
}

ErrorCode Run(const FillMaterialIds& task) noexcept {
  return FillIds(task.dst, *task.runs, task.count, task.first_face);
}

ErrorCode Run(const FillSmoothingGroupIds& task) noexcept {
  return FillIds(task.dst, *task.runs, task.count, task.first_face);
}

ErrorCode Run(const WriteMaterialIds& task) noexcept {
  return FillIds(task.dst, *task.runs, task.count, task.first_face);
}

ErrorCode Run(const WriteSmoothingGroupIds& task) noexcept {
  return FillIds(task.dst, *task.runs, task.count, task.first_face);
}

}  // namespace

void FaceSizeRange::Note(std::uint32_t task_low, std::uint32_t task_high) noexcept {
  std::uint32_t seen = low.load(std::memory_order_relaxed);
  while (task_low < seen && !low.compare_exchange_weak(seen, task_low, std::memory_order_relaxed)) {
  }
  seen = high.load(std::memory_order_relaxed);
  while (task_high > seen &&
         !high.compare_exchange_weak(seen, task_high, std::memory_order_relaxed)) {
  }
}

ErrorCode ExecuteTask(const CopyTask& task) noexcept {
  return std::visit([](const auto& t) noexcept { return Run(t); }, task);
}

void CopyWorker(const std::vector<CopyTask>& tasks, CopyProgress& progress) noexcept {
  const TimelinePhase phase("copy tasks");
  for (;;) {
    // The list is immutable while workers run, so taking an index needs no ordering;
    // the runner's completion protocol publishes the written elements.
    const std::uint64_t i = progress.next_copy_task.fetch_add(1, std::memory_order_relaxed);
    if (i >= tasks.size()) return;
    const ErrorCode result = ExecuteTask(tasks[i]);
    if (result == ErrorCode::NoError) continue;
    std::lock_guard<std::mutex> lock(progress.copy_error_mutex);
    if (progress.copy_error == 0) progress.copy_error = static_cast<std::int32_t>(result);
    return;
  }
}

void RunTasksSerially(const std::vector<CopyTask>& tasks, CopyProgress& progress) noexcept {
  CopyWorker(tasks, progress);
}

}  // namespace korvex::detail
