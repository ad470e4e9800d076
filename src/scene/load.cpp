// LoadSceneFile and LoadSceneText: parse, apply the material policy, pack.
// The library is always loaded as mandatory first, so that its failure is seen: under the
// optional policy such a failure is turned into a warning and the input parsed again with
// materials ignored, and a material the library lacks is turned into a warning and the
// input parsed again with unknown names as none. Other inputs are parsed once.
// An "Index out of bounds." comes from the merge without a line; the input is then scanned
// for the statement, on that error path only.
// A path that cannot be read twice (a FIFO, a pipe, a device, a /proc file) is read once,
// and what it delivered is kept for the second parse and the library's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "korvex/error.h"
#include "korvex/parse.h"
#include "korvex/scene.h"
#include "scene/index_bounds.h"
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

// A "usemtl" the loaded library (or no library) does not define; the merge gives its line.
bool IsUnknownMaterial(const ParseError& error) {
  return error.code == make_error_code(ErrorCode::MaterialNotFound) && error.line_num != 0;
}

// The name in a "usemtl" line as the parser keeps it: after the keyword and one blank.
std::string UsemtlName(std::string_view line) {
  std::size_t p = 0;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  p += 7;
  return p < line.size() ? std::string(line.substr(p)) : std::string();
}

SceneWarning UnknownMaterialWarning(const ParseError& error,
                                    const std::optional<std::string>& library_name,
                                    const std::filesystem::path& base) {
  SceneWarning warning;
  warning.code = error.code;
  if (library_name) warning.path = LibraryPath(base, *library_name);
  warning.material = UsemtlName(error.line);
  warning.line = error.line;
  warning.line_num = error.line_num;
  const std::string where =
      library_name ? "material library '" + warning.path.string() + "'" : "any material library";
  warning.message = "Material '" + warning.material + "' (line " +
                    std::to_string(error.line_num) + ") is not defined by " + where +
                    "; its faces, and those of any later undefined material, have material "
                    "id -1.";
  return warning;
}

// Gives an "Index out of bounds." without a line the first statement that has one.
template <class Scan>
void LocateIndexError(ParseError& error, Scan&& scan) {
  if (error.code != make_error_code(ErrorCode::IndexOutOfBounds) || error.line_num != 0) return;
  if (std::optional<detail::OffendingLine> found = scan()) {
    error.line = std::move(found->line);
    error.line_num = found->line_num;
  }
}

MaterialLibrary LibraryFor(const SceneOptions& options, MaterialLibrary library) {
  if (options.materials == MaterialPolicy::Ignore) library = MaterialLibrary::Ignored();
  library.material_root = options.material_root;
  return library;
}

// The optional policy: a library that cannot be loaded, or a "usemtl" that it does not
// define, becomes a warning and the input is parsed again, without materials or with the
// undefined ones as none. parse(materials, unknown_as_none) parses the input once more;
// find_name() gives the "mtllib" name for the warning.
template <class Parse, class FindName>
void ApplyOptionalPolicy(const SceneOptions& options, const MaterialLibrary& library,
                         const std::filesystem::path& base, Parse&& parse, FindName&& find_name,
                         ParseResult& result, std::vector<SceneWarning>& warnings) {
  if (options.materials != MaterialPolicy::Optional) return;
  if (IsMaterialLibraryFailure(result.error)) {
    warnings.push_back(MaterialWarning(result.error, find_name(), base));
    result = parse(LibraryFor(options, MaterialLibrary::Ignored()), false);
  } else if (IsUnknownMaterial(result.error)) {
    warnings.push_back(UnknownMaterialWarning(result.error, find_name(), base));
    result = parse(library, true);
  }
}

// What the parse reads as a stream (see ParseFile): all but regular files with a size.
// Directories and paths that cannot be examined are left to ParseFile and its errors.
bool ReadableOnlyOnce(const std::filesystem::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return !(S_ISREG(status.st_mode) && status.st_size > 0);
}

// Reads a descriptor (owned) in sequence and keeps every byte it delivered. A failed read
// ends the stream as failed (badbit), never as a short input.
class RecordingBuf : public std::streambuf {
 public:
  explicit RecordingBuf(int fd) : fd_(fd) {}
  ~RecordingBuf() override { ::close(fd_); }
  RecordingBuf(const RecordingBuf&) = delete;
  RecordingBuf& operator=(const RecordingBuf&) = delete;

  const std::string& text() const { return text_; }
  int read_errno() const { return read_errno_; }

