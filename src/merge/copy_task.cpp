// Execution of the copy task kinds, and the lock-free worker loop over a task list.
// Index arithmetic is done in 64 bits, so a base plus a chunk-relative index never wraps.
#include "merge/copy_task.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// TripleResolver in 32-bit lanes, for tasks whose bases and limits fit them (every task the
// merge builds: its totals stop at 2^31 - 1), so that a loop over triples vectorises
// without 64-bit compares. A component is resolved with a wrapping add; read as unsigned,
// it names an element exactly when it lies below the limit, as a true sum outside
// [0, 2^31) reads as 2^31 or more. An absent component (-1, not relative) is shifted to 0
// by adding one to both sides of its check. A resolved index that passed fits int32.
class NarrowResolver {
 public:
  template <class Task>
  static bool Fits(const Task& task) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return task.position_base <= kMax && task.texcoord_base <= kMax && task.normal_base <= kMax &&
           task.position_total <= kMax && task.texcoord_total <= kMax && task.normal_total <= kMax;
  }

  template <class Task>
  explicit NarrowResolver(const Task& task) noexcept
      : position_base_(static_cast<std::uint32_t>(task.position_base)),
        texcoord_base_(static_cast<std::uint32_t>(task.texcoord_base)),
        normal_base_(static_cast<std::uint32_t>(task.normal_base)),
        position_limit_(static_cast<std::uint32_t>(task.position_total)),
        texcoord_limit_(static_cast<std::uint32_t>(task.texcoord_total)),
        normal_limit_(static_cast<std::uint32_t>(task.normal_total)) {}

  // The three resolved components (as int32 once valid) and 0 when all are valid, else
  // nonzero: an integer, which a vectorised loop can reduce where it cannot reduce a bool.
  struct Narrow {
    std::uint32_t p, x, n;
    std::uint32_t bad;
  };
  Narrow operator()(VertexIndex in, std::uint8_t flags) const noexcept {
    const std::uint32_t f = flags;
    // All ones where the component is relative.
    const std::uint32_t rel_p = 0u - (f & RelativePosition);
    const std::uint32_t rel_x = 0u - ((f & RelativeTexcoord) >> 1);
    const std::uint32_t rel_n = 0u - ((f & RelativeNormal) >> 2);
    const auto p = static_cast<std::uint32_t>(in.position_index) + (position_base_ & rel_p);
    const auto x = static_cast<std::uint32_t>(in.texcoord_index) + (texcoord_base_ & rel_x);
    const auto n = static_cast<std::uint32_t>(in.normal_index) + (normal_base_ & rel_n);
    const std::uint32_t absent_x = ~rel_x & 1u, absent_n = ~rel_n & 1u;
    const std::uint32_t bad =
        static_cast<std::uint32_t>(p >= position_limit_) |
        static_cast<std::uint32_t>(x + absent_x >= texcoord_limit_ + absent_x) |
        static_cast<std::uint32_t>(n + absent_n >= normal_limit_ + absent_n);
    return {p, x, n, bad};
  }

 private:
  std::uint32_t position_base_, texcoord_base_, normal_base_;
  std::uint32_t position_limit_, texcoord_limit_, normal_limit_;
};

