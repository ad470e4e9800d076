// The render operations of meshload.Scene (face and vertex normals) as private functions of
// meshload._core, which meshload._render attaches to the class as methods.
#pragma once

#include <nanobind/nanobind.h>

namespace meshload {

void RegisterRender(nanobind::module_& m);

}  // namespace meshload
