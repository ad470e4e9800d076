// Opening files beneath a directory descriptor, so that no path (by "..", an absolute
// name or a symbolic link, even one swapped in while the path is resolved) reaches a
// file outside the directory. For material_root: the material library and its textures.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace korvex::detail {

// A file descriptor that is closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens path, relative to the directory dir_fd, with flags (O_CLOEXEC is added) so that
// every step of its resolution stays in that directory or below: "..", an absolute path
// and an absolute symbolic link fail with EXDEV, as does a relative link that leads out.
// Uses openat2 with RESOLVE_BENEATH, and where the kernel lacks it (ENOSYS) the walk
// below. Returns the descriptor, or an invalid one with errno set.
UniqueFd OpenBeneath(int dir_fd, const std::filesystem::path& path, int flags);

// The same by a walk of one openat per component with O_NOFOLLOW: each symbolic link is
// read and its target resolved by the walk itself. Exposed for its tests.
UniqueFd OpenBeneathByWalk(int dir_fd, const std::filesystem::path& path, int flags);

// A confining directory: open, with the real path it had when opened.
class ConfinedRoot {
 public:
  // An invalid root (error set) when root cannot be opened as a directory.
  static ConfinedRoot Open(const std::filesystem::path& root, std::error_code& error);

  ConfinedRoot() = default;
  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& real_path() const noexcept { return real_path_; }

  // The part of path (absolute, or relative to the current directory) below the root,
  // taken by name: the directories leading to the last component are resolved, the last
  // component is not. nullopt when the path names no place below the root. Only where
  // to look depends on this; OpenBeneath decides what may be opened.
  std::optional<std::filesystem::path> Beneath(const std::filesystem::path& path) const;

  // Opens path (as for Beneath) beneath the root; EXDEV when it lies outside.
  UniqueFd Open(const std::filesystem::path& path, int flags) const;

 private:
  UniqueFd fd_;
  std::filesystem::path real_path_;
};

}  // namespace korvex::detail
