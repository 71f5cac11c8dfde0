#include "pkg/sys/inroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/io.h"

namespace orvane::sys {

namespace {

// openat2 of `path` below `dir_fd` with the lookup rules `resolve`.
Result<UniqueFd> OpenAt2(int dir_fd, std::string_view path, int flags, mode_t mode,
                         std::uint64_t resolve) {
  // openat2 rejects unknown flags and a mode without O_CREAT/O_TMPFILE.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  std::string rel(path);
  // An empty path would be refused; the root itself is ".".
  if (rel.empty()) rel = ".";
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) {
    int err = errno;
    return Fail(Error::Sys("openat2", path, err));
  }
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode,
                            std::uint64_t extra_resolve) {
  return OpenAt2(root_fd, path, flags, mode,
                 RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | extra_resolve);
}

Result<UniqueFd> OpenBeneath(int dir_fd, std::string_view path, int flags) {
  return OpenAt2(dir_fd, path, flags, 0,
                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Result<std::string> FdPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  auto read = ReadLinkAt(AT_FDCWD, link.c_str());
  if (!read) return Fail(Error::Sys("readlink", link, read.error()));
  // Longer than a path the kernel takes back.
  if (read->size() >= PATH_MAX) return Fail(Error::Sys("readlink", link, ENAMETOOLONG));
  std::string buf = std::move(*read);
  // A deleted directory reads "... (deleted)": never a usable path.
  if (buf.empty() || buf[0] != '/') return Fail(Error::Sys("readlink", link, ENOENT));
  return buf;
}

Result<UniqueFd> OpenRoot(std::string_view root) {
  UniqueFd fd(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", root, err));
  }
  return fd;
}

Result<std::string> ResolveInRoot(std::string_view root, std::string_view path, bool nofollow,
                                  bool allow_missing_last) {
  auto root_fd = OpenRoot(root);
  if (!root_fd) return Fail(root_fd.error());
  const int flags = O_PATH | (nofollow ? O_NOFOLLOW : 0);
  auto fd = OpenInRoot(root_fd->get(), path, flags);
  std::string tail;
  if (!fd && allow_missing_last && fd.error().HasErrno(ENOENT)) {
    const std::string clean = pathutil::Clean(std::string("/") + std::string(path));
    tail = pathutil::Base(clean);
    if (tail == "/" || tail == "..") return Fail(fd.error());
    fd = OpenInRoot(root_fd->get(), pathutil::Dir(clean), O_PATH | O_DIRECTORY);
  }
  if (!fd) return Fail(fd.error());
  auto resolved = FdPath(fd->get());
  if (!resolved) return Fail(resolved.error());
  std::string out = tail.empty() ? *resolved : pathutil::Join(*resolved, tail);
  // The kernel kept the lookup inside the root; the name it reports must say
  // so too (it would not for an object reached through another mount of the
  // same tree, which a root cannot hold by our rules anyway).
  auto root_path = FdPath(root_fd->get());
  if (!root_path) return Fail(root_path.error());
  if (!pathutil::IsWithin(*root_path, out)) return Fail(Error::Sys("resolve", path, EXDEV));
  return out;
}

}  // namespace orvane::sys
