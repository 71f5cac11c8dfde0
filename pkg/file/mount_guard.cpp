/*
 * Tells whether an entry lies on the mount where a tree operation began, by device numbers and,
 * where known, the mount ID from statx. Check obtains the identity and Judge turns a foreign one
 * into an error or a report. MayRemove does its work for a keeping guard and CheckDir for a
 * refusing one; each lets the other kind pass.
 */
#include "pkg/file/mount_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

namespace orvane::file {

FsIdentity FsIdentity::Of(const struct stat& st) { return {major(st.st_dev), minor(st.st_dev), 0}; }

Result<FsIdentity> FsIdentityAt(int dir, const char* name, std::string_view path) {
  struct statx stx {};
  // Without AT_EMPTY_PATH statx answers an empty name with ENOENT instead of looking at `dir`
  // itself.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    int err = errno;
    return Fail(Error::Sys("statx", path, err));
  }
  FsIdentity id{stx.stx_dev_major, stx.stx_dev_minor, 0};
  // The mask tells which fields the kernel filled in. Without this bit the ID stays 0, and
  // SameMount compares devices alone.
  if ((stx.stx_mask & STATX_MNT_ID) != 0) id.mnt_id = stx.stx_mnt_id;
  return id;
}

std::optional<FsIdentity> StatIdentityAt(int dir, const char* name, struct stat& st) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  // Checked before `st` is touched, so a caller that gets nothing still has its old record.
  if ((stx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return std::nullopt;
  st = {};
  st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_ino = stx.stx_ino;
  st.st_mode = stx.stx_mode;
  st.st_nlink = stx.stx_nlink;
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(stx.stx_size);
  st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
  st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  FsIdentity id{stx.stx_dev_major, stx.stx_dev_minor, 0};
  if ((stx.stx_mask & STATX_MNT_ID) != 0) id.mnt_id = stx.stx_mnt_id;
  return id;
}

Result<bool> MountGuard::Judge(const FsIdentity& id, std::string_view path) const {
  if (id.SameMount(fs_)) return true;
  // No call has failed here: EXDEV is put in by hand.
  if (!keep_) return Fail(Error::Sys("openat", path, EXDEV));
  keep_(path);
  return false;
}

Result<bool> MountGuard::Check(int dir, const char* name, std::string_view path,
                               const struct stat* st) const {
  if (st != nullptr) {
    const FsIdentity dev = FsIdentity::Of(*st);
    // A status record has no mount ID, so an equal device is not yet an answer. If the guard knows
    // mount 30 and a bind mount of the same device is 41, only the statx below tells them apart.
    // With no ID in the guard, that look could add nothing.
    if (!dev.SameMount(fs_) || fs_.mnt_id == 0) return Judge(dev, path);
  }
  auto id = FsIdentityAt(dir, name, path);
  if (!id) return Fail(id.error());
  return Judge(*id, path);
}

Result<bool> MountGuard::MayRemove(int dir, const char* name, std::string_view path) const {
  if (!keep_) return true;
  auto same = Check(dir, name, path);
  if (!same && same.error().HasErrno(ENOENT)) return true;  // gone already
  return same;
}

Status MountGuard::CheckDir(int fd, const struct stat& st, std::string_view path) const {
  if (keep_) return {};
  auto same = Check(fd, "", path, &st);
  // A refusing guard's Judge gives true or an error, so the bool needs no look.
  if (!same) return Fail(same.error());
  return {};
}

}  // namespace orvane::file
