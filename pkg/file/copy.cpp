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

namespace {

// copyDirectoryEntry on descriptors: creates `name` in `parent` (path `dst`),
// gives it the metadata of the open source directory `src_fd` and returns
// the new directory's descriptor.
Result<sys::UniqueFd> CopyDirectoryAt(int src_fd, const std::string& src, int parent,
                                      const char* name, const std::string& dst,
                                      const struct stat& st) {
  bool created = ::mkdirat(parent, name, 0755) == 0;
  if (!created && errno != EEXIST) {
    return Failf("failed to create directory %s: %w", dst, SysErr("mkdir", dst));
  }
  sys::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Something other than a directory stands there (a symbolic link
    // included): never write through it.
    int err = (errno == ELOOP) ? ENOTDIR : errno;
    return Failf("failed to create directory %s: %w", dst, Error::Sys("mkdir", dst, err));
  }
  auto wrap = [&](const Error& e) {
    return Failf("failed to sync directory metadata from %s to %s: %w", src, dst, e);
  };
  if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    return wrap(Errorf("failed to sync owner for %s: %w", dst, SysErr("lchown", dst)));
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return wrap(Errorf("failed to sync mode for %s: %w", dst, SysErr("chmod", dst)));
  }
  Context ctx;
  Entry from = src_fd >= 0 ? Entry::Open(src_fd, {}) : Entry::AtPath(src);
  Status x =
      xattrutil::SyncXattrsAt(ctx, from, src, Entry::Open(fd.get(), {}), dst,
                              {.ignore_not_exist = false,
                               .remove_extra = false,
                               .filter = xattrutil::Filter::kOverlayKeepOpaque,
                               .inherited = created ? xattrutil::InheritedAcls::kAccessAndDefault
                                                    : xattrutil::InheritedAcls::kNone});
  if (!x) return wrap(Errorf("failed to sync xattrs for %s: %w", dst, x.error()));
  return fd;
}

}  // namespace

namespace {

// LCopyFile: the leaf copy with the path form's texts. The new file is given
// exactly the source's ACLs, whatever its directory's default ACL gave it.
Status CopyOne(const Entry& src, const std::string& src_path, const Entry& dst,
               const std::string& dst_path, mode_t known_type) {
  Context ctx;
  return CopyLeafAt(ctx, src, src_path, dst, dst_path, known_type,
                    {.inherits_acls = true, .path_texts = true, .links = nullptr});
}

}  // namespace

Status LCopyFile(const std::string& src, const std::string& dst) {
  return CopyOne(Entry::AtPath(src), src, Entry::AtPath(dst), dst, 0);
}

Status copyDirectoryEntry(const std::string& src, const std::string& dst, const struct stat& st) {
  bool created = ::mkdir(dst.c_str(), 0755) == 0;
  if (!created) {
    if (errno != EEXIST)
      return Failf("failed to create directory %s: %w", dst, SysErr("mkdir", dst));
    // Accept an existing directory only, never a link or file in its place.
    struct stat cur;
    if (::lstat(dst.c_str(), &cur) != 0) {
      return Failf("failed to create directory %s: %w", dst, SysErr("mkdir", dst));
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

Status LinkOrCopyDir(const std::string& src, const std::string& dst, bool hardLink) {
  struct stat root_st;
  if (::lstat(src.c_str(), &root_st) != 0) {
    return Failf("failed to stat src directory %s: %w", src, SysErr("lstat", src));
  }
  // Targets are the clean destination followed by the entry's relative path
  // (already clean), built in one reused buffer.
  std::string dst_prefix = pathutil::Clean(dst);
  if (dst_prefix == ".") {
    dst_prefix.clear();
  } else if (dst_prefix != "/") {
    dst_prefix += '/';
  }
  std::string target;
  std::vector<sys::UniqueFd> dst_dirs;  // target directory at each depth
  WalkFunc fn = [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.err != nullptr) {
      if (e.err->HasErrno(ENOENT)) return WalkAction::kContinue;
      return Failf("walk error for %s: %w", e.path, *e.err);
    }
    if (e.depth == 0) {
      target = pathutil::Clean(dst);
    } else {
      target.assign(dst_prefix).append(e.rel);
    }
    int parent = e.depth == 0 ? AT_FDCWD : dst_dirs[static_cast<size_t>(e.depth) - 1].get();
    const char* name = e.depth == 0 ? target.c_str() : e.name.data();
    if (e.type == S_IFDIR) {
      auto fd = CopyDirectoryAt(e.fd, e.path, parent, name, target, *e.st);
      if (!fd) return Failf("failed to process directory %s: %w", e.path, fd.error());
      dst_dirs.resize(static_cast<size_t>(e.depth) + 1);
      dst_dirs.back() = std::move(*fd);
      return WalkAction::kContinue;
    }
    if (hardLink) {
      // Flags 0: a symbolic link is linked itself.
      if (::linkat(e.dir_fd, e.name.data(), parent, name, 0) != 0) {
        Error cause = Error::Sys("link", e.path + " " + target, errno);
        return Failf("failed to link file from %s to %s: %w", e.path, target, cause);
      }
      return WalkAction::kContinue;
    }
    if (auto r = CopyOne(Entry{e.dir_fd, ENOENT, e.name.data(), e.path, {}, -1}, e.path,
                         Entry{parent, ENOENT, name, target, {}, -1}, target, e.type);
        !r) {
      return Failf("failed to copy file %s: %w", e.path, r.error());
    }
    return WalkAction::kContinue;
  };
  return Walk(src, fn, WalkOptions{.stat_all = false});
}

}  // namespace orvane::file
