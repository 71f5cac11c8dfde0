/*
 * Reads, writes and copies owner, mode and extended attributes between layer entries. Each
 * attribute call goes through a descriptor when the target has one, else through its path.
 * SyncMetadata is the full copy: owner, then mode, then the attributes through SyncXattrs, which
 * can also strip what the source lacks; CopyXattrsLenient only adds attributes and tolerates some
 * failed writes. Both attribute copies use the scratch buffers in OpContext, so one context must
 * not serve two copies at once. SyncXattrs also leaves in the context whether the source had a
 * default ACL.
 */
#include "internal/overlay/fsops.h"

#include <dirent.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/overlay/names.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {
namespace {

// A descriptor wins over the path, here and in the three wrappers below; the path forms act on a
// symbolic link itself, not on its target.
ssize_t ListCall(XTarget t, char* buf, size_t size) {
  return t.fd >= 0 ? ::flistxattr(t.fd, buf, size) : ::llistxattr(t.path, buf, size);
}

ssize_t GetCall(XTarget t, const char* name, char* buf, size_t size) {
  return t.fd >= 0 ? ::fgetxattr(t.fd, name, buf, size) : ::lgetxattr(t.path, name, buf, size);
}

int SetCall(XTarget t, const char* name, const char* value, size_t size) {
  return t.fd >= 0 ? ::fsetxattr(t.fd, name, value, size, 0)
                   : ::lsetxattr(t.path, name, value, size, 0);
}

int RemoveCall(XTarget t, const char* name) {
  return t.fd >= 0 ? ::fremovexattr(t.fd, name) : ::lremovexattr(t.path, name);
}

// Lists the attribute names of `t` into `buf`; the list's length, or -1 with
// errno set.
ssize_t ListInto(XTarget t, std::vector<char>& buf) {
  if (buf.size() < 1024) buf.resize(1024);
  for (;;) {
    ssize_t n = ListCall(t, buf.data(), buf.size());
    if (n >= 0 || errno != ERANGE) return n;
    ssize_t need = ListCall(t, nullptr, 0);
    if (need < 0) return -1;
    // The list may grow between the size query and the next try, hence the spare 1024 bytes; if it
    // outgrows those too, the loop asks again.
    buf.resize(static_cast<size_t>(need) + 1024);
  }
}

// Appends the value of attribute `name` of `t` to `buf`; its size, or -1
// with errno set.
ssize_t GetInto(XTarget t, const char* name, std::vector<char>& buf) {
  // Earlier values in the buffer stay in front, and a failure cuts it back to this length. With 10
  // bytes held and a 300-byte value, the first try with 256 gives ERANGE, room becomes 556, the
  // buffer 566, and success trims it to 310. Growing may move the storage, so callers keep
  // offsets, not pointers.
  size_t off = buf.size();
  size_t room = 256;
  for (;;) {
    buf.resize(off + room);
    ssize_t n = GetCall(t, name, buf.data() + off, room);
    if (n >= 0) {
      buf.resize(off + static_cast<size_t>(n));
      return n;
    }
    if (errno != ERANGE) {
      buf.resize(off);
      return -1;
    }
    ssize_t need = GetCall(t, name, nullptr, 0);
    if (need < 0) {
      buf.resize(off);
      return -1;
    }
    room = static_cast<size_t>(need) + 256;
  }
}

bool HasPrefix(const char* name, std::string_view prefix) {
  return std::strncmp(name, prefix.data(), prefix.size()) == 0;
}

// True for names under the overlay prefix, which the copy neither reads, sets nor removes;
// kOverlayKeepOpaque exempts the opaque marker alone.
bool Skip(const char* name, XattrFilter filter) {
  if (!HasPrefix(name, kOverlayXattrPrefix)) return false;
  return !(filter == XattrFilter::kOverlayKeepOpaque && std::strcmp(name, kOpaqueXattr) == 0);
}

// The message says llistxattr even when the descriptor form ran; the other error builders likewise
// name the path form.
Error ListError(std::string_view path, int err) {
  return Errorf("failed to list xattrs for %s: %w", path, SysError("llistxattr", path, err));
}

Error GetError(const char* name, std::string_view path, int err) {
  return Errorf("failed to get xattr %s for %s: %w", name, path, SysError("lgetxattr", path, err));
}

Error SetError(const char* name, std::string_view path, int err) {
  return Errorf("failed to set xattr %s for %s: %w", name, path, SysError("lsetxattr", path, err));
}

}  // namespace

// Probes /proc and reads the effective ids once, so a later change of the process's ids does not
// show in the context.
OpContext OpContext::ForProcess(int home_dir) {
  OpContext ctx;
  ctx.home_dir = home_dir;
  ctx.proc_fd = ::access("/proc/self/fd", X_OK) == 0;
  ctx.euid = ::geteuid();
  ctx.egid = ::getegid();
  return ctx;
}

