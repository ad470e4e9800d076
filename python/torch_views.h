// torch.Tensor views of memory that a Python object owns, made from a DLPack capsule by
// torch's own importer. nanobind's torch export hands an array object to
// torch.utils.dlpack.from_dlpack, whose version and device negotiation runs in Python and
// took three times as long as the import itself: most of the cost of reading a small
// file's arrays.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace meshload {

namespace nb = nanobind;

namespace detail {

// torch._C._from_dlpack, which takes a capsule; torch.utils.dlpack.from_dlpack (which
// takes one too, and calls it) where a torch has no such function. Imported on first use
// and kept for the life of the process: never released, as the interpreter may be gone
// when static objects are destroyed. Read under the interpreter lock.
inline nb::handle TorchImporter() {
  static PyObject* importer = nullptr;
  if (importer == nullptr) {
    nb::object torch = nb::module_::import_("torch");
    nb::object found = nb::getattr(torch.attr("_C"), "_from_dlpack", nb::none());
    if (found.is_none()) found = nb::module_::import_("torch.utils.dlpack").attr("from_dlpack");
    if (importer == nullptr) importer = found.release().ptr();  // the import may let others in
  }
  return importer;
}

}  // namespace detail

// A C-ordered tensor of ndim dimensions (shape[0..ndim)) over data, which holds a
// reference to owner: owner must keep data valid while it lives. data may be null for an
// empty shape. Needs the interpreter lock; raises the import's error (ImportError) when
// torch cannot be imported.
template <class T>
nb::object TorchView(nb::handle owner, T* data, std::size_t ndim, const std::size_t* shape) {
  // An ndarray of no framework exports as a bare "dltensor" capsule, whose deleter drops
  // the reference to owner once the tensor is freed (or the capsule, if never taken).
  nb::object capsule = nb::ndarray<T>(data, ndim, shape, owner).cast();
  return detail::TorchImporter()(capsule);
}

}  // namespace meshload
