// The one material library load of a parse, run on its own thread while the workers go
// on, and read with one exact-size read. The task holds only the context's address;
// releasing material_future waits for it.
#include "mtl/material_loader.h"

#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "base/shared_context.h"
#include "mtl/material_parser.h"

namespace korvex::detail {
namespace {

// Whether real lies in the directory root or below it; both are canonical paths, so a
// comparison of their elements suffices ("/a/bc" is not inside "/a/b").
bool IsInside(const std::filesystem::path& real, const std::filesystem::path& root) {
  auto r = real.begin();
  for (auto q = root.begin(); q != root.end(); ++q, ++r) {
    if (r == real.end() || *r != *q) return false;
  }
  return true;
}

ParseMaterialsResult LoadFailure(std::error_code code) {
  ParseMaterialsResult result;
  result.error.code = code;
  return result;
}

}  // namespace

ParseMaterialsResult ParseMaterials(const SharedContext* context) {
  const MaterialLibrary* library = context->material_library;
  if (library == nullptr) return LoadFailure(make_error_code(ErrorCode::InternalError));
  if (library->kind == MaterialLibraryKind::String) {
    return ParseMaterialText(library->text.data(), library->text.size());
  }

  const std::filesystem::path file = FindMaterialFile(*context);
  if (file.empty()) return LoadFailure(make_error_code(ErrorCode::MaterialFileNotFound));

  const std::error_code stream_error = std::make_error_code(std::io_errc::stream);
  std::ifstream in(file, std::ios::in | std::ios::binary | std::ios::ate);
  // tellg() is -1 for a stream that failed to open.
  const std::streamoff size = in.tellg();
  if (size <= 0) return LoadFailure(stream_error);
  in.seekg(0);
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]);
  if (!in.is_open()) return LoadFailure(stream_error);
  in.read(buffer.get(), static_cast<std::streamsize>(size));
  const std::streamsize bytes_read = in.gcount();
  in.close();
  // A file that shrank since it was measured, or a read error: the buffer is not all
  // file content, and a partial library would silently lose materials.
  if (bytes_read != static_cast<std::streamsize>(size)) return LoadFailure(stream_error);
  return ParseMaterialText(buffer.get(), static_cast<std::uint64_t>(size));
}

std::filesystem::path FindMaterialFile(const SharedContext& context) {
  namespace fs = std::filesystem;
  const MaterialLibrary* library = context.material_library;
  if (library == nullptr) return {};
  // The root is resolved once; a root that cannot be resolved holds nothing.
  fs::path root;
  if (!library->material_root.empty()) {
    std::error_code failure;
    root = fs::canonical(library->material_root, failure);
    if (failure) return {};
  }
  // The throwing queries are wanted: a missing file or a non-directory path component is
  // "not there", anything else (such as permission denied) leaves as fs::filesystem_error.
  for (const fs::path& search_path : library->search_paths) {
    fs::path candidate =
        search_path.has_root_directory() ? search_path : context.base_path / search_path;
    if (fs::is_directory(candidate)) candidate /= context.material_library_name;
    if (!fs::is_regular_file(candidate)) continue;
    if (root.empty()) return candidate;
    // Confined: the file's real path, the one that is then opened, must lie inside.
    std::error_code failure;
    fs::path real = fs::canonical(candidate, failure);
    if (!failure && IsInside(real, root)) return real;
  }
  return {};
}

}  // namespace korvex::detail