#if defined(__SSE2__)
// NarrowResolver on four triples at once, as they lie in memory: three vectors of four
// components, [p0 x0 n0 p1] [x1 n1 p2 x2] [n2 p3 x3 n3]. Each lane gets the base, limit and
// absent shift of its component, and the relative bit of its triple's flags.
class NarrowResolver4 {
 public:
  template <class Task>
  explicit NarrowResolver4(const Task& task) noexcept {
    const auto b = [](std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); };
    const int bp = b(task.position_base), bx = b(task.texcoord_base), bn = b(task.normal_base);
    // Limits are compared as signed numbers with the top bit flipped (unsigned order).
    const int lp = b(task.position_total), lx = b(task.texcoord_total), ln = b(task.normal_total);
    base_[0] = _mm_setr_epi32(bp, bx, bn, bp);
    base_[1] = _mm_setr_epi32(bx, bn, bp, bx);
    base_[2] = _mm_setr_epi32(bn, bp, bx, bn);
    limit_[0] = _mm_setr_epi32(lp, lx, ln, lp);
    limit_[1] = _mm_setr_epi32(lx, ln, lp, lx);
    limit_[2] = _mm_setr_epi32(ln, lp, lx, ln);
    bit_[0] = _mm_setr_epi32(RelativePosition, RelativeTexcoord, RelativeNormal, RelativePosition);
    bit_[1] = _mm_setr_epi32(RelativeTexcoord, RelativeNormal, RelativePosition, RelativeTexcoord);
    bit_[2] = _mm_setr_epi32(RelativeNormal, RelativePosition, RelativeTexcoord, RelativeNormal);
    absent_[0] = _mm_setr_epi32(0, 1, 1, 0);
    absent_[1] = _mm_setr_epi32(1, 1, 0, 1);
    absent_[2] = _mm_setr_epi32(1, 0, 1, 1);
  }

  // Resolves the four triples at in (their flags at flags) into r; returns all ones in
  // every lane whose component is valid.
  __m128i operator()(const VertexIndex* in, const std::uint8_t* flags,
                     __m128i r[3]) const noexcept {
    std::int32_t four;
    std::memcpy(&four, flags, sizeof four);
    const __m128i zero = _mm_setzero_si128();
    const __m128i f = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    const __m128i lanes[3] = {_mm_shuffle_epi32(f, _MM_SHUFFLE(1, 0, 0, 0)),
                              _mm_shuffle_epi32(f, _MM_SHUFFLE(2, 2, 1, 1)),
                              _mm_shuffle_epi32(f, _MM_SHUFFLE(3, 3, 3, 2))};
    const __m128i top = _mm_set1_epi32(INT32_MIN);
    const auto* words = reinterpret_cast<const __m128i*>(in);
    __m128i ok = _mm_set1_epi32(-1);
    for (int k = 0; k < 3; ++k) {
      const __m128i relative = _mm_cmpeq_epi32(_mm_and_si128(lanes[k], bit_[k]), bit_[k]);
      r[k] = _mm_add_epi32(_mm_loadu_si128(words + k), _mm_and_si128(base_[k], relative));
      const __m128i shift = _mm_andnot_si128(relative, absent_[k]);
      const __m128i value = _mm_xor_si128(_mm_add_epi32(r[k], shift), top);
      const __m128i limit = _mm_xor_si128(_mm_add_epi32(limit_[k], shift), top);
      ok = _mm_and_si128(ok, _mm_cmplt_epi32(value, limit));
    }
    return ok;
  }

 private:
  __m128i base_[3], limit_[3], bit_[3], absent_[3];
};

// The three component vectors of four resolved triples (NarrowResolver4's layout).
inline void Deinterleave(const __m128i r[3], __m128i& p, __m128i& x, __m128i& n) noexcept {
  const __m128 a = _mm_castsi128_ps(r[0]), b = _mm_castsi128_ps(r[1]), c = _mm_castsi128_ps(r[2]);
  const __m128 p23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2));  // p2 . p3 .
  p = _mm_castps_si128(_mm_shuffle_ps(a, p23, _MM_SHUFFLE(2, 0, 3, 0)));
  const __m128 x01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1));  // x0 . x1 .
  const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3));  // x2 . x3 .
  x = _mm_castps_si128(_mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128 n01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2));  // n0 . n1 .
  const __m128 n23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 0, 0));  // n2 . n3 .
  n = _mm_castps_si128(_mm_shuffle_ps(n01, n23, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Four int32 lanes widened to int64 at out[0..3].
inline void StoreWidened(std::int64_t* out, __m128i v) noexcept {
  const __m128i sign = _mm_srai_epi32(v, 31);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(v, sign));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(v, sign));
}
#endif

