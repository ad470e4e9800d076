// meshload._core._ManyLoads: a korvex::Batch of LoadSceneFile calls over a list of paths.
// The loads run on the batch's workers without the interpreter lock; __next__ waits for
// the next result with the lock released and converts it (ToPython) with the lock held,
// so a result waiting in the batch is plain C++ data.
#include "load_many.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "korvex/batch.h"
#include "scene_binding.h"

namespace nb = nanobind;

namespace meshload {
namespace {

// Files up to this size are parsed on one thread.
constexpr std::uint64_t kSmallFile = 1048576;
// Pending bytes in units of the largest file. A tighter cap saves little memory (measured
// on 2,000 files of 20 kB to 20 MB: a quarter of it, 2x the largest, lowered the peak by
// 6%) but costs throughput (by a third): in input order, one large file at the head holds
// back the results behind it.
constexpr std::uint64_t kLargestFiles = 8;

class ManyLoads {
 public:
  ManyLoads(std::vector<std::string> paths, bool ordered, const LoadOptions& options)
      : paths_(std::move(paths)), backend_(options.backend), options_(options.scene),
        render_(options.render) {
    const std::uint64_t threads = options_.max_threads;
    korvex::BatchOptions batch;
    batch.max_threads = threads;
    batch.ordered = ordered;
    nb::gil_scoped_release unlocked;
    // A size the file system cannot tell is 0: that load runs on one thread and reports
    // the failure itself.
    sizes_.reserve(paths_.size());
    for (const std::string& path : paths_) {
      std::error_code ignored;
      const std::uintmax_t size = std::filesystem::file_size(path, ignored);
      sizes_.push_back(ignored ? 0 : static_cast<std::uint64_t>(size));
    }
    // Besides the count of pending files (one running and two waiting per thread), their
    // bytes are held to kLargestFiles times the largest file's: a few very large files
    // are then not all in flight at once. Never so low that small files could not keep
    // every thread busy.
    const std::uint64_t cap =
        threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t largest =
        sizes_.empty() ? 0 : *std::max_element(sizes_.begin(), sizes_.end());
    batch.max_pending_bytes = std::max(kLargestFiles * largest, 4 * cap * kSmallFile);
    batch_ = std::make_unique<korvex::Batch<SceneLoad>>(
        sizes_, batch, [this](std::size_t index, std::uint64_t budget) {
          SceneOptions options = options_;
          options.max_threads = budget;
          return meshload::LoadSceneFile(paths_[index], options, render_);
        });
  }

  // (index, Scene or ParseError); raises StopIteration after the last file.
  nb::tuple Next() {
    std::optional<std::pair<std::size_t, SceneLoad>> item;
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(consumer_);
      if (batch_) item = batch_->Next();
    }
    if (!item) throw nb::stop_iteration();
    nb::object result = ToPython(std::move(item->second), backend_);
    return nb::make_tuple(item->first, std::move(result));
  }

  // Starts no more loads and waits for the running ones; results not yet taken are dropped.
  void Close() {
    nb::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(consumer_);
    batch_.reset();
  }

  const std::vector<std::uint64_t>& sizes() const { return sizes_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::uint64_t> sizes_;
  Backend backend_;
  SceneOptions options_;
  korvex::RenderOptions render_;
  // A batch has one consumer: Python threads sharing this iterator take turns.
  std::mutex consumer_;
  std::unique_ptr<korvex::Batch<SceneLoad>> batch_;  // null once closed
};

}  // namespace

void RegisterLoadMany(nb::module_& m) {
  nb::class_<ManyLoads>(m, "_ManyLoads")
      .def(nb::init<std::vector<std::string>, bool, const LoadOptions&>(), nb::arg("paths"),
           nb::arg("ordered"), nb::arg("options"))
      .def("__iter__", [](nb::handle self) { return self; })
      .def("__next__", &ManyLoads::Next)
      .def("close", &ManyLoads::Close)
      .def_prop_ro("sizes", &ManyLoads::sizes);
}

}  // namespace meshload
