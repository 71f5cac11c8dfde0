// Creating one entry from another: regular files, symbolic links, device
// files, named pipes, sockets; whiteouts, directories, links and renames.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pkg/file/content_copy.h"
#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/sys/guards.h"

namespace orvane::file {
namespace {

// The target of the symbolic link `name` in `dir`, into `out`; -1 with errno
// on failure.
ssize_t ReadLinkAt(int dir, const char* name, std::string& out) {
  size_t size = 256;
  for (;;) {
    out.resize(size);
    ssize_t n = ::readlinkat(dir, name, out.data(), size);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return n;
    }
    size *= 2;
  }
}

Error InfoError(const Entry& e, int err) {
  std::string p = e.Path();
  return Errorf("failed to get file info for %s: %w", p, Error::Sys("lstat", p, err));
}

Error SyncError(const Entry& dst, const Error& cause) {
  return Errorf("failed to sync file metadata for %s: %w", dst.Path(), cause);
}

// Owner, mode and attributes of the node just created at `dst`, from the
// source `src` whose status is `st` (a node reached by name: a symbolic link,
// a device file, a named pipe).
Status SyncNodeMetadata(Context& ctx, const struct stat& st, const Entry& src, const Entry& dst,
                        const DstState& created) {
  auto r = SyncMetadata(ctx, st, src, src.Path(), dst, dst.Path(),
                        {.current = created,
                         .ignore_not_exist = true,
                         .remove_extra = false,
                         .filter = xattrutil::Filter::kOverlay});
  if (!r) return Fail(r.error());
  return {};
}

std::string TwoPaths(const Entry& a, const Entry& b) { return a.Path() + " " + b.Path(); }

// Makes the entry of `name` with `make` (0 or -1 with errno) unless its
// directory is missing; the errno of the failure, or 0.
template <class Make>
int MakeIn(const Entry& at, Make make) {
  if (at.dir < 0 && at.dir != AT_FDCWD) return at.missing_errno;
  return make() == 0 ? 0 : errno;
}

}  // namespace

bool LinkToCopy(int root, const Context::LinkedCopy& to, int dir, const char* name) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  sys::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, root, to.rel.c_str(), &how, sizeof(how))));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != to.ino) {
    return false;
  }
  return ::linkat(fd.get(), "", dir, name, AT_EMPTY_PATH) == 0;
}

