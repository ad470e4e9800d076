// LoadSceneFile and LoadSceneText: parse, apply the material policy, pack.
// The library is always loaded as mandatory first, so that its failure is seen: under the
// optional policy such a failure is turned into a warning and the input parsed again with
// materials ignored. Inputs whose library loads, or that name none, are parsed once.
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "korvex/error.h"
#include "korvex/parse.h"
#include "korvex/scene.h"
#include "scene/material_library_name.h"

namespace korvex {
namespace {

// A read-only stream over bytes owned elsewhere; spares copying the text.
class ByteStreamBuf : public std::streambuf {
 public:
  ByteStreamBuf(const char* data, std::size_t size) {
    char* begin = const_cast<char*>(data);  // the get area is only ever read
    setg(begin, begin, begin + size);
  }
};

// Failures of the material library load itself. The merge reports them without a line;
// the iostream category comes from an empty or unreadable library, as the OBJ input here
// is a file or an in-memory stream that does not fail.
bool IsMaterialLibraryFailure(const ParseError& error) {
  if (!error.code || error.line_num != 0) return false;
  if (error.code.category() == std::iostream_category()) return true;
  if (error.code.category() != korvex_error_category()) return false;
  const auto value = static_cast<ErrorCode>(error.code.value());
  return value == ErrorCode::MaterialFileNotFound || value == ErrorCode::MaterialFileParseError;
}

// Where the library named `name` is looked for: beside the OBJ input (base), or the name
// itself when it is absolute.
std::filesystem::path LibraryPath(const std::filesystem::path& base, const std::string& name) {
  return (base / std::filesystem::path(name)).lexically_normal();
}

SceneWarning MaterialWarning(const ParseError& error, const std::optional<std::string>& name,
                             const std::filesystem::path& base) {
  SceneWarning warning;
  warning.code = error.code;
  if (name) warning.path = LibraryPath(base, *name);
  warning.message = "Could not load material library '" +
                    (name ? warning.path.string() : std::string("?")) + "' (" +
                    error.code.message() + "); every face has material id -1.";
  return warning;
}

MaterialLibrary LibraryFor(const SceneOptions& options, MaterialLibrary library) {
  if (options.materials == MaterialPolicy::Ignore) library = MaterialLibrary::Ignored();
  library.material_root = options.material_root;
  return library;
}

}  // namespace

Scene LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options) {
  ParseOptions parse_options;
  parse_options.max_threads = options.max_threads;
  MaterialLibrary next_to_file;
  next_to_file.policy = LoadPolicy::Mandatory;
  const MaterialLibrary library = LibraryFor(options, std::move(next_to_file));
  const std::filesystem::path base = path.parent_path();

  ParseResult result = ParseFile(path, library, parse_options);
  std::vector<SceneWarning> warnings;
  if (options.materials == MaterialPolicy::Optional && IsMaterialLibraryFailure(result.error)) {
    warnings.push_back(
        MaterialWarning(result.error, detail::FindMaterialLibraryNameInFile(path), base));
    result = ParseFile(path, LibraryFor(options, MaterialLibrary::Ignored()), parse_options);
  }
  Scene scene = MakeScene(std::move(result), options);
  if (!scene.error.code && !scene.materials.empty()) {
    if (std::optional<std::string> name = detail::FindMaterialLibraryNameInFile(path)) {
      scene.material_directory = LibraryPath(base, *name).parent_path();
    }
  }
  scene.warnings = std::move(warnings);
  return scene;
}

Scene LoadSceneText(std::string_view text, const std::filesystem::path& base_dir,
                    const SceneOptions& options) {
  std::filesystem::path base;
  MaterialLibrary library = MaterialLibrary::Ignored();
  if (!base_dir.empty()) {
    std::error_code failed;
    base = std::filesystem::absolute(base_dir, failed);
    // Left relative, the stream parse reports the path as relative.
    if (failed) base = base_dir;
    library = MaterialLibrary::FromSearchPaths({base}, LoadPolicy::Mandatory);
  }
  library = LibraryFor(options, std::move(library));

  auto parse = [text](const MaterialLibrary& materials) {
    ByteStreamBuf bytes(text.data(), text.size());
    std::istream stream(&bytes);
    return ParseStream(stream, materials);
  };
  ParseResult result = parse(library);
  std::vector<SceneWarning> warnings;
  if (options.materials == MaterialPolicy::Optional && IsMaterialLibraryFailure(result.error)) {
    warnings.push_back(MaterialWarning(result.error, detail::FindMaterialLibraryName(text), base));
    result = parse(LibraryFor(options, MaterialLibrary::Ignored()));
  }
  Scene scene = MakeScene(std::move(result), options);
  if (!scene.error.code && !scene.materials.empty()) {
    if (std::optional<std::string> name = detail::FindMaterialLibraryName(text)) {
      scene.material_directory = LibraryPath(base, *name).parent_path();
    }
  }
  scene.warnings = std::move(warnings);
  return scene;
}

}  // namespace korvex
