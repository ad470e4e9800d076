// OpenBeneath: openat2 with RESOLVE_BENEATH, or a walk that never lets the kernel follow
// a link. The walk keeps the descriptor of every directory it entered, so ".." goes back
// to a directory it came through rather than to whatever the name ".." means by then.
#include "base/confined_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace korvex::detail {
namespace {

// As the kernel: more links than this in one resolution is a loop.
constexpr int kMaxLinks = 40;
// A component that changes between being opened and being read as a link is tried again
// this often before its error stands.
constexpr int kMaxRetries = 64;

std::atomic<bool> openat2_missing{false};

UniqueFd Failure(int error) {
  errno = error;
  return UniqueFd();
}

// The components of a relative path, without empty ones and ".".
void AppendComponents(const std::string& path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// Reads the target of the link name in dir; false with errno on failure (EINVAL: not a
// link).
bool ReadLink(int dir, const std::string& name, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
  if (length < 0) return false;
  if (static_cast<std::size_t>(length) == sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// Whether openat2 fails with EPERM on dir itself, where no permission is needed.
bool Openat2Refused(int dir) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir, ".", &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  return errno == EPERM;
}

bool IsLink(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd OpenBeneathByWalk(int dir_fd, const std::filesystem::path& path, int flags) {
  const std::string& text = path.native();
  if (!text.empty() && text[0] == '/') return Failure(EXDEV);
  std::deque<std::string> pending;
  AppendComponents(text, pending, false);
  std::vector<UniqueFd> entered;  // below dir_fd, innermost last
  int links = 0;
  int retries = 0;
  auto current = [&] { return entered.empty() ? dir_fd : entered.back().get(); };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (entered.empty()) return Failure(EXDEV);
      entered.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const int open_flags = last ? (flags | O_NOFOLLOW | O_CLOEXEC)
                                : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    UniqueFd opened(::openat(current(), name.c_str(), open_flags));
    // O_PATH with O_NOFOLLOW may open a link itself rather than fail.
    if (opened && !((open_flags & O_PATH) && IsLink(opened.get()))) {
      if (last) return opened;
      entered.push_back(std::move(opened));
      continue;
    }
    const int open_error = opened ? ELOOP : errno;
    if (open_error != ELOOP && open_error != ENOTDIR) return Failure(open_error);
    std::string target;
    if (!ReadLink(current(), name, target)) {
      // Not a link: a real ENOTDIR, or the entry changed since it was opened.
      if (errno == EINVAL && open_error == ELOOP && ++retries <= kMaxRetries) {
        pending.push_front(std::move(name));
        continue;
      }
      return Failure(errno == EINVAL ? open_error : errno);
    }
    if (++links > kMaxLinks) return Failure(ELOOP);
    if (!target.empty() && target[0] == '/') return Failure(EXDEV);
    AppendComponents(target, pending, true);
    if (pending.empty()) pending.emplace_back(".");  // a link to "." itself
  }
  // The path ended in the directory it names ("", "." or "..").
  return UniqueFd(::openat(current(), ".", flags | O_CLOEXEC));
}

UniqueFd OpenBeneath(int dir_fd, const std::filesystem::path& path, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = path.empty() ? "." : path.c_str();
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // EAGAIN: a rename raced with a ".." step; the kernel asks for a retry.
      if (errno == EAGAIN || errno == EINTR) continue;
      // Some container filters answer an unknown system call with EPERM: the call is
      // missing when it fails so on the directory itself too.
      if (errno == EPERM && !Openat2Refused(dir_fd)) return Failure(EPERM);
      if (errno != ENOSYS && errno != EPERM) return UniqueFd();
      openat2_missing.store(true, std::memory_order_relaxed);
      break;
    }
    if (!openat2_missing.load(std::memory_order_relaxed)) return UniqueFd();
  }
  return OpenBeneathByWalk(dir_fd, path, flags);
}

ConfinedRoot ConfinedRoot::Open(const std::filesystem::path& root, std::error_code& error) {
  ConfinedRoot confined;
  confined.fd_ = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!confined.fd_) {
    error.assign(errno, std::system_category());
    return confined;
  }
  confined.real_path_ = std::filesystem::canonical(root, error);
  if (error) confined.fd_ = UniqueFd();
  return confined;
}

std::optional<std::filesystem::path> ConfinedRoot::Beneath(
    const std::filesystem::path& path) const {
  namespace fs = std::filesystem;
  if (!fd_) return std::nullopt;
  std::error_code failed;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, failed);
  if (failed) return std::nullopt;
  fs::path name = absolute.filename();
  fs::path parent = absolute.parent_path();
  if (name.empty() || name == "." || name == "..") {
    parent = absolute;
    name.clear();
  }
  const fs::path real_parent = fs::weakly_canonical(parent, failed);
  if (failed) return std::nullopt;
  // Element by element, so "/a/bc" is not inside "/a/b".
  auto r = real_parent.begin();
  for (auto q = real_path_.begin(); q != real_path_.end(); ++q, ++r) {
    if (q->empty()) continue;  // the empty element after a trailing separator
    if (r == real_parent.end() || *r != *q) {
      // Only the root itself lies below its parent.
      if (fs::weakly_canonical(absolute, failed) == real_path_ && !failed) return fs::path();
      return std::nullopt;
    }
  }
  fs::path below;
  for (; r != real_parent.end(); ++r) {
    if (!r->empty()) below /= *r;
  }
  return name.empty() ? below : below / name;
}

UniqueFd ConfinedRoot::Open(const std::filesystem::path& path, int flags) const {
  const std::optional<std::filesystem::path> below = Beneath(path);
  if (!below) return Failure(EXDEV);
  return OpenBeneath(fd_.get(), *below, flags);
}

}  // namespace korvex::detail