 protected:
  int_type underflow() override {
    constexpr std::size_t kStep = 262144;
    const std::size_t used = text_.size();
    text_.resize(used + kStep);
    ssize_t got;
    for (;;) {
      // A FIFO may hold back its bytes for ever: wait in steps the caller can end.
      if (const std::error_code stop = detail::WaitReadable(fd_)) {
        errno = stop.value();
        got = -1;
        break;
      }
      got = ::read(fd_, &text_[used], kStep);
      if (got >= 0 || (errno != EINTR && errno != EAGAIN)) break;
      if (const std::error_code stop = detail::StopRequested()) {
        errno = stop.value();
        break;
      }
    }
    if (got <= 0) {
      text_.resize(used);
      if (got < 0) {
        read_errno_ = errno;
        throw std::system_error(read_errno_, std::system_category());  // the stream sets badbit
      }
      return traits_type::eof();
    }
    text_.resize(used + static_cast<std::size_t>(got));
    char* begin = &text_[used];
    setg(begin, begin, begin + got);
    return traits_type::to_int_type(*begin);
  }

 private:
  int fd_;
  std::string text_;
  int read_errno_ = 0;
};

Scene FailedScene(std::error_code code) {
  Scene scene;
  scene.error.code = code;
  return scene;
}

// LoadSceneFile for a path that is read once: the same library lookup (next to the input),
// results, line numbers and errors, from a stream parse of what the input delivers.
Scene LoadSceneReadOnce(const std::filesystem::path& path, const SceneOptions& options) {
  // Without blocking: the reads wait for a FIFO's writer, in steps the caller can end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd == -1) return FailedScene({errno, std::system_category()});
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && !S_ISFIFO(opened.st_mode)) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  RecordingBuf input(fd);

  const std::filesystem::path base = path.parent_path();
  std::error_code failed;
  std::filesystem::path directory = std::filesystem::absolute(base.empty() ? "." : base, failed);
  if (failed) directory = base.empty() ? "." : base;
  const MaterialLibrary library =
      LibraryFor(options, MaterialLibrary::FromSearchPaths({directory}, LoadPolicy::Mandatory));

  ParseResult result;
  {
    std::istream stream(&input);
    result = ParseStream(stream, library);
  }
  if (input.read_errno() != 0) return FailedScene({input.read_errno(), std::system_category()});

  const std::string& text = input.text();
  std::vector<SceneWarning> warnings;
  auto parse_again = [&text](const MaterialLibrary& materials, bool unknown_as_none) {
    ByteStreamBuf bytes(text.data(), text.size());
    std::istream again(&bytes);
    ParseOptions parse_options;
    parse_options.unknown_materials_as_none = unknown_as_none;
    return ParseStream(again, materials, parse_options);
  };
  ApplyOptionalPolicy(options, library, base, parse_again,
                      [&text] { return detail::FindMaterialLibraryName(text); }, result, warnings);
  LocateIndexError(result.error, [&text] { return detail::FindIndexOutOfBounds(text); });
  Scene scene = MakeScene(std::move(result), options);
  if (!scene.error.code && !scene.materials.empty()) {
    if (std::optional<std::string> name = detail::FindMaterialLibraryName(text)) {
      scene.material_directory = LibraryPath(base, *name).parent_path();
    }
  }
  scene.warnings = std::move(warnings);
  return scene;
}

}  // namespace

Scene LoadSceneFile(const std::filesystem::path& path, const SceneOptions& options) {
  if (ReadableOnlyOnce(path)) return LoadSceneReadOnce(path, options);
  ParseOptions parse_options;
  parse_options.max_threads = options.max_threads;
  MaterialLibrary next_to_file;
  next_to_file.policy = LoadPolicy::Mandatory;
  const MaterialLibrary library = LibraryFor(options, std::move(next_to_file));
  const std::filesystem::path base = path.parent_path();

  ParseResult result = ParseFile(path, library, parse_options);
  std::vector<SceneWarning> warnings;
  auto parse_again = [&path, &parse_options](const MaterialLibrary& materials,
                                              bool unknown_as_none) {
    ParseOptions again = parse_options;
    again.unknown_materials_as_none = unknown_as_none;
    return ParseFile(path, materials, again);
  };
  ApplyOptionalPolicy(options, library, base, parse_again,
                      [&path] { return detail::FindMaterialLibraryNameInFile(path); }, result,
                      warnings);
  LocateIndexError(result.error, [&path] { return detail::FindIndexOutOfBoundsInFile(path); });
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

  auto parse = [text](const MaterialLibrary& materials, bool unknown_as_none) {
    ByteStreamBuf bytes(text.data(), text.size());
    std::istream stream(&bytes);
    ParseOptions parse_options;
    parse_options.unknown_materials_as_none = unknown_as_none;
    return ParseStream(stream, materials, parse_options);
  };
  ParseResult result = parse(library, false);
  std::vector<SceneWarning> warnings;
  ApplyOptionalPolicy(options, library, base, parse,
                      [text] { return detail::FindMaterialLibraryName(text); }, result, warnings);
  LocateIndexError(result.error, [text] { return detail::FindIndexOutOfBounds(text); });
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
