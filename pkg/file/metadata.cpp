// Owner, mode, times and extended attributes carried from one path to another.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/file.h"
#include "pkg/file/internal.h"
#include "pkg/xattrutil/xattrutil.h"

namespace orvane::file {

namespace {

constexpr char kSecurityPrefix[] = "security.";

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// chmod of the path itself: a symbolic link at `path` is refused instead of
// changing its target. fchmodat2 does this in one call where the kernel has
// it (6.6 on); older kernels get a type check before the chmod.
int ChmodNoFollow(const std::string& path, mode_t mode) {
  if (::syscall(SYS_fchmodat2, AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // EPERM too: some sandboxes answer it for system calls they do not know;
  // a real permission problem shows again in the chmod below.
  if (errno != ENOSYS && errno != EPERM) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::chmod(path.c_str(), mode);
}

// The attribute copy of SyncXattr over any pair of accessors.
template <class List, class Get, class Set>
Status SyncXattrWith(const std::string& src, const std::string& dst,
                     const std::vector<std::string>& excluded, List list, Get get, Set set) {
  auto names = list();
  if (!names) {
    if (names.error().OwnErrno() == ENODATA) return {};
    return Failf("failed to list xattrs for %s: %w", src, names.error());
  }
  for (const auto& name : *names) {
    if (detail::HasAnyPrefix(name, excluded)) continue;
    auto value = get(name);
    if (!value) return Failf("failed to get xattr %s for %s: %w", name, src, value.error());
    Status st = set(name, *value);
    // Only security attributes (capabilities, labels) are essential to the
    // copy; a destination refusing others is accepted.
    if (!st && name.starts_with(kSecurityPrefix)) {
      return Failf("failed to set xattr %s for %s: %w", name, dst, st.error());
    }
  }
  return {};
}

}  // namespace

namespace detail {

bool HasAnyPrefix(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

Status SyncXattrFd(int src_fd, const std::string& src, int dst_fd, const std::string& dst,
                   const std::vector<std::string>& excluded) {
  return SyncXattrWith(
      src, dst, excluded, [&] { return xattrutil::ListXAttrsFd(src_fd, src); },
      [&](const std::string& name) { return xattrutil::GetXAttrFd(src_fd, src, name); },
      [&](const std::string& name, const std::string& value) -> Status {
        if (::fsetxattr(dst_fd, name.c_str(), value.data(), value.size(), 0) != 0) {
          return Fail(SysErr("fsetxattr", dst));
        }
        return {};
      });
}

}  // namespace detail

Status SyncXattr(const std::string& src, const std::string& dst,
                 const std::vector<std::string>& excluded) {
  return SyncXattrWith(
      src, dst, excluded, [&] { return xattrutil::ListXAttrs(src); },
      [&](const std::string& name) { return xattrutil::GetXAttr(src, name); },
      [&](const std::string& name, const std::string& value) -> Status {
        if (::lsetxattr(dst.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
          return Fail(SysErr("lsetxattr", dst));
        }
        return {};
      });
}

Result<Attributes> GetAttributes(const std::string& path,
                                 const std::vector<std::string>& excluded) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysErr("lstat", path));
  Attributes a;
  a.Name = path;
  a.Mode = st.st_mode;
  a.Uid = st.st_uid;
  a.Gid = st.st_gid;
  a.AccessTime = st.st_atim;
  a.ModifyTime = st.st_mtim;
  a.ChangeTime = st.st_ctim;
  auto names = xattrutil::ListXAttrs(path);
  if (!names) return a;
  for (const auto& name : *names) {
    if (detail::HasAnyPrefix(name, excluded)) continue;
    auto value = xattrutil::GetXAttr(path, name);
    if (value) a.ExtendAttrs.push_back(XAttr{name, std::move(*value)});
  }
  return a;
}

Status ApplyAttributes(const std::string& path, const Attributes& attrs) {
  if (::chmod(path.c_str(), attrs.Mode & 07777) != 0) return Fail(SysErr("chmod", path));
  if (::chown(path.c_str(), attrs.Uid, attrs.Gid) != 0) return Fail(SysErr("chown", path));
  // A change of owner clears the set-user-ID and set-group-ID bits: set them
  // again so the record's mode is what stays.
  if ((attrs.Mode & 06000) != 0 && ::chmod(path.c_str(), attrs.Mode & 07777) != 0) {
    return Fail(SysErr("chmod", path));
  }
  const struct timespec times[2] = {attrs.AccessTime, attrs.ModifyTime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(SysErr("utimensat", path));
  for (const auto& x : attrs.ExtendAttrs) {
    if (::lsetxattr(path.c_str(), x.Name.c_str(), x.Value.data(), x.Value.size(), 0) != 0) {
      return Fail(SysErr("lsetxattr", path));
    }
  }
  return {};
}

Status syncOwner(const struct stat& st, const std::string& dst) {
  if (::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) return Fail(SysErr("lchown", dst));
  return {};
}

Status syncMode(const struct stat& st, const std::string& dst) {
  if (S_ISLNK(st.st_mode)) return {};
  if (ChmodNoFollow(dst, st.st_mode & 07777) != 0) return Fail(SysErr("chmod", dst));
  return {};
}

Status SyncFileMetadata(const struct stat& st, const std::string& src, const std::string& dst,
                        bool ignoreNotExist, bool removeExtra, bool keepOpaque) {
  if (auto r = syncOwner(st, dst); !r)
    return Failf("failed to sync owner for %s: %w", dst, r.error());
  if (auto r = syncMode(st, dst); !r)
    return Failf("failed to sync mode for %s: %w", dst, r.error());
  if (auto r = xattrutil::SyncXAttrs(src, dst, ignoreNotExist, removeExtra, keepOpaque); !r) {
    return Failf("failed to sync xattrs for %s: %w", dst, r.error());
  }
  return {};
}

}  // namespace orvane::file
