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

const std::vector<std::string>& OverlayExcluded() {
  static const std::vector<std::string> kExcluded{std::string(xattrutil::kOverlayPrefix)};
  return kExcluded;
}

Result<std::string> ReadLinkAt(int dir, const char* name, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return Fail(SysErr("readlink", path));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status CopySymlinkAt(int src_dir, const char* src_name, const std::string& src,
                     const struct stat& st, int dst_dir, const char* dst_name,
                     const std::string& dst) {
  auto target = ReadLinkAt(src_dir, src_name, src);
  if (!target) return Fail(target.error());
  if (::symlinkat(target->c_str(), dst_dir, dst_name) != 0) {
    return Fail(Error::Sys("symlink", *target + " " + dst, errno));
  }
  sys::RemoveOnFailure guard(dst_dir, dst_name);
  if (::fchownat(dst_dir, dst_name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysErr("lchown", dst));
  }
  if (auto r = SyncXattr(src, dst, OverlayExcluded()); !r) return r;
  guard.Dismiss();
  return {};
}

Status CopyRegularAt(int src_dir, const char* src_name, const std::string& src, int dst_dir,
                     const char* dst_name, const std::string& dst) {
  // O_NONBLOCK: a source swapped for a named pipe must not block the open.
  sys::UniqueFd in(
      ::openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Fail(SysErr("open", src));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(SysErr("stat", src));
  if (!S_ISREG(st.st_mode)) return {};  // no longer a regular file: nothing to copy

  // Created exclusively, owner-only: until owner and mode are final, nobody
  // else can use the file, and a set-user-ID bit is only ever set on a file
  // that already has its final owner and content.
  sys::UniqueFd out(
      ::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(SysErr("open", dst));
  sys::RemoveOnFailure guard(dst_dir, dst_name);
  if (auto r = CopyFileContent(in.get(), out.get(), st); !r) {
    return Failf("copy %s to %s: %w", src, dst, r.error());
  }
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return Fail(SysErr("lchown", dst));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Fail(SysErr("chmod", dst));
  if (auto r = detail::SyncXattrFd(in.get(), src, out.get(), dst, OverlayExcluded()); !r) return r;
  guard.Dismiss();
  return {};
}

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
  ctx.fd_call_names = true;
  Entry from = src_fd >= 0 ? Entry::Open(src_fd, {}) : Entry::AtPath(src);
  Status x =
      xattrutil::SyncXattrs(ctx, from, src, Entry::Open(fd.get(), {}), dst,
                            {.ignore_not_exist = false,
                             .remove_extra = false,
                             .filter = xattrutil::Filter::kOverlayKeepOpaque,
                             .inherited = created ? xattrutil::InheritedAcls::kAccessAndDefault
                                                  : xattrutil::InheritedAcls::kNone});
  if (!x) return wrap(Errorf("failed to sync xattrs for %s: %w", dst, x.error()));
  return fd;
}

}  // namespace

namespace detail {

Status LCopyFileAt(int src_dir, const char* src_name, const std::string& src, int dst_dir,
                   const char* dst_name, const std::string& dst, mode_t known_type) {
  struct stat st;
  mode_t type = known_type;
  if (type == 0 || type == S_IFLNK) {
    if (::fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysErr("lstat", src));
    }
    type = st.st_mode & S_IFMT;
  }
  if (type == S_IFLNK) return CopySymlinkAt(src_dir, src_name, src, st, dst_dir, dst_name, dst);
  if (type != S_IFREG) return {};
  return CopyRegularAt(src_dir, src_name, src, dst_dir, dst_name, dst);
}

}  // namespace detail

Status LCopyFile(const std::string& src, const std::string& dst) {
  return detail::LCopyFileAt(AT_FDCWD, src.c_str(), src, AT_FDCWD, dst.c_str(), dst, 0);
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
    if (auto r = detail::LCopyFileAt(e.dir_fd, e.name.data(), e.path, parent, name, target, e.type);
        !r) {
      return Failf("failed to copy file %s: %w", e.path, r.error());
    }
    return WalkAction::kContinue;
  };
  return Walk(src, fn, WalkOptions{.stat_all = false});
}

}  // namespace orvane::file
