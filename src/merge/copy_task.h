// CopyTask: one unit of the merge's element work (a copy, a fill, or index resolution),
// and the worker loop that runs a shared task list. Tasks only point at buffers owned by
// the chunks or the merge; the ranges of different tasks never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <variant>
#include <vector>

#include "korvex/error.h"
#include "korvex/result.h"

namespace korvex::detail {

// The shared state of one run of copy tasks: the next task to take and the first failure.
// The parallel runner keeps it behind a shared_ptr that each detached worker holds.
struct CopyProgress {
  std::uint64_t thread_count = 0;  // workers of a parallel run; 0 is read as 1
  std::atomic<std::uint64_t> next_copy_task{0};
  std::atomic<std::uint64_t> active_copy_workers{0};
  std::promise<void> copy_done;
  std::int32_t copy_error = 0;  // first failing task's ErrorCode value, under copy_error_mutex
  std::mutex copy_error_mutex;

  std::int32_t FirstError() {
    std::lock_guard<std::mutex> lock(copy_error_mutex);
    return copy_error;
  }
};

// Faces from first_face on carry id, up to the first_face of the next run. A run list
// has strictly increasing first_face, starts at face 0 and ends with a terminating run
// at the face total.
template <class Id>
struct IdRun {
  Id id;
  std::uint64_t first_face;
};
using MaterialRun = IdRun<std::int32_t>;
using SmoothingRun = IdRun<std::uint32_t>;

// Kind 0: num_face_vertices.
struct CopyBytes {
  std::uint8_t* dst;
  const std::uint8_t* src;
  std::uint64_t count;
};

// Kind 1: num_line_vertices.
struct CopyInts {
  std::int32_t* dst;
  const std::int32_t* src;
  std::uint64_t count;
};

// Kind 2: the attribute arrays. With discard_source, the pages of the source go back
// once copied (a mapped chunk buffer that nothing reads again).
struct CopyFloats {
  float* dst;
  const float* src;
  std::uint64_t count;
  bool discard_source = false;
};

// Kind 3: resolves and checks count triples. A component whose flag bit is set was stored
// relative to its chunk and gets the chunk's base added; every component must then name
// an element below the total of its kind, except that a non-relative texcoord or normal
// may be -1 (absent).
struct CopyIndices {
  VertexIndex* dst;
  const VertexIndex* src;
  const std::uint8_t* flags;  // one IndexFlags byte per source triple
  std::uint64_t count;
  std::uint64_t position_base;
  std::uint64_t texcoord_base;
  std::uint64_t normal_base;
  std::uint64_t position_total;
  std::uint64_t texcoord_total;
  std::uint64_t normal_total;
};

// Kind 4: the colours of a chunk that has none (value 1.0).
struct FillFloats {
  float* dst;
  float value;
  std::uint64_t count;
};

// Kind 5: material ids of count faces starting at the global face first_face.
struct FillMaterialIds {
  std::int32_t* dst;
  const std::vector<MaterialRun>* runs;
  std::uint64_t count;
  std::uint64_t first_face;
};

// Kind 6: smoothing group ids, as kind 5.
struct FillSmoothingGroupIds {
  std::uint32_t* dst;
  const std::vector<SmoothingRun>* runs;
  std::uint64_t count;
  std::uint64_t first_face;
};

// The fewest and most corners of the faces that tasks of kind 8 went over, gathered from
// every worker (each task notes its own bounds once).
struct FaceSizeRange {
  std::atomic<std::uint32_t> low{UINT32_MAX};
  std::atomic<std::uint32_t> high{0};

  void Note(std::uint32_t task_low, std::uint32_t task_high) noexcept;
};

// The face corners of one chunk, when their pages go back to the system once every one
// of them was written (so that fresh output grows as its sources shrink). A chunk whose
// count reached its total holds no bad index; the others keep their corners as parsed.
struct CornerSource {
  std::atomic<std::uint64_t> written{0};
  std::uint64_t total = 0;
  VertexIndex* indices = nullptr;  // null where the pages stay
  std::uint8_t* flags = nullptr;   // likewise
};

// The faces written straight into a scene's 64-bit arrays (the merge's direct faces):
// Kind 7: the check and resolution of kind 3, each component widened into its own array;
// its triples are counted in source (null: none) once they all passed.
struct WriteCorners {
  std::int64_t* position;
  std::int64_t* texcoord;
  std::int64_t* normal;
  const VertexIndex* src;
  const std::uint8_t* flags;
  std::uint64_t count;
  std::uint64_t position_base;
  std::uint64_t texcoord_base;
  std::uint64_t normal_base;
  std::uint64_t position_total;
  std::uint64_t texcoord_total;
  std::uint64_t normal_total;
  CornerSource* source;
};

// Kind 8: the offset of each face's first corner (dst may be null: the sizes' bounds
// alone), from the offset first_corner on. Its offsets depend on every face before it
// in the task, so it is never split.
struct WriteFaceOffsets {
  std::int64_t* dst;
  const std::uint8_t* sizes;
  std::uint64_t count;
  std::uint64_t first_corner;
  FaceSizeRange* range;
};

// Kinds 9 and 10: kinds 5 and 6 into 64-bit ids.
struct WriteMaterialIds {
  std::int64_t* dst;
  const std::vector<MaterialRun>* runs;
  std::uint64_t count;
  std::uint64_t first_face;
};
struct WriteSmoothingGroupIds {
  std::int64_t* dst;
  const std::vector<SmoothingRun>* runs;
  std::uint64_t count;
  std::uint64_t first_face;
};

enum class CopyTaskKind : std::uint8_t {
  CopyBytes = 0,
  CopyInts = 1,
  CopyFloats = 2,
  CopyIndices = 3,
  FillFloats = 4,
  FillMaterialIds = 5,
  FillSmoothingGroupIds = 6,
  WriteCorners = 7,
  WriteFaceOffsets = 8,
  WriteMaterialIds = 9,
  WriteSmoothingGroupIds = 10,
};

// The alternative's index is its kind number.
using CopyTask = std::variant<CopyBytes, CopyInts, CopyFloats, CopyIndices, FillFloats,
                              FillMaterialIds, FillSmoothingGroupIds, WriteCorners,
                              WriteFaceOffsets, WriteMaterialIds, WriteSmoothingGroupIds>;

inline CopyTaskKind KindOf(const CopyTask& task) noexcept {
  return static_cast<CopyTaskKind>(task.index());
}

// The task's element count, whatever its kind.
inline std::uint64_t CountOf(const CopyTask& task) noexcept {
  return std::visit([](const auto& t) { return t.count; }, task);
}

// Performs the task and returns NoError, IndexOutOfBounds (an index names no element) or
// InternalError (a run list does not cover the task's faces). Writes nothing but the
// task's destination range; after a failure part of that range may be unwritten.
ErrorCode ExecuteTask(const CopyTask& task) noexcept;

// Takes task indices from progress.next_copy_task until the list is exhausted or a task
// fails; the first failure of all workers is kept in progress.copy_error.
void CopyWorker(const std::vector<CopyTask>& tasks, CopyProgress& progress) noexcept;

// Runs the list in order on the calling thread, stopping at the first failing task.
void RunTasksSerially(const std::vector<CopyTask>& tasks, CopyProgress& progress) noexcept;

}  // namespace korvex::detail
