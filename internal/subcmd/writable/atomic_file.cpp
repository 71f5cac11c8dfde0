#include "internal/subcmd/writable/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/subcmd/writable/fsops.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/guards.h"

namespace orvane::subcmd::writable {
namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel allows

// The path a chain of final symbolic links leads to (the directories on the
// way are left for the kernel to resolve). A missing target is not an error:
// the link is then followed to where the file will be created.
Result<std::string> FinalTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0;; ++hop) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return Fail(SysErr("lstat", target));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hop == kMaxSymlinkHops) return Fail(Error::Sys("open", path, ELOOP));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(SysErr("readlink", target));
    if (static_cast<size_t>(n) == sizeof buf)
      return Fail(Error::Sys("readlink", target, ENAMETOOLONG));
    std::string link(buf, static_cast<size_t>(n));
    if (link.starts_with('/')) {
      target = std::move(link);
    } else {
      // Relative to the link's directory, kept unresolved so that the kernel
      // resolves ".." exactly as it would for the link.
      const size_t slash = target.rfind('/');
      if (slash == std::string::npos) {
        target = std::move(link);
      } else {
        target.resize(slash + 1);
        target += link;
      }
    }
  }
}

std::string RandomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from O_EXCL; the random part only avoids retries.
    const auto v =
        static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (i * 5));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  auto resolved = FinalTarget(path);
  if (!resolved) return Fail(resolved.error());
  const std::string& target = *resolved;
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Fail(Error::Sys("open", path, EISDIR));

  sys::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return Fail(SysErr("open", dir));

  struct stat old;
  bool exists = true;
  if (::fstatat(dir_fd.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(SysErr("stat", target));
    exists = false;
  } else if (!S_ISREG(old.st_mode)) {
    return Fail(Error::Sys("open", target, S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
  }

  // 0644 through the file-creation mask for a new file; an existing file's
  // bits are set explicitly below.
  const mode_t create_mode = exists ? 0600 : 0644;
  std::string tmp_name;
  sys::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp_name = "." + base + ".tmp" + RandomSuffix();
    fd.Reset(::openat(dir_fd.get(), tmp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd && errno != EEXIST) break;
  }
  const std::string tmp_path = dir + (dir.ends_with('/') ? "" : "/") + tmp_name;
  if (!fd) return Fail(SysErr("open", tmp_path));
  sys::RemoveOnFailure cleanup(dir_fd.get(), tmp_name.c_str());

  if (exists) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits.
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return Fail(SysErr("stat", tmp_path));
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return Fail(SysErr("chown", tmp_path));
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return Fail(SysErr("chmod", tmp_path));
  }
  if (auto st = WriteAll(fd.get(), data, tmp_path); !st) return st;
  if (::fsync(fd.get()) != 0) return Fail(SysErr("fsync", tmp_path));
  if (::close(fd.release()) != 0) return Fail(SysErr("close", tmp_path));
  if (::renameat(dir_fd.get(), tmp_name.c_str(), dir_fd.get(), base.c_str()) != 0) {
    return Fail(SysErr("rename", tmp_path));
  }
  cleanup.Dismiss();
  if (::fsync(dir_fd.get()) != 0) return Fail(SysErr("fsync", dir));
  return {};
}

}  // namespace orvane::subcmd::writable
