// meshload.Scene: the C++ side of meshload.load / meshload.loads and its Python binding.
//
// Loading happens in two steps so that other bindings can load on their own threads:
//   1. LoadSceneFile / LoadSceneText parse and pack without touching the interpreter. They
//      never throw: a thrown failure (memory, threads) is kept in SceneLoad::failure. Call
//      them with the interpreter lock released, from any thread, several at once.
//   2. ToPython, with the lock held, turns the result into a meshload.Scene, or into a
//      meshload.ParseError instance (returned, not raised) when the load failed.
// The warnings of a load are in Scene.warnings (MaterialWarning and ParseWarning
// instances); ToPython does not emit them, the caller does (through warnings.warn).
// Options come from Python already checked (meshload._scene._options builds them), so the
// strings users write are read in one place only.
#pragma once

#include <exception>
#include <filesystem>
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

// What a load is asked for: meshload._core._LoadOptions in Python.
struct LoadOptions {
  SceneOptions scene;
  korvex::RenderOptions render;  // applied after the load, on its threads
  Backend backend = Backend::Torch;
};

struct SceneLoad {
  korvex::Scene scene;         // scene.error.code != 0: the load failed with that error
  std::exception_ptr failure;  // set when the load threw; scene is then empty
  std::filesystem::path path;  // the file loaded; for messages
  bool from_file = false;      // false: text, which errors name "<string>"
};

// render: computed normals and the single index (korvex/render.h), applied after the load
// on the same threads.
SceneLoad LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options,
                        const korvex::RenderOptions& render = {}) noexcept;

// base_dir empty: materials are ignored. The text is read during the call only.
SceneLoad LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                        const SceneOptions& options,
                        const korvex::RenderOptions& render = {}) noexcept;

// The packed scene of a meshload.Scene object (which owns it and must outlive its use) and
// the backend of its arrays. Raise TypeError for any other object.
const korvex::Scene& SceneOf(nb::handle scene);
Backend BackendOf(nb::handle scene);

// Needs the interpreter lock. Rethrows SceneLoad::failure (MemoryError, RuntimeError);
// otherwise returns a meshload.Scene or a meshload.ParseError instance.
nb::object ToPython(SceneLoad&& load, Backend backend);

// Registers Scene, _LoadOptions, the table of the Scene's arrays (_SCENE_ARRAYS) and the
// private loaders behind meshload.load / meshload.loads.
void RegisterScene(nb::module_& m);

}  // namespace meshload
