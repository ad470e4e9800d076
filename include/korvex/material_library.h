// MaterialLibrary: the caller's instruction about where material libraries come from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvex {

enum class MaterialLibraryKind : std::int32_t {
  Default = 0,      // the library named by "mtllib" is looked up in a default place
  Ignore = 1,       // material statements are accepted and ignored
  SearchPaths = 2,  // the library named by "mtllib" is looked up along search_paths, in order
  String = 3,       // the caller supplies the MTL text, used in place of the named file
};

enum class LoadPolicy : std::int32_t {
  Mandatory = 0,  // a library that cannot be found, read or parsed fails the parse
  Optional = 1,   // such a failure is dropped; usemtl names still get ids
};

// A value-initialised record is Default without a policy.
//
// How the entry points read it:
//   kind          ParseFile                                 ParseStream
//   Default       search path "." next to the OBJ file,     no search path, Optional;
//                 the given policy or Mandatory             with a policy: InvalidArguments
//   Ignore        no material library                       no material library
//   SearchPaths   empty list: InvalidArguments;             empty list: InvalidArguments;
//                 relative entries are taken from the       every entry must be absolute,
//                 OBJ file's directory                      else MaterialFilePathRelative
//   String        the MTL text itself                       the MTL text itself
// The entry points never modify the record and keep no reference to it after they return;
// for String the caller keeps the text alive until then.
struct MaterialLibrary {
  MaterialLibraryKind kind = MaterialLibraryKind::Default;
  std::vector<std::filesystem::path> search_paths;  // read for SearchPaths only
  std::string_view text;                            // read for String only
  std::optional<LoadPolicy> policy;
  // When not empty: a material file whose real path (symlinks resolved) lies outside this
  // directory is treated as not found and never opened; the policy then applies as for a
  // missing file. A relative root is taken from the current directory; one that does not
  // exist admits no file. Empty: no confinement.
  std::filesystem::path material_root;
  // A library file larger than this is refused before it is read (std::errc::file_too_large,
  // under the policy as a failed library); 0: no limit.
  std::uint64_t max_library_bytes = std::uint64_t{64} << 20;

  static MaterialLibrary Ignored() {
    MaterialLibrary library;
    library.kind = MaterialLibraryKind::Ignore;
    return library;
  }
  static MaterialLibrary FromSearchPaths(std::vector<std::filesystem::path> paths,
                                         std::optional<LoadPolicy> policy = std::nullopt) {
    MaterialLibrary library;
    library.kind = MaterialLibraryKind::SearchPaths;
    library.search_paths = std::move(paths);
    library.policy = policy;
    return library;
  }
  static MaterialLibrary FromText(std::string_view text,
                                  std::optional<LoadPolicy> policy = std::nullopt) {
    MaterialLibrary library;
    library.kind = MaterialLibraryKind::String;
    library.text = text;
    library.policy = policy;
    return library;
  }
};

}  // namespace korvex