// Resolves and checks a task's triples a block at a time, handing each to put(i, p, x, n)
// (signed components) or four at once to put4(i, r). With kStopAtBad the task stops before
// the first bad triple (kind 3, which may resolve a chunk's own buffer in place); without
// it a block with a bad index fails the task after its elements were written (kind 7: a
// scene's arrays, which the failure discards).
template <bool kStopAtBad, class Task, class Put, class Put4>
ErrorCode Resolve(const Task& task, Put&& put, [[maybe_unused]] Put4&& put4) noexcept {
  constexpr std::uint64_t kBlock = 512;
  if (NarrowResolver::Fits(task)) {
    const NarrowResolver resolve(task);
#if defined(__SSE2__)
    const NarrowResolver4 resolve4(task);
#endif
    for (std::uint64_t begin = 0; begin < task.count; begin += kBlock) {
      const std::uint64_t end = std::min(task.count, begin + kBlock);
      std::uint64_t i = begin;
#if defined(__SSE2__)
      // Four at a time until a group holds a bad triple, which the loop below then meets.
      for (; i + 4 <= end; i += 4) {
        __m128i r[3];
        if (_mm_movemask_epi8(resolve4(task.src + i, task.flags + i, r)) != 0xFFFF) break;
        put4(i, r);
      }
#endif
      std::uint32_t bad = 0;
      for (; i < end; ++i) {
        const NarrowResolver::Narrow r = resolve(task.src[i], task.flags[i]);
        if (kStopAtBad && r.bad != 0) return ErrorCode::IndexOutOfBounds;
        bad |= r.bad;
        put(i, static_cast<std::int32_t>(r.p), static_cast<std::int32_t>(r.x),
            static_cast<std::int32_t>(r.n));
      }
      if (bad != 0) return ErrorCode::IndexOutOfBounds;
    }
    return ErrorCode::NoError;
  }
  const TripleResolver resolve(task);
  for (std::uint64_t begin = 0; begin < task.count; begin += kBlock) {
    const std::uint64_t end = std::min(task.count, begin + kBlock);
    bool bad = false;
    for (std::uint64_t i = begin; i < end; ++i) {
      const Resolved r = resolve(task.src[i], task.flags[i]);
      if (kStopAtBad && !r.ok) return ErrorCode::IndexOutOfBounds;
      bad |= !r.ok;
      put(i, r.p, r.x, r.n);
    }
    if (bad) return ErrorCode::IndexOutOfBounds;
  }
  return ErrorCode::NoError;
}

ErrorCode Run(const CopyIndices& task) noexcept {
  return Resolve<true>(
      task,
      [&task](std::uint64_t i, std::int64_t p, std::int64_t x, std::int64_t n) {
        task.dst[i] = VertexIndex{static_cast<std::int32_t>(p), static_cast<std::int32_t>(x),
                                  static_cast<std::int32_t>(n)};
      },
#if defined(__SSE2__)
      [&task](std::uint64_t i, const __m128i r[3]) {
        auto* out = reinterpret_cast<__m128i*>(task.dst + i);
        for (int k = 0; k < 3; ++k) _mm_storeu_si128(out + k, r[k]);
      }
#else
      nullptr
#endif
  );
}

ErrorCode Run(const WriteCorners& task) noexcept {
  const ErrorCode result = Resolve<false>(
      task,
      [&task](std::uint64_t i, std::int64_t p, std::int64_t x, std::int64_t n) {
        task.position[i] = p;
        task.texcoord[i] = x;
        task.normal[i] = n;
      },
#if defined(__SSE2__)
      [&task](std::uint64_t i, const __m128i r[3]) {
        __m128i p, x, n;
        Deinterleave(r, p, x, n);
        StoreWidened(task.position + i, p);
        StoreWidened(task.texcoord + i, x);
        StoreWidened(task.normal + i, n);
      }
#else
      nullptr
#endif
  );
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
