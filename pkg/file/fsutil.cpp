// Temporary names, directory chains, existence and type tests, device nodes,
// recursive removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/sys/fd.h"

namespace orvane::file {

// The result is twelve lowercase digits, two for each byte with the high half first: a byte 0xA7
// becomes "a7".
std::string RandomHex() {
  unsigned char bytes[6] = {};
  // With GRND_NONBLOCK the call fails instead of waiting for the kernel's pool early in boot; the
  // bytes then come from the clock and the process ID.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const auto v = static_cast<unsigned long>(ts.tv_nsec) ^
                   (static_cast<unsigned long>(ts.tv_sec) << 20) ^
                   static_cast<unsigned long>(::getpid());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

// Prefixes are tried from the shortest on: "/x/y" gives "/x", then "/x/y". An empty path or "/"
// creates nothing and succeeds, and a failure leaves the directories made before it.
Status MkdirAll(const std::string& path, mode_t mode) {
  for (size_t pos = 0; pos != std::string::npos;) {
    const size_t next = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Kept now, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st;
    // A symbolic link to a directory passes too, since stat follows it; a dangling link ends as
    // ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::Sys("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent, which includes a dangling link; a file in the middle of the path
    // gives ENOTDIR and so an error.
    if (errno == ENOENT) return false;
    return Fail(Error::Sys("stat", path, errno));
  }
  return true;
}

// A path of another type is an error, so false means only that nothing is there.
Result<bool> FolderExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::Sys("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Sys("IsDir", path, ENOTDIR));
  return true;
}

// A missing path is an error here, not false as in FileExists.
Result<bool> IsBlockDevice(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("stat", path, err));
  }
  return S_ISBLK(st.st_mode);
}

namespace {

Status MakeNode(const std::string& path, mode_t type, uint32_t mode, uint32_t major,
                uint32_t minor) {
  // The 32-bit layout is what the kernel decodes from a device number that
  // fits in 32 bits, so it goes to mknod as it is.
  dev_t dev = MakeDev(major, minor);
  // The mask keeps type bits in the caller's mode from mixing with `type`.
  if (::mknod(path.c_str(), type | (mode & 07777), dev) != 0) {
    int err = errno;
    return Fail(Error::Sys("mknod", path, err));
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
  std::string p = path;
  auto gone = RemoveTreeAt(AT_FDCWD, path.c_str(), DT_UNKNOWN, p);
  if (!gone) return Fail(gone.error());
  return {};
}

}  // namespace orvane::file
