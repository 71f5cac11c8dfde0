#include "internal/overlay/primitives.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "internal/overlay/logger.h"
#include "pkg/file/content_copy.h"
#include "pkg/file/file.h"

namespace orvane::overlay {
namespace {

// Removes a just-created destination entry unless disarmed, so that a copy
// that fails half-way leaves nothing behind.
class RemoveOnFailure {
 public:
  RemoveOnFailure(int dir, const char* name) : dir_(dir), name_(name) {}
  ~RemoveOnFailure() {
    if (dir_ >= 0) {
      int saved = errno;
      (void)::unlinkat(dir_, name_, 0);
      errno = saved;
    }
  }
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  void Disarm() { dir_ = -1; }

 private:
  int dir_;
  const char* name_;
};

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

Error InfoError(const Loc& l, int err) {
  std::string p = l.Path();
  return Errorf("failed to get file info for %s: %w", p, SysError("lstat", p, err));
}

Error SyncError(const Loc& dst, const Error& cause) {
  return Errorf("failed to sync file metadata for %s: %w", dst.Path(), cause);
}

// Owner, mode and attributes of the node just created at `dst`, from the
// source `src` whose status is `st` (a node reached by name: a symbolic link,
// a device file, a named pipe).
Status SyncNodeMetadata(OpContext& ctx, const struct stat& st, const Loc& src, const Loc& dst,
                        const DstState& created) {
  EntryPath src_x(ctx, src);
  EntryPath dst_x(ctx, dst);
  return SyncMetadata(ctx, st, {-1, src_x.c_str()}, src.Path(), {-1, dst.dir, dst.name},
                      {-1, dst_x.c_str()}, dst.Path(), created, true, false, XattrFilter::kOverlay);
}

std::string TwoPaths(const Loc& a, const Loc& b) { return a.Path() + " " + b.Path(); }

// rename that refuses any directory at the destination, an empty one too.
int RenameRefusingDirectory(const Loc& src, const Loc& dst) {
  if (::renameat2(src.dir, src.name, dst.dir, dst.name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EEXIST && errno != EINVAL) return -1;
  int first = errno;
  struct stat st;
  if (::fstatat(dst.dir, dst.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  // A non-directory is replaced as rename always does. EINVAL may also mean
  // the file system has no exclusive rename; the plain one reports its own.
  (void)first;
  return ::renameat(src.dir, src.name, dst.dir, dst.name);
}

}  // namespace

bool LinkToCopy(int root, const OpContext::LinkedCopy& to, int dir, const char* name) {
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

Status CopyFile(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created) {
  // Opened without following a link and without blocking (a named pipe put
  // in place meanwhile is refused below instead of stalling the merge).
  sys::UniqueFd in(
      ::openat(src.dir, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    if (err == ENOENT) {
      logger().Warningf("Source path %s does not exist", Lazy(src));
      return {};
    }
    std::string p = src.Path();
    return Failf("failed to open source path %s: %w", p, SysError("open", p, err));
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(InfoError(src, errno));
  if (!S_ISREG(st.st_mode)) {
    std::string p = src.Path();
    return Failf("failed to open source path %s: %w", p,
                 Error::New(p + " is no longer a regular file"));
  }
  ctx.copied_multi = false;
  bool multi = ctx.links != nullptr && st.st_nlink > 1 && dst.dir >= 0;
  if (multi) {
    auto it = ctx.links->find({st.st_dev, st.st_ino});
    if (it != ctx.links->end() && LinkToCopy(ctx.b_root, it->second, dst.dir, dst.name)) {
      return {};
    }
  }
  int err = dst.missing_errno;
  sys::UniqueFd out;
  // The copy is made unnamed where the file system can, and gets its name
  // only once whole: a kill before that leaves nothing behind.
  bool unnamed = false;
  if (dst.dir >= 0) {
    out.Reset(::openat(dst.dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    unnamed = out.valid();
    if (!unnamed) {
      out.Reset(
          ::openat(dst.dir, dst.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    err = errno;
  }
  if (!out) {
    std::string p = dst.Path();
    return Failf("failed to open destination path %s: %w", p, SysError("open", p, err));
  }
  RemoveOnFailure cleanup(unnamed ? -1 : dst.dir, dst.name);
  if (auto s = file::CopyFileContent(in.get(), out.get(), st); !s) {
    return Failf("failed to copy %s to %s: %w", src.Path(), dst.Path(), s.error());
  }
  if (auto s = SyncMetadata(ctx, st, {in.get(), nullptr}, src.Path(), {out.get(), -1, nullptr},
                            {out.get(), nullptr}, dst.Path(), created, true, false,
                            XattrFilter::kOverlay);
      !s) {
    return Fail(SyncError(dst, s.error()));
  }
  if (unnamed && ::linkat(out.get(), "", dst.dir, dst.name, AT_EMPTY_PATH) != 0) {
    int link_err = errno;
    // Without the capability to link by descriptor, through its /proc name.
    char proc[64];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", out.get());
    if (link_err != ENOENT || ::linkat(AT_FDCWD, proc, dst.dir, dst.name, AT_SYMLINK_FOLLOW) != 0) {
      // Reported as the exclusive open of a named copy would report it.
      std::string p = dst.Path();
      return Failf("failed to open destination path %s: %w", p, SysError("open", p, link_err));
    }
  }
  struct stat out_st;
  if (multi && ::fstat(out.get(), &out_st) == 0) {
    ctx.copied_multi = true;
    ctx.copied_key = {st.st_dev, st.st_ino};
    ctx.copied_ino = out_st.st_ino;
  }
  cleanup.Disarm();
  return {};
}

Status CopySymlink(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created) {
  std::string& target = ctx.link_target;
  if (ReadLinkAt(src.dir, src.name, target) < 0) {
    int err = errno;
    if (err == ENOENT) {
      logger().Warningf("Source path %s does not exist", Lazy(src));
      return {};
    }
    if (err == EINVAL) {
      logger().Warningf("Source path %s is not a symlink", Lazy(src));
      return {};
    }
    std::string p = src.Path();
    return Failf("failed to read symlink %s: %w", p, SysError("readlink", p, err));
  }
  int err = dst.missing_errno;
  if (dst.dir >= 0 && ::symlinkat(target.c_str(), dst.dir, dst.name) == 0) {
    err = 0;
  } else if (dst.dir >= 0) {
    err = errno;
  }
  if (err != 0) {
    return Failf("failed to copy symlink from %s to %s: %w", src.Path(), dst.Path(),
                 SysError("symlink", target + " " + dst.Path(), err));
  }
  RemoveOnFailure cleanup(dst.dir, dst.name);
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(InfoError(src, errno));
  }
  if (auto s = SyncNodeMetadata(ctx, st, src, dst, created); !s) {
    return Fail(SyncError(dst, s.error()));
  }
  cleanup.Disarm();
  return {};
}

Status CopyDeviceFile(OpContext& ctx, const Loc& src, const Loc& dst, FileType type,
                      const struct stat* src_st, const DstState& created) {
  struct stat st;
  if (src_st != nullptr) {
    st = *src_st;
  } else if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(InfoError(src, errno));
  }
  mode_t kind;
  const char* what;
  if (type == FileType::CharDevice && S_ISCHR(st.st_mode)) {
    kind = S_IFCHR;
    what = "failed to create char device file %s: %w";
  } else if (type == FileType::BlockDevice && S_ISBLK(st.st_mode)) {
    kind = S_IFBLK;
    what = "failed to create block device file %s: %w";
  } else {
    return Failf("unsupported device type: %s", type);
  }
  int err = dst.missing_errno;
  // Created private; owner, then the source's mode, come afterwards.
  if (dst.dir >= 0) err = ::mknodat(dst.dir, dst.name, kind | 0600, st.st_rdev) == 0 ? 0 : errno;
  if (err != 0) {
    std::string p = dst.Path();
    return Failf(what, p, SysError("mknod", p, err));
  }
  RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto s = SyncNodeMetadata(ctx, st, src, dst, created); !s) {
    return Fail(SyncError(dst, s.error()));
  }
  cleanup.Disarm();
  return {};
}

Status CopyNamedPipeFile(OpContext& ctx, const Loc& src, const Loc& dst, const struct stat* src_st,
                         const DstState& created) {
  struct stat st;
  if (src_st != nullptr) {
    st = *src_st;
  } else if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(InfoError(src, errno));
  }
  int err = dst.missing_errno;
  if (dst.dir >= 0) err = ::mknodat(dst.dir, dst.name, S_IFIFO | 0600, 0) == 0 ? 0 : errno;
  if (err != 0) {
    std::string p = dst.Path();
    return Failf("failed to create named pipe file %s: %w", p, SysError("mknod", p, err));
  }
  RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto s = SyncNodeMetadata(ctx, st, src, dst, created); !s) {
    return Fail(SyncError(dst, s.error()));
  }
  cleanup.Disarm();
  return {};
}

namespace {

// Binds a fresh datagram socket to `name` inside the directory `dir`, the
// working directory changed there for the bind and back to `home` after.
Status BindSocketIn(int dir, const char* name, std::string_view final_name,
                    std::string_view dir_path, int home, std::string_view home_path) {
  // The socket may be bound under a temporary name and renamed: the limit
  // is the one its own name meets.
  if (final_name.size() > file::kMaxSocketNameLen) {
    return Failf("failed to bind socket: %w",
                 Errorf("%w: socket file name %q exceeds %d bytes", file::ErrSocketPathTooLong(),
                        final_name, static_cast<int>(file::kMaxSocketNameLen)));
  }
  size_t len = std::strlen(name);
  sys::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Failf("failed to create socket: %w", SysError("socket", "", errno));
  if (::fchdir(dir) != 0) {
    return Failf("failed to bind socket: %w",
                 Errorf("failed to change directory to socket parent %s: %w", dir_path,
                        SysError("chdir", dir_path, errno)));
  }
  // The name alone, taken literally: sun_path holds a file name here, so a
  // leading "@" is an ordinary character and never an abstract address.
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, len);
  int r = ::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1));
  int bind_err = errno;
  int back = home >= 0 ? ::fchdir(home) : 0;
  int back_err = errno;
  if (r != 0) return Failf("failed to bind socket: %w", SysError("bind", name, bind_err));
  if (back != 0) {
    return Failf("failed to restore working directory %s after binding socket: %w", home_path,
                 SysError("chdir", home_path, back_err));
  }
  return {};
}

}  // namespace

Status CopySocketFile(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created) {
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string p = src.Path();
    return Failf("failed to get attributes for %s: %w", p, SysError("lstat", p, errno));
  }
  {
    // The source's attributes; a failed listing or read leaves them out.
    EntryPath src_x(ctx, src);
    ctx.entries.clear();
    ctx.values.clear();
    ctx.names.resize(std::max<size_t>(ctx.names.size(), 1024));
    ssize_t n = ::llistxattr(src_x.c_str(), ctx.names.data(), ctx.names.size());
    if (n < 0 && errno == ERANGE) {
      ssize_t need = ::llistxattr(src_x.c_str(), nullptr, 0);
      if (need > 0) {
        ctx.names.resize(static_cast<size_t>(need) + 1024);
        n = ::llistxattr(src_x.c_str(), ctx.names.data(), ctx.names.size());
      }
    }
    for (const char *p = ctx.names.data(), *end = p + std::max<ssize_t>(n, 0); p < end;
         p += std::strlen(p) + 1) {
      if (std::strncmp(p, kOverlayXattrPrefix.data(), kOverlayXattrPrefix.size()) == 0) continue;
      ssize_t size = ::lgetxattr(src_x.c_str(), p, nullptr, 0);
      if (size < 0) continue;
      size_t off = ctx.values.size();
      ctx.values.resize(off + static_cast<size_t>(size));
      size = ::lgetxattr(src_x.c_str(), p, ctx.values.data() + off, static_cast<size_t>(size));
      if (size < 0) {
        ctx.values.resize(off);
        continue;
      }
      ctx.entries.push_back({p, off, static_cast<size_t>(size)});
    }
  }
  logger().Debugf("Creating socket file %s", dst.rel);
  Status made =
      dst.dir < 0 ? Failf("failed to bind socket: %w", SysError("bind", dst.rel, dst.missing_errno))
                  : BindSocketIn(dst.dir, dst.name, pathutil::Base(dst.rel),
                                 pathutil::Dir(dst.Path()), ctx.home_dir, dst.root);
  if (!made) return Failf("failed to create socket for %s: %w", dst.rel, made.error());
  RemoveOnFailure cleanup(dst.dir, dst.name);
  auto apply_error = [&](const char* op, int err) {
    std::string p = dst.Path();
    return Failf("failed to apply attributes for %s: %w", p, SysError(op, p, err));
  };
  if (::fchmodat(dst.dir, dst.name, st.st_mode & 07777, 0) != 0) return apply_error("chmod", errno);
  if (::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return apply_error("chown", errno);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dst.dir, dst.name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return apply_error("utimes", errno);
  }
  EntryPath dst_x(ctx, dst);
  bool has_access_acl = false;
  for (const auto& e : ctx.entries) {
    if (::lsetxattr(dst_x.c_str(), e.name, ctx.values.data() + e.offset, e.size, 0) != 0) {
      return apply_error("lsetxattr", errno);
    }
    if (std::strcmp(e.name, kAclAccessXattr) == 0) has_access_acl = true;
  }
  // An ACL inherited from B's directory must not give the socket access that
  // the source does not grant.
  if (created.inherits_acls && !has_access_acl &&
      ::lremovexattr(dst_x.c_str(), kAclAccessXattr) != 0 && errno != ENODATA) {
    return apply_error("lremovexattr", errno);
  }
  cleanup.Disarm();
  return {};
}

Status CopyEntry(OpContext& ctx, const Loc& src, const Loc& dst, FileType type,
                 const struct stat* src_st, const DstState& created) {
  Status s;
  const char* what = nullptr;
  switch (type) {
    case FileType::Regular:
      logger().Debugf("Copy file %s to %s", Lazy(src), Lazy(dst));
      s = CopyFile(ctx, src, dst, created);
      what = "failed to copy file from %s to %s: %w";
      break;
    case FileType::CharDevice:
      s = CopyDeviceFile(ctx, src, dst, type, src_st, created);
      what = "failed to copy character device file from %s to %s: %w";
      break;
    case FileType::BlockDevice:
      s = CopyDeviceFile(ctx, src, dst, type, src_st, created);
      what = "failed to copy block device file from %s to %s: %w";
      break;
    case FileType::NamedPipe:
      s = CopyNamedPipeFile(ctx, src, dst, src_st, created);
      what = "failed to copy named pipe file from %s to %s: %w";
      break;
    case FileType::Symlink:
      logger().Debugf("Copy symlink %s to %s", Lazy(src), Lazy(dst));
      s = CopySymlink(ctx, src, dst, created);
      what = "failed to copy symlink from %s to %s: %w";
      break;
    case FileType::Socket:
      logger().Debugf("Copy socket file %s to %s", Lazy(src), Lazy(dst));
      s = CopySocketFile(ctx, src, dst, created);
      what = "failed to copy socket file from %s to %s: %w";
      break;
    default:
      logger().Debugf("Skip copying file %s (type: %s) to %s", Lazy(src), type, Lazy(dst));
      return {};
  }
  if (!s) return Failf(what, src.Path(), dst.Path(), s.error());
  return {};
}

Status CreateWhiteoutFile(const Loc& at) {
  int err = at.missing_errno;
  if (at.dir >= 0) err = ::mknodat(at.dir, at.name, S_IFCHR | 0644, 0) == 0 ? 0 : errno;
  if (err != 0) {
    std::string p = at.Path();
    return Failf("failed to create char device file %s: %w", p, SysError("mknod", p, err));
  }
  logger().Debugf("Created whiteout file %s", Lazy(at));
  return {};
}

Status CreateDirectory(const Loc& at) {
  int err = at.missing_errno;
  if (at.dir >= 0) err = ::mkdirat(at.dir, at.name, 0755) == 0 ? 0 : errno;
  if (err != 0 && err != EEXIST) {
    std::string p = at.Path();
    return Failf("failed to create directory %s: %w", p, SysError("mkdir", p, err));
  }
  logger().Debugf("Created directory %s", Lazy(at));
  return {};
}

Status LinkFile(const Loc& src, const Loc& dst) {
  int err = dst.missing_errno;
  if (dst.dir >= 0) err = ::linkat(src.dir, src.name, dst.dir, dst.name, 0) == 0 ? 0 : errno;
  if (err != 0) {
    return Failf("failed to link file from %s to %s: %w", src.Path(), dst.Path(),
                 SysError("link", TwoPaths(src, dst), err));
  }
  return {};
}

Status MoveFile(const Loc& src, const Loc& dst) {
  int err = dst.missing_errno;
  if (dst.dir >= 0) err = RenameRefusingDirectory(src, dst) == 0 ? 0 : errno;
  if (err != 0) {
    return Failf("failed to move file from %s to %s: %w", src.Path(), dst.Path(),
                 SysError("rename", TwoPaths(src, dst), err));
  }
  return {};
}

Status MoveDirectory(const Loc& src, const Loc& dst) {
  int err = dst.missing_errno;
  if (dst.dir >= 0) err = RenameRefusingDirectory(src, dst) == 0 ? 0 : errno;
  if (err != 0) {
    return Failf("failed to move directory from %s to %s: %w", src.Path(), dst.Path(),
                 SysError("rename", TwoPaths(src, dst), err));
  }
  return {};
}

}  // namespace orvane::overlay
