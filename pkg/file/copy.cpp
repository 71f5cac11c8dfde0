// Single-file copy and the hard-link-or-copy of a tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/file/internal.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/guards.h"
#include "pkg/xattrutil/xattrutil.h"

namespace orvane::file {

Status LCopyFile(const std::string& src, const std::string& dst) {
  // The new file is given exactly the source's ACLs, whatever its
  // directory's default ACL gave it. Anything but a regular file or a
  // symbolic link is nothing to copy.
  Context ctx = Context::ForProcess();
  auto copied =
      CopyLeafAt(ctx, Entry::AtPath(src), src, Entry::AtPath(dst), dst,
                 {.policy = xattrutil::AttrPolicy::kLenient, .created = {.inherits_acls = true}});
  if (!copied) return Fail(copied.error().cause);
  return {};
}

Status copyDirectoryEntry(const std::string& src, const std::string& dst, const struct stat& st) {
  bool created = ::mkdir(dst.c_str(), 0755) == 0;
  if (!created) {
    if (errno != EEXIST)
      return Failf("failed to create directory %s: %w", dst, Error::Sys("mkdir", dst, errno));
    // Accept an existing directory only, never a link or file in its place.
    struct stat cur;
    if (::lstat(dst.c_str(), &cur) != 0) {
      int err = errno;
      return Failf("failed to create directory %s: %w", dst, Error::Sys("mkdir", dst, err));
    }
    if (!S_ISDIR(cur.st_mode)) {
      return Failf("failed to create directory %s: %w", dst, Error::Sys("mkdir", dst, ENOTDIR));
    }
  }
  // SyncFileMetadata keeping the opaque marker; a directory made here ends
  // with exactly the source's ACLs.
  Context ctx;
  MetadataOptions opts{.current = {},
                       .ignore_not_exist = false,
                       .remove_extra = false,
                       .filter = xattrutil::Filter::kOverlayKeepOpaque};
  opts.current.is_dir = true;
  opts.current.inherits_acls = created;
  if (auto r = SyncMetadata(ctx, st, Entry::AtPath(src), src, Entry::AtPath(dst), dst, opts); !r) {
    return Failf("failed to sync directory metadata from %s to %s: %w", src, dst, r.error());
  }
  return {};
}

Status LinkOrCopyDir(const std::string& src, const std::string& dst, bool hard_link) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) {
    int err = errno;
    return Failf("failed to stat src directory %s: %w", src, Error::Sys("lstat", src, err));
  }
  const std::string target = pathutil::Clean(dst);
  if (!S_ISDIR(st.st_mode)) {
    // A source that is no directory is the tree's only entry.
    if (hard_link) {
      if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
        int err = errno;
        Error cause = Error::Sys("link", src + " " + target, err);
        return Failf("failed to link file from %s to %s: %w", src, target, cause);
      }
      return {};
    }
    if (auto r = LCopyFile(src, target); !r) {
      return Failf("failed to copy file %s: %w", src, r.error());
    }
    return {};
  }
  sys::UniqueFd src_fd(::open(src.c_str(), kDirOpenFlags));
  if (!src_fd) {
    if (errno == ENOENT) return {};  // gone meanwhile
    return Failf("walk error for %s: %w", src, Error::Sys("open", src, errno));
  }
  // The destination's directory is reached as mkdir reaches it.
  sys::UniqueFd parent(::open(pathutil::Dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int parent_errno = parent ? 0 : errno;
  const std::string name = pathutil::Base(target);
  Context ctx = Context::ForProcess();
  // Nothing is known of the directory's default ACL: whatever a new entry
  // inherits and the source lacks is removed.
  auto made =
      LinkOrCopyDirAt(ctx, src_fd.get(), Entry::Open(src_fd.get(), src),
                      {parent ? parent.get() : -1, parent_errno, name.c_str(), target, {}, -1},
                      {.hard_link = hard_link, .inherits_acls = true});
  if (!made) return Fail(made.error());
  return {};
}

}  // namespace orvane::file
