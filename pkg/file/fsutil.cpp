// Existence and type tests, device nodes, recursive removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/file/entry_ops.h"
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

}  // namespace

Status CreateCharDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) {
  return MakeNode(path, S_IFCHR, mode, major, minor);
}

Status CreateBlockDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor) {
  return MakeNode(path, S_IFBLK, mode, major, minor);
}

Status RemoveAll(const std::string& path) {
  std::string p = path;
  auto gone = RemoveTreeAt(AT_FDCWD, path.c_str(), DT_UNKNOWN, p);
  if (!gone) return Fail(gone.error());
  return {};
}

}  // namespace orvane::file
