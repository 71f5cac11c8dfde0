// Owner, mode, times and extended attributes carried from one path to another.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/file/internal.h"
#include "pkg/xattrutil/xattrutil.h"

namespace orvane::file {

namespace detail {

// A plain scan for the first match: an empty list matches nothing, while an empty prefix in it
// would match every name.
bool HasAnyPrefix(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace detail

// The list is passed on by address, so it has to stay alive until SyncXattrsAt returns, which the
// caller's reference ensures.
Status SyncXattr(const std::string& src, const std::string& dst,
                 const std::vector<std::string>& excluded) {
  Context ctx;
  auto r =
      xattrutil::SyncXattrsAt(ctx, Entry::AtPath(src), src, Entry::AtPath(dst), dst,
                              {.policy = xattrutil::AttrPolicy::kLenient, .excluded = &excluded});
  if (!r) return Fail(r.error());
  return {};
}

Result<Attributes> GetAttributes(const std::string& path,
                                 const std::vector<std::string>& excluded) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Building the error may itself change errno, so it is saved first.
    int err = errno;
    return Fail(Error::Sys("lstat", path, err));
  }
  Attributes a;
  a.Name = path;
  a.Mode = st.st_mode;
  a.Uid = st.st_uid;
  a.Gid = st.st_gid;
  a.AccessTime = st.st_atim;
  a.ModifyTime = st.st_mtim;
  a.ChangeTime = st.st_ctim;
  auto names = xattrutil::ListXAttrs(path);
  // A failed listing is no error here: the record goes back with its lstat fields and an empty
  // ExtendAttrs.
  if (!names) return a;
  for (const auto& name : *names) {
    if (detail::HasAnyPrefix(name, excluded)) continue;
    auto value = xattrutil::GetXAttr(path, name);
    // An attribute that cannot be read, such as one removed since the listing, is left out without
    // failing the record.
    if (value) a.ExtendAttrs.push_back(XAttr{name, std::move(*value)});
  }
  return a;
}

// Stops at the first failure and undoes nothing, so the steps before it stay applied.
Status ApplyAttributes(const std::string& path, const Attributes& attrs) {
  // The record's mode also holds the file type, which the mask drops: S_IFREG | 02751 becomes
  // 02751.
  if (::chmod(path.c_str(), attrs.Mode & 07777) != 0) {
    int err = errno;
    return Fail(Error::Sys("chmod", path, err));
  }
  if (::chown(path.c_str(), attrs.Uid, attrs.Gid) != 0) {
    int err = errno;
    return Fail(Error::Sys("chown", path, err));
  }
  // A change of owner clears the set-user-ID and set-group-ID bits: set them
  // again so the record's mode is what stays.
  if ((attrs.Mode & 06000) != 0 && ::chmod(path.c_str(), attrs.Mode & 07777) != 0) {
    int err = errno;
    return Fail(Error::Sys("chmod", path, err));
  }
  // Access time comes first, as utimensat expects. ChangeTime is not written, since the kernel
  // sets it itself.
  const struct timespec times[2] = {attrs.AccessTime, attrs.ModifyTime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    int err = errno;
    return Fail(Error::Sys("utimensat", path, err));
  }
  // This has to follow the chown, because Linux drops security.capability when a file's owner
  // changes. Flags of 0 create an attribute or replace it.
  for (const auto& x : attrs.ExtendAttrs) {
    if (::lsetxattr(path.c_str(), x.Name.c_str(), x.Value.data(), x.Value.size(), 0) != 0) {
      int err = errno;
      return Fail(Error::Sys("lsetxattr", path, err));
    }
  }
  return {};
}

Status syncOwner(const struct stat& st, const std::string& dst) {
  if (::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) {
    int err = errno;
    return Fail(Error::Sys("lchown", dst, err));
  }
  return {};
}

Status syncMode(const struct stat& st, const std::string& dst) {
  // A link's permission bits are not used on Linux, so a link as source leaves nothing to carry.
  if (S_ISLNK(st.st_mode)) return {};
  if (ChmodNoFollowAt(AT_FDCWD, dst.c_str(), st.st_mode & 07777) != 0) {
    int err = errno;
    return Fail(Error::Sys("chmod", dst, err));
  }
  return {};
}

// Owner and mode come from `st`, which the caller read earlier; `src` is needed for the extended
// attributes alone.
Status SyncFileMetadata(const struct stat& st, const std::string& src, const std::string& dst,
                        bool ignoreNotExist, bool removeExtra, bool keepOpaque) {
  Context ctx;
  MetadataOptions opts{
      .current = {},
      .ignore_not_exist = ignoreNotExist,
      .remove_extra = removeExtra,
      .filter = keepOpaque ? xattrutil::Filter::kOverlayKeepOpaque : xattrutil::Filter::kOverlay};
  auto r = SyncMetadata(ctx, st, Entry::AtPath(src), src, Entry::AtPath(dst), dst, opts);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace orvane::file