// The /proc form reaches the entry through the open directory, even if that directory has been
// renamed, and needs loc.dir to stay open while the path is used.
EntryPath::EntryPath(const OpContext& ctx, const Loc& loc) {
  if (ctx.proc_fd && loc.dir >= 0) {
    std::snprintf(buf_, sizeof(buf_), "/proc/self/fd/%d/%s", loc.dir, loc.name);
    return;
  }
  // The entry's own name: it may differ from the last element of its path
  // (an entry made under a temporary name).
  fallback_ = pathutil::Join(pathutil::Dir(loc.Path()), loc.name);
  // Points into this object's own string, so the path is good only while the object lives and
  // stays in place.
  path_ = fallback_.c_str();
}

Result<bool> ReadOpaque(XTarget t, const LazyPath& path) {
  char v[8];
  ssize_t n = GetCall(t, kOpaqueXattr, v, sizeof(v));
  if (n < 0) {
    int err = errno;
    // ERANGE: a value longer than the buffer, so not "y".
    if (err == ENODATA || err == ERANGE) return false;
    return Fail(GetError(kOpaqueXattr, path.str(), err));
  }
  // The value must be exactly one byte: "yes" gives n = 3 and does not count as opaque.
  return n == 1 && (v[0] == 'y' || v[0] == 'Y');
}

Status WriteOpaque(int fd, std::string_view path) {
  if (::fsetxattr(fd, kOpaqueXattr, "y", 1, 0) != 0) {
    return Failf("failed to set opaque directory attribute for %s: %w", path,
                 SysError("lsetxattr", path, errno));
  }
  return {};
}

// Everything is read from the source before the first change to the destination, so a failed read
// leaves the destination as it was. Removals come next and writes last; a failure among those
// leaves it partly changed. With remove_extra, `inherited` is not consulted, since an ACL the
// source lacks goes as an extra one.
Status SyncXattrs(OpContext& ctx, XTarget src, std::string_view src_path, XTarget dst,
                  std::string_view dst_path, bool ignore_not_exist, bool remove_extra,
                  InheritedAcls inherited, XattrFilter filter) {
  // The context is reused, so an early return would otherwise leave the previous entry's answer.
  ctx.src_default_acl = false;
  ssize_t n = ListInto(src, ctx.names);
  if (n < 0) {
    int err = errno;
    if (ignore_not_exist && err == ENOENT) return {};
    if (err != ENODATA)
      return Failf("failed to get xattrs for %s: %w", src_path, ListError(src_path, err));
    // No attributes counts as an empty list; the removals below must still run.
    n = 0;
  }
  ctx.entries.clear();
  ctx.values.clear();
  // Names lie end to end, each closed by a NUL: "user.a" and "user.b" fill 14 bytes, and p goes 0,
  // 7, 14, the end.
  for (const char *p = ctx.names.data(), *end = p + n; p < end; p += std::strlen(p) + 1) {
    // Asked here, on the listing the copy reads anyway.
    if (ctx.refuse_metacopy && std::strcmp(p, kMetacopyXattr) == 0) {
      return Fail(MetacopyError(src_path));
    }
    if (Skip(p, filter)) continue;
    size_t off = ctx.values.size();
    ssize_t size = GetInto(src, p, ctx.values);
    if (size < 0) {
      int err = errno;
      if (ignore_not_exist && err == ENOENT) return {};
      return Failf("failed to get xattrs for %s: %w", src_path, GetError(p, src_path, err));
    }
    // The name points into ctx.names, which must stay untouched until the last write; that is why
    // the destination's list goes to names2. Values are kept by offset: sizes 5 and 12 get offsets
    // 0 and 5.
    ctx.entries.push_back({p, off, static_cast<size_t>(size)});
    if (std::strcmp(p, kAclDefaultXattr) == 0) ctx.src_default_acl = true;
  }
  auto in_source = [&](const char* name) {
    for (const auto& e : ctx.entries) {
      if (std::strcmp(e.name, name) == 0) return true;
    }
    return false;
  };
  if (remove_extra) {
    ssize_t m = ListInto(dst, ctx.names2);
    if (m < 0) {
      int err = errno;
      if (err != ENODATA) {
        return Failf("failed to get xattrs for %s: %w", dst_path, ListError(dst_path, err));
      }
      m = 0;
    }
    for (const char *p = ctx.names2.data(), *end = p + m; p < end; p += std::strlen(p) + 1) {
      // Under kOverlayKeepOpaque, an opaque marker that the source lacks is removed here.
      if (Skip(p, filter) || in_source(p)) continue;
      if (RemoveCall(dst, p) != 0 && errno != ENODATA) {
        return Failf("failed to remove xattr %s for %s: %w", p, dst_path,
                     SysError("lremovexattr", dst_path, errno));
      }
    }
  } else if (inherited != InheritedAcls::kNone) {
    // An ACL inherited from B's directory must not give the new entry access
    // that the source does not grant.
    if (!in_source(kAclAccessXattr)) {
      if (auto s = RemoveAcl(dst, kAclAccessXattr, dst_path); !s) return s;
    }
    if (inherited == InheritedAcls::kAccessAndDefault && !ctx.src_default_acl) {
      if (auto s = RemoveAcl(dst, kAclDefaultXattr, dst_path); !s) return s;
    }
  }
  for (const auto& e : ctx.entries) {
    if (SetCall(dst, e.name, ctx.values.data() + e.offset, e.size) != 0) {
      return Failf("failed to set xattrs for %s: %w", dst_path, SetError(e.name, dst_path, errno));
    }
  }
  return {};
}

