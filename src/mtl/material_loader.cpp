// The material library load of a parse, a pool task that runs while the workers go on.
// Each library is opened once (beneath the root descriptor when confined), checked once to
// be a regular file of bounded size on that descriptor, and read from it to that size.
// The task holds only the context's address; releasing material_future waits for it.
#include "mtl/material_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/blanks.h"
#include "base/shared_context.h"
#include "mtl/material_parser.h"
#include "mtl/texture_maps.h"

namespace korvex::detail {
namespace {

namespace fs = std::filesystem;

std::error_code SystemError(int error) { return {error, std::system_category()}; }

ParseMaterialsResult LoadFailure(std::error_code code, fs::path path) {
  ParseMaterialsResult result;
  result.error.code = code;
  result.error_path = std::move(path);
  return result;
}

// Failures that mean "no file here": the search goes on and they are not reported.
bool NotThere(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads the whole file behind fd (a regular file) to the size it had when it was opened.
ParseMaterialsResult ReadLibrary(const MaterialFile& file, const MaterialLibrary& library,
                                 Grammar grammar) {
  const std::error_code stream_error = std::make_error_code(std::io_errc::stream);
  const std::uint64_t size = file.size;
  if (size == 0) return LoadFailure(stream_error, file.path);
  if (library.max_library_bytes != 0 && size > library.max_library_bytes) {
    return LoadFailure(SystemError(EFBIG), file.path);
  }
  std::unique_ptr<char[]> buffer(new char[size]);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file.fd.get(), buffer.get() + done, size - done,
                                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank since it was measured, or a read error: the buffer is not all
    // file content, and a partial library would silently lose materials.
    if (got <= 0) return LoadFailure(stream_error, file.path);
    done += static_cast<std::uint64_t>(got);
  }
  ParseMaterialsResult result = ParseMaterialText(buffer.get(), size, grammar);
  if (result.error.code) result.error_path = file.path;
  for (MaterialNotice& notice : result.notices) notice.path = file.path;
  return result;
}

// The names a value of "mtllib" stands for, each with its file when finding it was part
// of splitting the value.
struct LibraryName {
  std::string name;
  std::optional<MaterialFile> file;
};

void SplitValue(const SharedContext& context, const ConfinedRoot* root, const std::string& value,
                std::vector<LibraryName>& names) {
  const char* first = SkipBlanks(value.data(), value.data() + value.size());
  const char* end = TrimTrailingBlanks(first, value.data() + value.size());
  if (first == end) return;
  const std::string trimmed(first, end);
  bool blanks = false;
  for (const char c : trimmed) blanks = blanks || IsBlank(c);
  if (blanks) {
    MaterialFile whole = OpenMaterialFile(context, root, trimmed);
    if (!whole.error) {
      names.push_back({trimmed, std::move(whole)});
      return;
    }
  }
  const char* p = first;
  while (p != end) {
    const char* word_end = p;
    while (word_end != end && !IsBlank(*word_end)) ++word_end;
    names.push_back({std::string(p, word_end), std::nullopt});
    p = SkipBlanks(word_end, end);
  }
}

// Marks the textures of one library that resolve outside the root (from the library's
// directory, as the scene resolves them); they are looked up by an O_PATH descriptor,
// which reads nothing.
void ConfineTextures(const ConfinedRoot& root, const fs::path& library_path,
                     ParseMaterialsResult& result) {
  const fs::path directory = library_path.parent_path();
  std::uint64_t outside = 0;
  MaterialNotice notice;
  std::string first;
  for (Material& material : result.materials) {
    for (const TextureMap& map : kTextureMaps) {
      const std::string& texture = material.*map.file;
      if (texture.empty()) continue;
      const fs::path path = fs::path(texture).is_absolute() ? fs::path(texture)
                                                            : directory / texture;
      bool out = texture.find('\0') != std::string::npos;
      if (!out) {
        const UniqueFd fd = root.Open(path, O_PATH);
        out = !fd && errno == EXDEV;
      }
      (material.*map.options).outside_root = out;
      if (out && outside++ == 0) {
        notice.keyword = map.keyword;
        first = texture;
      }
    }
  }
  if (outside == 0) return;
  notice.path = library_path;
  notice.message = "Texture '" + first + "' lies outside the material root and is not used";
  if (outside > 1) notice.message += " (" + std::to_string(outside) + " textures in all)";
  notice.message += ".";
  result.notices.push_back(std::move(notice));
}

// Appends one library's result to the whole: ids move up by the materials before it, and
// a name already defined keeps its first id.
void Append(ParseMaterialsResult&& library, const fs::path& path, ParseMaterialsResult& all) {
  const auto offset = static_cast<std::int32_t>(all.materials.size());
  std::uint64_t repeats = 0;
  const std::string* first_repeat = nullptr;
  for (auto& [name, id] : library.material_ids_by_name) {
    if (all.material_ids_by_name.try_emplace(name, offset + id).second) continue;
    if (repeats++ == 0) first_repeat = &name;
  }
  if (repeats != 0) {  // one notice for the library, naming the first in name order
    MaterialNotice notice;
    notice.path = path;
    notice.keyword = "newmtl";
    notice.message = "Material '" + *first_repeat + "' of '" + path.string() +
                     "' is defined by an earlier library; the first definition is used";
    if (repeats > 1) notice.message += " (" + std::to_string(repeats) + " names in all)";
    notice.message += ".";
    library.notices.push_back(std::move(notice));
  }
  for (Material& material : library.materials) {
    material.library_path = path;
    all.materials.push_back(std::move(material));
  }
  for (MaterialNotice& notice : library.notices) all.notices.push_back(std::move(notice));
}

}  // namespace

MaterialFile OpenMaterialFile(const SharedContext& context, const ConfinedRoot* root,
                              std::string_view name) {
  MaterialFile found;
  const MaterialLibrary* library = context.material_library;
  if (library == nullptr) {
    found.error = make_error_code(ErrorCode::InternalError);
    return found;
  }
  std::error_code failure;  // the first failure that was not "no file here"
  fs::path failure_path;
  fs::path first_candidate;
  // The file's kind, symbolic links followed; false when the search goes on. Queried by
  // name only to choose a candidate: what is opened is checked on its descriptor.
  auto examine = [&](const fs::path& path, struct stat& status) {
    if (::stat(path.c_str(), &status) == 0) return true;
    if (!NotThere(errno) && !failure) {
      failure = SystemError(errno);
      failure_path = path.lexically_normal();
    }
    return false;
  };
  const bool has_nul = name.find('\0') != std::string_view::npos;
  for (const fs::path& search_path : library->search_paths) {
    if (has_nul) break;
    fs::path candidate =
        search_path.has_root_directory() ? search_path : context.base_path / search_path;
    struct stat status {};
    const bool exists = examine(candidate, status);
    if (!exists || S_ISDIR(status.st_mode)) candidate /= fs::path(std::string(name));
    if (first_candidate.empty()) first_candidate = candidate.lexically_normal();
    if (!exists || (S_ISDIR(status.st_mode) && !examine(candidate, status))) continue;
    if (!S_ISREG(status.st_mode)) continue;

    // O_NONBLOCK: a file swapped for a FIFO must not wait for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd = root != nullptr ? root->Open(candidate, flags)
                                  : UniqueFd(::open(candidate.c_str(), flags));
    if (!fd) {
      // Outside the root is as good as missing; a file that is there but cannot be
      // opened is the stream error.
      if (root != nullptr && errno == EXDEV) continue;
      if (NotThere(errno)) continue;
      found.error = std::make_error_code(std::io_errc::stream);
      found.path = candidate.lexically_normal();
      return found;
    }
    // The one status of the opened file: its kind here, its size for the read.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    found.path = candidate.lexically_normal();
    found.fd = std::move(fd);
    found.size = static_cast<std::uint64_t>(status.st_size);
    return found;
  }
  if (failure) {
    found.error = failure;
    found.path = std::move(failure_path);
  } else {
    found.error = make_error_code(ErrorCode::MaterialFileNotFound);
    found.path = first_candidate.empty() ? fs::path(std::string(name)) : first_candidate;
  }
  return found;
}

fs::path FindMaterialFile(const SharedContext& context) {
  const MaterialLibrary* library = context.material_library;
  if (library == nullptr) return {};
  std::optional<ConfinedRoot> root;
  if (!library->material_root.empty()) {
    std::error_code failed;
    root = ConfinedRoot::Open(library->material_root, failed);
    if (failed) return {};
  }
  const MaterialFile file =
      OpenMaterialFile(context, root ? &*root : nullptr, context.material_library_name);
  return file.error ? fs::path() : file.path;
}

ParseMaterialsResult ParseMaterialLibraries(const SharedContext& context,
                                            const std::vector<std::string>& values) {
  const MaterialLibrary* library = context.material_library;
  if (library == nullptr) return LoadFailure(make_error_code(ErrorCode::InternalError), {});
  const Grammar grammar = context.grammar;
  if (library->kind == MaterialLibraryKind::String) {
    return ParseMaterialText(library->text.data(), library->text.size(), grammar);
  }

  // A root that cannot be opened admits no file.
  std::optional<ConfinedRoot> root;
  if (!library->material_root.empty()) {
    std::error_code failed;
    root = ConfinedRoot::Open(library->material_root, failed);
    if (failed) {
      return LoadFailure(make_error_code(ErrorCode::MaterialFileNotFound),
                         library->material_root);
    }
  }
  const ConfinedRoot* confined = root ? &*root : nullptr;

  std::vector<LibraryName> names;
  for (const std::string& value : values) {
    if (grammar == Grammar::Full) {
      SplitValue(context, confined, value, names);
    } else if (!value.empty()) {
      names.push_back({value, std::nullopt});
    }
  }

  ParseMaterialsResult all;
  std::vector<std::string> done;
  for (LibraryName& entry : names) {
    bool repeated = false;
    for (const std::string& name : done) repeated = repeated || name == entry.name;
    if (repeated) continue;
    done.push_back(entry.name);

    MaterialFile file =
        entry.file ? std::move(*entry.file) : OpenMaterialFile(context, confined, entry.name);
    if (file.error) {
      ParseMaterialsResult failed = LoadFailure(file.error, std::move(file.path));
      failed.paths = std::move(all.paths);
      return failed;
    }
    all.paths.push_back(file.path);
    ParseMaterialsResult one = ReadLibrary(file, *library, grammar);
    if (one.error.code) {
      one.paths = std::move(all.paths);
      one.notices.clear();
      return one;
    }
    if (confined != nullptr) ConfineTextures(*confined, file.path, one);
    Append(std::move(one), file.path, all);
  }
  return all;
}

ParseMaterialsResult ParseMaterials(const SharedContext* context) {
  // material_library_names: every "mtllib" value of the parse in input order, once the
  // driver has them all; a context set up by hand may give the one name only.
  if (!context->material_library_names.empty()) {
    return ParseMaterialLibraries(*context, context->material_library_names);
  }
  return ParseMaterialLibraries(*context, {context->material_library_name});
}

}  // namespace korvex::detail
