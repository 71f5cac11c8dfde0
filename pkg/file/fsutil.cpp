// Existence and type tests, device nodes, recursive removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/sys/fd.h"

namespace orvane::file {

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysErr("stat", path));
  }
  return true;
}

Result<bool> FolderExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysErr("stat", path));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Sys("IsDir", path, ENOTDIR));
  return true;
}

Result<bool> IsBlockDevice(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysErr("stat", path));
  return S_ISBLK(st.st_mode);
}

namespace {

Status MakeNode(const std::string& path, mode_t type, uint32_t mode, uint32_t major,
                uint32_t minor) {
  // The 32-bit layout is what the kernel decodes from a device number that
  // fits in 32 bits, so it goes to mknod as it is.
  dev_t dev = MakeDev(major, minor);
  if (::mknod(path.c_str(), type | (mode & 07777), dev) != 0) return Fail(SysErr("mknod", path));
  return {};
}

// Removes the content of the open directory `dir` (path `path` for
// messages), depth first, never following a link.
Status RemoveContent(int dir, const std::string& path) {
  sys::UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Fail(SysErr("dup", path));
  sys::UniqueDir d(::fdopendir(dup.get()));
  if (d.get() == nullptr) return Fail(SysErr("opendir", path));
  dup.release();
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(SysErr("readdir", path));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + e->d_name;
    if (::unlinkat(dir, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return Fail(SysErr("unlinkat", child));
    sys::UniqueFd sub(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) continue;
      return Fail(SysErr("open", child));
    }
    if (auto st = RemoveContent(sub.get(), child); !st) return st;
    if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(SysErr("unlinkat", child));
    }
  }
  return {};
}

}  // namespace

Status CreateCharDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) {
  return MakeNode(path, S_IFCHR, mode, major, minor);
}

Status CreateBlockDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) {
  return MakeNode(path, S_IFBLK, mode, major, minor);
}

Status RemoveAll(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) {
    // Some file systems answer EPERM for a directory; check the type.
    struct stat st;
    int err = errno;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Error::Sys("unlink", path, err));
    }
  }
  sys::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return Fail(SysErr("open", path));
  }
  if (auto st = RemoveContent(dir.get(), path); !st) return st;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(SysErr("rmdir", path));
  return {};
}

}  // namespace orvane::file