Status RemoveAcl(XTarget t, const char* name, std::string_view path) {
  if (RemoveCall(t, name) != 0 && errno != ENODATA) {
    return Failf("failed to remove xattr %s for %s: %w", name, path,
                 SysError("lremovexattr", path, errno));
  }
  return {};
}

// Failed reads end the copy, but a failed write counts only for "security." names. Attributes are
// written one by one, so an error leaves the earlier ones set, and extra ones on the destination
// stay.
Status CopyXattrsLenient(OpContext& ctx, XTarget src, std::string_view src_path, XTarget dst,
                         std::string_view dst_path) {
  ssize_t n = ListInto(src, ctx.names);
  if (n < 0) {
    if (errno == ENODATA) return {};
    return Fail(ListError(src_path, errno));
  }
  for (const char *p = ctx.names.data(), *end = p + n; p < end; p += std::strlen(p) + 1) {
    if (ctx.refuse_metacopy && std::strcmp(p, kMetacopyXattr) == 0) {
      return Fail(MetacopyError(src_path));
    }
    if (HasPrefix(p, kOverlayXattrPrefix)) continue;
    ctx.values.clear();
    ssize_t size = GetInto(src, p, ctx.values);
    if (size < 0) return Fail(GetError(p, src_path, errno));
    if (SetCall(dst, p, ctx.values.data(), static_cast<size_t>(size)) != 0 &&
        HasPrefix(p, "security.")) {
      return Fail(SetError(p, dst_path, errno));
    }
  }
  return {};
}

// `current` is what is already known of the destination and saves needless calls; unknown parts
// are always set. The order matters: a change of owner can drop mode bits and file capabilities,
// and chmod rewrites the mask of an access ACL, so attributes come last.
Status SyncMetadata(OpContext& ctx, const struct stat& st, XTarget src, std::string_view src_path,
                    MetaTarget dst, XTarget dst_x, std::string_view dst_path,
                    const DstState& current, bool ignore_not_exist, bool remove_extra,
                    XattrFilter filter) {
  bool chowned = false;
  if (!current.owner_known || current.uid != st.st_uid || current.gid != st.st_gid) {
    int r = dst.fd >= 0 ? ::fchown(dst.fd, st.st_uid, st.st_gid)
                        : ::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      return Failf("failed to sync owner for %s: %w", dst_path,
                   SysError("lchown", dst_path, errno));
    }
    chowned = true;
  }
  // Links have no mode of their own to set, and fchmodat with flag 0 would follow one to its
  // target.
  if (!S_ISLNK(st.st_mode)) {
    mode_t want = st.st_mode & 07777;
    // Changing the owner of a non-directory drops its set-user-ID and
    // set-group-ID bits, so the mode known from before is stale then.
    bool known = current.mode_known && !(chowned && !current.is_dir);
    // A file known as 04755 is 0755 after the chown; comparing the old value with a wanted 04755
    // would skip the chmod and lose the bit.
    if (!known || (current.mode & 07777) != want) {
      int r = dst.fd >= 0 ? ::fchmod(dst.fd, want) : ::fchmodat(dst.dir, dst.name, want, 0);
      if (r != 0) {
        return Failf("failed to sync mode for %s: %w", dst_path,
                     SysError("chmod", dst_path, errno));
      }
    }
  }
  // A symbolic link never carries an ACL.
  InheritedAcls inherited = !current.inherits_acls || S_ISLNK(st.st_mode) ? InheritedAcls::kNone
                            : current.is_dir ? InheritedAcls::kAccessAndDefault
                                             : InheritedAcls::kAccess;
  if (auto s = SyncXattrs(ctx, src, src_path, dst_x, dst_path, ignore_not_exist, remove_extra,
                          inherited, filter);
      !s) {
    return Failf("failed to sync xattrs for %s: %w", dst_path, s.error());
  }
  return {};
}

// Only the type bits count: 0100644 masked with S_IFMT is 0100000, so DT_REG.
unsigned char DtypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return DT_REG;
    case S_IFDIR:
      return DT_DIR;
    case S_IFLNK:
      return DT_LNK;
    case S_IFCHR:
      return DT_CHR;
    case S_IFBLK:
      return DT_BLK;
    case S_IFIFO:
      return DT_FIFO;
    case S_IFSOCK:
      return DT_SOCK;
    default:
      return DT_UNKNOWN;
  }
}

// Returned by both attribute copies when refuse_metacopy is set, since the entry's own data would
// be incomplete.
Error MetacopyError(std::string_view path) {
  return Errorf("%s is a metadata-only copy (%s): its data lies in a lower layer", path,
                kMetacopyXattr);
}

}  // namespace orvane::overlay