Result<CopiedFile> CopyFileAt(Context& ctx, const Entry& src, const Entry& dst,
                              const DstState& created) {
  // Opened without following a link and without blocking (a named pipe put
  // in place meanwhile is refused below instead of stalling the copy).
  sys::UniqueFd in(
      ::openat(src.dir, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    if (err == ENOENT) return CopiedFile{.outcome = CopyOutcome::kSourceMissing};
    std::string p = src.Path();
    return Failf("failed to open source path %s: %w", p, Error::Sys("open", p, err));
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(InfoError(src, errno));
  if (!S_ISREG(st.st_mode)) {
    std::string p = src.Path();
    return Failf("failed to open source path %s: %w", p,
                 Error::New(p + " is no longer a regular file"));
  }
  auto may_name = [&ctx]() -> Status {
    if (ctx.before_naming == nullptr) return {};
    return (*ctx.before_naming)();
  };
  bool multi = ctx.links != nullptr && st.st_nlink > 1 && dst.dir >= 0;
  if (multi) {
    auto it = ctx.links->find({st.st_dev, st.st_ino});
    if (it != ctx.links->end()) {
      if (auto s = may_name(); !s) return Fail(s.error());
      if (LinkToCopy(ctx.links_root, it->second, dst.dir, dst.name)) return CopiedFile{};
    }
  }
  int err = dst.missing_errno;
  sys::UniqueFd out;
  // The copy is made unnamed where the file system can, and gets its name
  // only once whole: a kill before that leaves nothing behind.
  bool unnamed = false;
  if (dst.dir >= 0 || dst.dir == AT_FDCWD) {
    if (dst.dir >= 0) {
      out.Reset(::openat(dst.dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
      unnamed = out.valid();
    }
    if (!unnamed) {
      if (auto s = may_name(); !s) return Fail(s.error());
      out.Reset(
          ::openat(dst.dir, dst.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    err = errno;
  }
  if (!out) {
    std::string p = dst.Path();
    return Failf("failed to open destination path %s: %w", p, Error::Sys("open", p, err));
  }
  sys::RemoveOnFailure cleanup(unnamed ? -1 : dst.dir, dst.name);
  if (auto s = CopyFileContent(in.get(), out.get(), st); !s) {
    return Failf("failed to copy %s to %s: %w", src.Path(), dst.Path(), s.error());
  }
  Entry from = Entry::Open(in.get(), {});
  Entry to = Entry::Open(out.get(), {});
  if (auto s = SyncMetadata(ctx, st, from, src.Path(), to, dst.Path(),
                            {.current = created,
                             .ignore_not_exist = true,
                             .remove_extra = false,
                             .filter = xattrutil::Filter::kOverlay});
      !s) {
    return Fail(SyncError(dst, s.error()));
  }
  if (unnamed) {
    if (auto s = may_name(); !s) return Fail(s.error());
  }
  if (unnamed && ::linkat(out.get(), "", dst.dir, dst.name, AT_EMPTY_PATH) != 0) {
    int link_err = errno;
    // Without the capability to link by descriptor, through its /proc name.
    char proc[64];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", out.get());
    if (link_err != ENOENT || ::linkat(AT_FDCWD, proc, dst.dir, dst.name, AT_SYMLINK_FOLLOW) != 0) {
      // Reported as the exclusive open of a named copy would report it.
      std::string p = dst.Path();
      return Failf("failed to open destination path %s: %w", p, Error::Sys("open", p, link_err));
    }
  }
  CopiedFile copied;
  struct stat out_st;
  if (multi && ::fstat(out.get(), &out_st) == 0) {
    copied.multi = true;
    copied.key = {st.st_dev, st.st_ino};
    copied.ino = out_st.st_ino;
  }
  cleanup.Dismiss();
  return copied;
}

Result<CopyOutcome> CopySymlinkAt(Context& ctx, const Entry& src, const Entry& dst,
                                  const DstState& created) {
  std::string& target = ctx.link_target;
  if (ReadLinkAt(src.dir, src.name, target) < 0) {
    int err = errno;
    if (err == ENOENT) return CopyOutcome::kSourceMissing;
    if (err == EINVAL) return CopyOutcome::kSourceNotSymlink;
    std::string p = src.Path();
    return Failf("failed to read symlink %s: %w", p, Error::Sys("readlink", p, err));
  }
  int err = MakeIn(dst, [&] { return ::symlinkat(target.c_str(), dst.dir, dst.name); });
  if (err != 0) {
    return Failf("failed to copy symlink from %s to %s: %w", src.Path(), dst.Path(),
                 Error::Sys("symlink", target + " " + dst.Path(), err));
  }
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(InfoError(src, errno));
  }
  if (auto s = SyncNodeMetadata(ctx, st, src, dst, created); !s) {
    return Fail(SyncError(dst, s.error()));
  }
  cleanup.Dismiss();
  return CopyOutcome::kCopied;
}

Status CopyNodeAt(Context& ctx, const struct stat& st, const Entry& src, const Entry& dst,
                  mode_t kind, const DstState& created) {
  // Created private; owner, then the source's mode, come afterwards.
  int err = MakeIn(dst, [&] { return ::mknodat(dst.dir, dst.name, kind | 0600, st.st_rdev); });
  if (err != 0) {
    std::string p = dst.Path();
    const char* what = kind == S_IFCHR   ? "failed to create char device file %s: %w"
                       : kind == S_IFBLK ? "failed to create block device file %s: %w"
                                         : "failed to create named pipe file %s: %w";
    return Failf(what, p, Error::Sys("mknod", p, err));
  }
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto s = SyncNodeMetadata(ctx, st, src, dst, created); !s) {
    return Fail(SyncError(dst, s.error()));
  }
  cleanup.Dismiss();
  return {};
}

Status CopySocketAt(Context& ctx, const Entry& src, const Entry& dst, std::string_view dst_name,
                    const DstState& created) {
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string p = src.Path();
    return Failf("failed to get attributes for %s: %w", p, Error::Sys("lstat", p, errno));
  }
  {
    // The source's attributes; a failed listing or read leaves them out.
    xattrutil::Access from(ctx, src);
    ctx.entries.clear();
    ctx.values.clear();
    ssize_t n = xattrutil::ListInto(from, ctx.names);
    for (const char *p = ctx.names.data(), *end = p + std::max<ssize_t>(n, 0); p < end;
         p += std::strlen(p) + 1) {
      if (std::strncmp(p, xattrutil::kOverlayXattrPrefix.data(),
                       xattrutil::kOverlayXattrPrefix.size()) == 0) {
        continue;
      }
      size_t off = ctx.values.size();
      ssize_t size = xattrutil::GetInto(from, p, ctx.values);
      if (size >= 0) ctx.entries.push_back({p, off, static_cast<size_t>(size)});
    }
  }
  Status made = dst.dir < 0 ? Failf("failed to bind socket: %w",
                                    Error::Sys("bind", dst_name, dst.missing_errno))
                            : BindSocketAt(dst.dir, dst.name, pathutil::Base(dst_name), ctx.proc_fd,
                                           pathutil::Dir(dst.Path()));
  if (!made) return Failf("failed to create socket for %s: %w", dst_name, made.error());
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  auto apply_error = [&](const char* op, int err) {
    std::string p = dst.Path();
    return Failf("failed to apply attributes for %s: %w", p, Error::Sys(op, p, err));
  };
  if (ChmodNoFollowAt(dst.dir, dst.name, st.st_mode & 07777) != 0) {
    return apply_error("chmod", errno);
  }
  if (::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return apply_error("chown", errno);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dst.dir, dst.name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return apply_error("utimes", errno);
  }
  xattrutil::Access to(ctx, dst);
  bool has_access_acl = false;
  for (const auto& e : ctx.entries) {
    if (to.Set(e.name, ctx.values.data() + e.offset, e.size) != 0) {
      return apply_error("lsetxattr", errno);
    }
    if (std::strcmp(e.name, xattrutil::kAclAccessXattr) == 0) has_access_acl = true;
  }
  // An ACL inherited from the destination's directory must not give the
  // socket access that the source does not grant.
  if (created.inherits_acls && !has_access_acl && to.Remove(xattrutil::kAclAccessXattr) != 0 &&
      errno != ENODATA) {
    return apply_error("lremovexattr", errno);
  }
  cleanup.Dismiss();
  return {};
}

Status CreateWhiteoutAt(const Entry& at) {
  int err = MakeIn(at, [&] { return ::mknodat(at.dir, at.name, S_IFCHR | 0644, 0); });
  if (err != 0) {
    std::string p = at.Path();
    return Failf("failed to create char device file %s: %w", p, Error::Sys("mknod", p, err));
  }
  return {};
}

Status CreateDirectoryAt(const Entry& at) {
  int err = MakeIn(at, [&] { return ::mkdirat(at.dir, at.name, 0755); });
  if (err != 0 && err != EEXIST) {
    std::string p = at.Path();
    return Failf("failed to create directory %s: %w", p, Error::Sys("mkdir", p, err));
  }
  return {};
}

Status LinkAt(const Entry& src, const Entry& dst) {
  int err = MakeIn(dst, [&] { return ::linkat(src.dir, src.name, dst.dir, dst.name, 0); });
  if (err != 0) {
    return Failf("failed to link file from %s to %s: %w", src.Path(), dst.Path(),
                 Error::Sys("link", TwoPaths(src, dst), err));
  }
  return {};
}

int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // No exclusive rename on this file system: the name is free when looked
  // at, and a plain rename refuses to put a directory over a non-directory.
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

int RenameNoDirReplace(const Entry& src, const Entry& dst) {
  if (dst.dir < 0 && dst.dir != AT_FDCWD) return errno = dst.missing_errno, -1;
  if (RenameNoReplace(src.dir, src.name, dst.dir, dst.name) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (::fstatat(dst.dir, dst.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  // A non-directory is replaced as rename always does.
  return ::renameat(src.dir, src.name, dst.dir, dst.name);
}

}  // namespace orvane::file
