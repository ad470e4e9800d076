// meshload._core._face_normals / _vertex_normals: computed without the interpreter lock on
// the scene's own memory (the Scene object stays referenced by the caller meanwhile), and
// handed out as new arrays of the scene's backend, each owning its buffer. Texture files
// are opened once, beneath material_root when it is set, and decoded from that descriptor.
#include "render_binding.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "image_decode.h"
#include "korvex/render.h"
#include "module_support.h"
#include "scene_binding.h"

namespace nb = nanobind;

namespace meshload {
namespace {

// An (rows, 3) float32 array that owns the buffer of `values`.
nb::object Owned(korvex::Array<float>&& values, Backend backend) {
  auto* held = new korvex::Array<float>(std::move(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<korvex::Array<float>*>(p); });
  const std::size_t shape[2] = {static_cast<std::size_t>(held->size / 3), 3};
  float* data = held->size == 0 ? nullptr : held->begin();
  if (backend == Backend::Numpy) return nb::ndarray<nb::numpy, float>(data, 2, shape, owner).cast();
  return nb::ndarray<nb::pytorch, float>(data, 2, shape, owner).cast();
}

korvex::NormalWeighting WeightingNamed(const std::string& name) {
  if (name == "area") return korvex::NormalWeighting::Area;
  if (name == "angle") return korvex::NormalWeighting::Angle;
  throw nb::value_error(("weighting must be 'area' or 'angle', not '" + name + "'").c_str());
}

nb::object FaceNormals(nb::handle scene, std::uint64_t threads) {
  const korvex::Scene& s = SceneOf(scene);
  korvex::Array<float> normals;
  {
    nb::gil_scoped_release released;
    normals = korvex::ComputeFaceNormals(s, threads);
  }
  return Owned(std::move(normals), BackendOf(scene));
}

nb::object VertexNormals(nb::handle scene, const std::string& weighting, std::uint64_t threads) {
  const korvex::Scene& s = SceneOf(scene);
  const korvex::NormalWeighting chosen = WeightingNamed(weighting);
  korvex::Array<float> normals;
  {
    nb::gil_scoped_release released;
    normals = korvex::ComputeVertexNormals(s, chosen, threads);
  }
  return Owned(std::move(normals), BackendOf(scene));
}

// (descriptor, "") of the texture file at path, open for reading, or (-1, reason). With a
// root (not empty) the file is opened beneath it, so that no "..", absolute name or
// symbolic link, even one swapped in meanwhile, reaches outside: reason "outside" then.
// Only a regular file is kept, checked on the descriptor; O_NONBLOCK so that a FIFO does
// not wait for a writer (it means nothing to a regular file). The caller owns the result.
nb::tuple OpenTexture(const std::string& path, const std::string& root) {
  using korvex::detail::ConfinedRoot;
  using korvex::detail::UniqueFd;
  UniqueFd fd;
  std::string reason;
  {
    nb::gil_scoped_release released;
    reason = [&]() -> std::string {
      if (path.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
        return "embedded null character in path";
      }
      const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      if (root.empty()) {
        fd = UniqueFd(::open(path.c_str(), flags));
      } else {
        std::error_code failed;
        const ConfinedRoot confined = ConfinedRoot::Open(root, failed);
        if (failed) return "material_root: " + failed.message();
        fd = confined.Open(path, flags);
      }
      if (!fd) {
        if (errno == EXDEV) return "outside";
        if (errno == ENOENT) return "file not found";
        return std::strerror(errno);
      }
      struct stat status {};
      if (::fstat(fd.get(), &status) != 0) return std::strerror(errno);
      if (!S_ISREG(status.st_mode)) return "not a regular file";
      return "";
    }();
    if (!reason.empty()) fd = UniqueFd();
  }
  const int opened = fd.release();
  return nb::make_tuple(opened, reason);
}

// (pixels as an (H, W, C) uint8 numpy.ndarray owning its buffer, or None; reason or "") of
// the file open at fd, which stays open.
nb::tuple DecodeImage(int fd) {
  DecodedImage image;
  {
    nb::gil_scoped_release released;
    image = DecodeImageFd(fd);
  }
  if (!image.error.empty()) return nb::make_tuple(nb::none(), image.error);
  auto* held = new korvex::Array<std::uint8_t>(std::move(image.pixels));
  nb::capsule owner(held, [](void* p) noexcept {
    delete static_cast<korvex::Array<std::uint8_t>*>(p);
  });
  const std::size_t shape[3] = {image.height, image.width, image.channels};
  std::uint8_t* data = held->size == 0 ? nullptr : held->begin();
  return nb::make_tuple(nb::ndarray<nb::numpy, std::uint8_t>(data, 3, shape, owner).cast(), "");
}

}  // namespace

void RegisterRender(nb::module_& m) {
  m.def("_open_texture", &OpenTexture, nb::arg("path"), nb::arg("root"));
  m.def("_decode_image", &DecodeImage, nb::arg("fd"));
  m.def("_has_image_decoder", &HasImageDecoder, nb::arg("kind"));
  m.def("_face_normals", &FaceNormals, nb::arg("scene"), nb::arg("threads"));
  m.def("_vertex_normals", &VertexNormals, nb::arg("scene"), nb::arg("weighting"),
        nb::arg("threads"));
}

}  // namespace meshload
