// The engine of meshload.load_many: scene loads of many files on the library's own threads.
#pragma once

#include <nanobind/nanobind.h>

namespace meshload {

// Registers meshload._core._ManyLoads, the iterator behind meshload.load_many.
void RegisterLoadMany(nanobind::module_& m);

}  // namespace meshload
