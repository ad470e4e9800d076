// meshload._core._ManyLoads: korvex::LoadSceneFiles over a list of paths, bound. The loads
// run on the batch's workers without the interpreter lock; __next__ waits for the next
// result with the lock released and converts it (ToPython) with the lock held, so a result
// waiting in the batch is plain C++ data.
#include "load_many.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nanobind/stl/vector.h>

#include "interrupts.h"
#include "korvex/batch.h"
#include "scene_binding.h"

namespace nb = nanobind;

namespace meshload {
namespace {

class ManyLoads {
 public:
  // paths: each the file system's bytes of a path (os.fsencode), so that any name works.
  ManyLoads(const nb::list& paths, bool ordered, const LoadOptions& options)
      : backend_(options.backend) {
    std::vector<std::filesystem::path> files;
    files.reserve(paths.size());
    for (nb::handle path : paths) {
      const nb::bytes bytes = nb::cast<nb::bytes>(path);
      files.emplace_back(std::string(bytes.c_str(), bytes.size()));
    }
    paths_ = files;
    korvex::BatchOptions batch;
    batch.max_threads = options.scene.max_threads;
    batch.ordered = ordered;
    nb::gil_scoped_release unlocked;
    batch_.reset(new korvex::Batch<korvex::Scene>(
        korvex::LoadSceneFiles(std::move(files), options.scene, batch, options.render)));
  }

  // (index, Scene or ParseError); raises StopIteration after the last file or once closed,
  // and the signal handler's exception (KeyboardInterrupt) when one raised while waiting.
  nb::tuple Next() {
    std::optional<std::pair<std::size_t, korvex::Scene>> item;
    std::exception_ptr failure;
    bool interrupted = false;
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(consumer_);
      try {
        if (batch_) item = batch_->Next();
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::interrupted) {
          interrupted = true;
        } else {
          failure = std::current_exception();
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (interrupted) throw PendingInterrupt();
    if (failure) std::rethrow_exception(failure);
    if (!item) throw nb::stop_iteration();
    SceneLoad load;
    load.scene = std::move(item->second);
    load.path = paths_[item->first];
    load.from_file = true;
    nb::object result = ToPython(std::move(load), backend_);
    return nb::make_tuple(item->first, std::move(result));
  }

  // Starts no more loads, ends the running ones' waits on FIFOs and pipes, and waits for
  // them; results not yet taken are dropped. May be called from another thread while
  // __next__ waits: that then raises StopIteration.
  void Close() {
    nb::gil_scoped_release unlocked;
    {
      std::lock_guard<std::mutex> lock(batch_mutex_);
      if (batch_) batch_->Cancel();
    }
    std::lock_guard<std::mutex> lock(consumer_);
    std::unique_ptr<korvex::Batch<korvex::Scene>> closed;
    {
      std::lock_guard<std::mutex> guard(batch_mutex_);
      closed = std::move(batch_);
    }
    closed.reset();  // joins the workers
  }

  std::vector<std::uint64_t> sizes() const {
    std::lock_guard<std::mutex> lock(batch_mutex_);
    return batch_ ? batch_->sizes() : std::vector<std::uint64_t>(paths_.size(), 0);
  }

 private:
  Backend backend_;
  std::vector<std::filesystem::path> paths_;  // for messages
  // A batch has one consumer: Python threads sharing this iterator take turns.
  std::mutex consumer_;
  // Guards batch_ for Close and sizes, which do not wait for the consumer; the consumer
  // reads batch_ under consumer_, which Close also holds while it replaces it.
  mutable std::mutex batch_mutex_;
  std::unique_ptr<korvex::Batch<korvex::Scene>> batch_;  // null once closed
};

}  // namespace

void RegisterLoadMany(nb::module_& m) {
  nb::class_<ManyLoads>(m, "_ManyLoads")
      .def(nb::init<const nb::list&, bool, const LoadOptions&>(), nb::arg("paths"),
           nb::arg("ordered"), nb::arg("options"))
      .def("__iter__", [](nb::handle self) { return self; })
      .def("__next__", &ManyLoads::Next)
      .def("close", &ManyLoads::Close)
      .def_prop_ro("sizes", &ManyLoads::sizes);
}

}  // namespace meshload
