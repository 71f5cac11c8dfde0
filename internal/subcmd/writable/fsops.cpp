/*
 * Wraps POSIX directory and file calls so that a caller can hold a descriptor and name entries
 * relative to it, with the separate path strings serving error text. Descriptors opened here are
 * returned or held as sys::UniqueFd, while raw descriptors passed in are only borrowed. Removal
 * ties the pieces together: the caller supplies the identity of the starting file system, a guard
 * compares it with that of the entry it is asked about, and the shared tree walker in pkg/file
 * does the deleting.
 */
#include "internal/subcmd/writable/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/writable/logger.h"
#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/file/names.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/guards.h"

namespace orvane::subcmd::writable {
namespace {

// Refuses every entry that lies on another file system or mount than the
// tree being removed: it is logged and left in place.
class SameFsGuard : public file::TreeGuard {
 public:
  // Only a reference to the identity is kept, so it must outlive the guard; RemoveTreeAt meets
  // this by using the guard within a single call.
  explicit SameFsGuard(const FsIdentity& fs) : fs_(fs) {}
  Result<bool> MayRemove(int dir, const char* name, std::string_view path) const override {
    std::string p(path);
    auto id = FsIdentityAt(dir, name, p);
    if (!id) {
      // An entry that vanished between listing and this check counts as removable, so a concurrent
      // deletion does not turn into an error.
      if (id.error().HasErrno(ENOENT)) return true;  // gone already
      return Fail(id.error());
    }
    // The mount ID catches what device numbers cannot: a bind mount on device 8:1 inside a tree on
    // 8:1 matches in both numbers, but mount IDs 30 and 41 differ, so it is refused.
    if (*id != fs_) {
      logger().Warningf("%s is on another file system, it is neither entered nor removed", p);
      return false;
    }
    return true;
  }

 private:
  const FsIdentity& fs_;
};

}  // namespace

// Reading starts at the descriptor's current offset, and the result has no size limit;
// ReadRegularFileAt is the capped variant.
Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<DirEntry>> ListDirFd(int fd, const std::string& path) {
  // From the start, whatever was read through the descriptor before.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(SysErr("open", path));
  file::NameList names;
  if (auto r = names.Read(fd, {path, ""}); !r) return Fail(r.error());
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(DirEntry{std::string(names.name(i)), file::DirentType(names.type(i))});
  }
  return out;
}

// A failed fstatat also yields false, so an entry that has disappeared is treated as not being a
// directory.
bool IsDirEntry(int dir_fd, const DirEntry& e) {
  if (e.type != 0) return e.type == S_IFDIR;
  struct stat st;
  return ::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Result<sys::UniqueFd> OpenDirNoFollow(int dir_fd, const std::string& name,
                                      const std::string& path) {
  sys::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  return fd;
}

Result<sys::UniqueFd> OpenDir(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  return fd;
}

Result<sys::UniqueFd> MakeDirNoFollow(int dir_fd, const std::string& name, const std::string& path,
                                      mode_t mode, bool* created) {
  const bool made = ::mkdirat(dir_fd, name.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return Fail(SysErr("mkdir", path));
  // Set before the open below, so it can be true even when the function then returns an error. An
  // existing file or symbolic link gets past mkdirat through EEXIST and is rejected by that open.
  if (created != nullptr) *created = made;
  return OpenDirNoFollow(dir_fd, name, path);
}

Result<std::string> ReadFileAtNoFollow(int dir_fd, const std::string& name,
                                       const std::string& path) {
  sys::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(SysErr("open", path));
  return ReadFd(fd.get(), path);
}

Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const std::string& path,
                                      size_t max_size) {
  sys::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(SysErr("open", path));
  struct stat st;
  // The type and size come from the open descriptor, not the name, so the object checked is the
  // one read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(SysErr("fstat", path));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  const std::string too_big =
      "read " + path + ": larger than " + std::to_string(max_size) + " bytes";
  // Rejects an oversized file before anything is read. A file of exactly max_size bytes passes;
  // with a cap of 100000, reads of 65536 and then 40000 bytes would fail in the loop at 105536.
  if (static_cast<uintmax_t>(st.st_size) > max_size) return Fail(Error::New(too_big));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", path));
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read.
    if (out.size() + static_cast<size_t>(n) > max_size) return Fail(Error::New(too_big));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<FsIdentity> FsIdentityAt(int dir_fd, const std::string& name, const std::string& path) {
  struct statx stx {};
  // statx accepts an empty name only with AT_EMPTY_PATH, and then reports on dir_fd itself.
  // AT_NO_AUTOMOUNT keeps the query from triggering an automount.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    return Fail(SysErr("statx", path));
  }
  FsIdentity id;
  id.dev_major = stx.stx_dev_major;
  id.dev_minor = stx.stx_dev_minor;
  // The kernel sets this mask bit only when it filled in the mount ID. Otherwise the field stays 0
  // on both sides of a comparison, which then rests on the device numbers alone.
  if ((stx.stx_mask & STATX_MNT_ID) != 0) id.mnt_id = stx.stx_mnt_id;
  return id;
}

Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& path,
                    const FsIdentity& fs) {
  SameFsGuard guard(fs);
  std::string p = path;
  // The entry type is not known here, hence DT_UNKNOWN. Only an error is passed on, so success
  // does not tell the caller whether the guard left something in place; that shows in the log.
  auto gone = file::RemoveTreeAt(dir_fd, name.c_str(), DT_UNKNOWN, p, &guard);
  if (!gone) return Fail(gone.error());
  return {};
}

}  // namespace orvane::subcmd::writable
