// meshload.Scene: the C++ side of meshload.load / meshload.loads and its Python binding.
//
// Loading happens in two steps so that other bindings can load on their own threads:
//   1. LoadSceneFile / LoadSceneText parse and pack without touching the interpreter. They
//      never throw: a thrown failure (memory, threads) is kept in SceneLoad::failure. Call
//      them with the interpreter lock released, from any thread, several at once.
//   2. ToPython, with the lock held, turns the result into a meshload.Scene, or into a
//      meshload.ParseError instance (returned, not raised) when the load failed.
// The warnings of a load are in Scene.warnings (MaterialWarning instances); ToPython does
// not emit them, the caller does (meshload.load emits them through warnings.warn).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "korvex/render.h"
#include "korvex/scene.h"

namespace meshload {

namespace nb = nanobind;

// The array type a Scene hands out.
enum class Backend { Torch = 0, Numpy = 1 };

// korvex::SceneOptions: triangulate, materials (Required / Optional / Ignore), max_threads
// (0 = every hardware thread) and material_root (empty = no confinement).
using SceneOptions = korvex::SceneOptions;

struct SceneLoad {
  korvex::Scene scene;         // scene.error.code != 0: the load failed with that error
  std::exception_ptr failure;  // set when the load threw; scene is then empty
  std::string source;          // the path as given, or "<string>" for text; for messages
  bool from_file = false;
};

// render: computed normals and the single index (korvex/render.h), applied after the load
// on the same threads.
SceneLoad LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options,
                        const korvex::RenderOptions& render = {}) noexcept;

// base_dir empty: materials are ignored. The text is read during the call only.
SceneLoad LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                        const SceneOptions& options,
                        const korvex::RenderOptions& render = {}) noexcept;

// single_index and normals ("file", "compute" or "auto"; else ValueError) of a load.
korvex::RenderOptions RenderOptionsFrom(bool single_index, const std::string& normals);

// The packed scene of a meshload.Scene object (which owns it and must outlive its use) and
// the backend of its arrays. Raise TypeError for any other object.
const korvex::Scene& SceneOf(nb::handle scene);
Backend BackendOf(nb::handle scene);

// Needs the interpreter lock. Rethrows SceneLoad::failure (MemoryError, RuntimeError);
// otherwise returns a meshload.Scene or a meshload.ParseError instance.
nb::object ToPython(SceneLoad&& load, Backend backend);

// Registers Scene and the private loaders behind meshload.load / meshload.loads.
void RegisterScene(nb::module_& m);

}  // namespace meshload
