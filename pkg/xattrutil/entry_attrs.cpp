/*
 * Reads, copies and removes the extended attributes of single entries, by descriptor where there
 * is one and by path otherwise. Access makes that choice once, and the helpers and the copy go
 * through it, so their error texts can name the call really made. SyncXattrsAt lists the source
 * into the Scratch buffers, reads the values and writes them to the destination, in an order set
 * by the policy. The buffers are reused from call to call, so names and values in them hold only
 * until the next use.
 */
#include "pkg/xattrutil/entry_attrs.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace orvane::xattrutil {
namespace {

// The comparison is bounded by the prefix length, so the prefix needs no terminator; a shorter
// name differs at its own terminating null.
bool HasPrefix(const char* name, std::string_view prefix) {
  return std::strncmp(name, prefix.data(), prefix.size()) == 0;
}

// With kOverlayKeepOpaque, "trusted.overlay.opaque" is kept and "trusted.overlay.metacopy" is
// still skipped; with kOverlay both are skipped.
bool Skip(const char* name, Filter filter) {
  if (!HasPrefix(name, kOverlayXattrPrefix)) return false;
  return !(filter == Filter::kOverlayKeepOpaque && std::strcmp(name, kOpaqueXattr) == 0);
}

// The errors name the call made: the descriptor call for an entry reached
// through its descriptor, the path call otherwise.
Error ListError(std::string_view path, int err, bool by_fd) {
  return Errorf("failed to list xattrs for %s: %w", path,
                Error::Sys(by_fd ? "flistxattr" : "llistxattr", path, err));
}

Error GetError(const char* name, std::string_view path, int err, bool by_fd) {
  return Errorf("failed to get xattr %s for %s: %w", name, path,
                Error::Sys(by_fd ? "fgetxattr" : "lgetxattr", path, err));
}

Error SetError(const char* name, std::string_view path, int err, bool by_fd) {
  return Errorf("failed to set xattr %s for %s: %w", name, path,
                Error::Sys(by_fd ? "fsetxattr" : "lsetxattr", path, err));
}

Error RemoveError(const char* name, std::string_view path, int err, bool by_fd) {
  return Errorf("failed to remove xattr %s for %s: %w", name, path,
                Error::Sys(by_fd ? "fremovexattr" : "lremovexattr", path, err));
}

Error MetacopyError(std::string_view path) {
  return Errorf("%s is a metadata-only copy (%s): its data lies in a lower layer", path,
                kMetacopyXattr);
}

// The refusal of RefuseMetacopy for one name of a listing read anyway.
Status RefuseListed(const Scratch& s, const char* name, std::string_view path) {
  if (s.refuse_metacopy && std::strcmp(name, kMetacopyXattr) == 0) {
    return Fail(MetacopyError(path));
  }
  return {};
}

// A null list falls back to the overlay prefix, whereas an empty list excludes nothing.
bool Excluded(const char* name, const std::vector<std::string>* excluded) {
  if (excluded == nullptr) return HasPrefix(name, kOverlayXattrPrefix);
  for (const auto& p : *excluded) {
    if (HasPrefix(name, p)) return true;
  }
  return false;
}

}  // namespace

// On a directory X_OK asks for search permission, which is what resolving a name below it takes.
bool Scratch::ProcFdUsable() { return ::access("/proc/self/fd", X_OK) == 0; }

// The order of the tests matters: AT_FDCWD is itself negative, so it must be recognised before a
// negative `dir` is taken as a missing directory. `path_` may point into the entry's name, which
// must then outlive this object, or into `buf_` or `fallback_`, which is why copying is deleted.
Access::Access(const Scratch& s, const sys::Entry& e) {
  if (e.fd >= 0) {
    fd_ = e.fd;
  } else if (e.dir == AT_FDCWD) {
    path_ = e.name;
  } else if (e.dir < 0) {
    missing_errno_ = e.missing_errno;
  } else if (s.proc_fd) {
    // A file name has at most 255 bytes on Linux; with 14 for "/proc/self/fd/", up to 10 digits, a
    // slash and the null that makes 281, within the 320 of `buf_`.
    std::snprintf(buf_, sizeof(buf_), "/proc/self/fd/%d/%s", e.dir, e.name);
    path_ = buf_;
  } else {
    // The entry's own name: it may differ from the last element of its path
    // (an entry made under a temporary name).
    fallback_ = pathutil::Join(pathutil::Dir(e.Path()), e.name);
    path_ = fallback_.c_str();
  }
}

ssize_t Access::List(char* buf, size_t size) const {
  if (fd_ >= 0) return ::flistxattr(fd_, buf, size);
  // Reports the missing directory as if the system call had failed, so callers need one error path
  // only.
  if (path_ == nullptr) return errno = missing_errno_, -1;
  return ::llistxattr(path_, buf, size);
}

ssize_t Access::Get(const char* name, char* buf, size_t size) const {
  if (fd_ >= 0) return ::fgetxattr(fd_, name, buf, size);
  if (path_ == nullptr) return errno = missing_errno_, -1;
  return ::lgetxattr(path_, name, buf, size);
}

int Access::Set(const char* name, const void* value, size_t size) const {
  // Flags of 0 create the attribute or replace its value.
  if (fd_ >= 0) return ::fsetxattr(fd_, name, value, size, 0);
  if (path_ == nullptr) return errno = missing_errno_, -1;
  return ::lsetxattr(path_, name, value, size, 0);
}

int Access::Remove(const char* name) const {
  if (fd_ >= 0) return ::fremovexattr(fd_, name);
  if (path_ == nullptr) return errno = missing_errno_, -1;
  return ::lremovexattr(path_, name);
}

// Starts with at least 1024 bytes and, when the list does not fit, asks for its length and retries
// with 1024 to spare: a 3000-byte list gets 4024. The loop is needed because the list can grow
// between the two calls. The buffer is not cut to the result, so bytes past the returned length
// are stale.
ssize_t ListInto(const Access& a, std::vector<char>& buf) {
  if (buf.size() < 1024) buf.resize(1024);
  for (;;) {
    ssize_t n = a.List(buf.data(), buf.size());
    if (n >= 0 || errno != ERANGE) return n;
    ssize_t need = a.List(nullptr, 0);
    if (need < 0) return -1;
    buf.resize(static_cast<size_t>(need) + 1024);
  }
}

Result<size_t> ListNames(const Access& a, std::vector<char>& buf, std::string_view path) {
  const ssize_t n = ListInto(a, buf);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == ENODATA) return 0;
  return Fail(ListError(path, errno, a.by_fd()));
}

// Appends after what `buf` holds and restores its old length on failure. With 10 bytes present and
// a 300-byte value, the first try with 256 fails, the second has room for 556, and the buffer ends
// at 310. Growing may move the storage, so callers must keep offsets and not pointers.
ssize_t GetInto(const Access& a, const char* name, std::vector<char>& buf) {
  size_t off = buf.size();
  size_t room = 256;
  for (;;) {
    buf.resize(off + room);
    ssize_t n = a.Get(name, buf.data() + off, room);
    if (n >= 0) {
      buf.resize(off + static_cast<size_t>(n));
      return n;
    }
    if (errno != ERANGE) {
      buf.resize(off);
      return -1;
    }
    ssize_t need = a.Get(name, nullptr, 0);
    if (need < 0) {
      buf.resize(off);
      return -1;
    }
    room = static_cast<size_t>(need) + 256;
  }
}

// The strict policy runs in phases: list, read every value into `s.values`, remove extra or
// inherited attributes, then write. The lenient one removes inherited ACLs first and writes each
// value as soon as it is read.
Result<SourceXattrs> SyncXattrsAt(Scratch& s, const sys::Entry& src, std::string_view src_path,
                                  const sys::Entry& dst, std::string_view dst_path,
                                  const SyncOptions& opts) {
  const bool strict = opts.policy == AttrPolicy::kStrict;
  SourceXattrs learnt;
  Access from(s, src);
  ssize_t n = opts.source_has_none ? 0 : ListInto(from, s.names);
  if (n < 0) {
    // Saved at once, since building the error may change errno.
    int err = errno;
    if (opts.ignore_not_exist && err == ENOENT) return learnt;
    if (err != ENODATA) {
      Error e = ListError(src_path, err, from.by_fd());
      if (strict) return Failf("failed to get xattrs for %s: %w", src_path, e);
      return Fail(e);
    }
    n = 0;
  }
  // From here on `s.names` must not be changed: this pointer, `listed` and the names in
  // `s.entries` all point into it. The destination's list goes to `names2` for that reason.
  const char* const names_end = s.names.data() + n;
  auto listed = [&](const char* name) {
    for (const char* p = s.names.data(); p < names_end; p += std::strlen(p) + 1) {
      if (std::strcmp(p, name) == 0) return true;
    }
    return false;
  };
  learnt.default_acl = listed(kAclDefaultXattr);
  Access to(s, dst);
  // The lenient copy writes as it reads: what the destination inherited goes
  // first. The strict one changes nothing before every value is read.
  auto drop_inherited = [&] {
    return DropInheritedAcls(s, dst, dst_path, opts.inherited, listed(kAclAccessXattr),
                             learnt.default_acl);
  };
  // With remove_extra this step is not needed, as ACLs the source lacks are then removed like
  // other extra attributes.
  if (!strict && !opts.remove_extra) {
    if (auto r = drop_inherited(); !r) return Fail(r.error());
  }
  s.entries.clear();
  s.values.clear();
  for (const char* p = s.names.data(); p < names_end; p += std::strlen(p) + 1) {
    // Asked here, on the listing the copy reads anyway.
    if (auto r = RefuseListed(s, p, src_path); !r) return Fail(r.error());
    // A given `excluded` list replaces the filter, so overlay names are copied unless one of its
    // prefixes matches.
    if (opts.excluded != nullptr ? Excluded(p, opts.excluded) : Skip(p, opts.filter)) continue;
    // The lenient copy needs one value at a time and reuses the space; the strict one lets values
    // pile up, `off` marking where each starts.
    if (!strict) s.values.clear();
    size_t off = s.values.size();
    ssize_t size = GetInto(from, p, s.values);
    if (size < 0) {
      int err = errno;
      if (opts.ignore_not_exist && err == ENOENT) return learnt;
      Error e = GetError(p, src_path, err, from.by_fd());
      if (strict) return Failf("failed to get xattrs for %s: %w", src_path, e);
      return Fail(e);
    }
    if (strict) {
      s.entries.push_back({p, off, static_cast<size_t>(size)});
      continue;
    }
    // Only security attributes (capabilities, labels) are essential to a
    // lenient copy; a destination refusing others is accepted.
    if (to.Set(p, s.values.data(), static_cast<size_t>(size)) != 0 && HasPrefix(p, "security.")) {
      int err = errno;
      return Fail(SetError(p, dst_path, err, to.by_fd()));
    }
  }
  // Extra attributes go before the new values are written, but after every strict read has
  // succeeded.
  if (opts.remove_extra) {
    if (!opts.dest_has_none) {
      ssize_t m = ListInto(to, s.names2);
      if (m < 0) {
        int err = errno;
        if (err != ENODATA) {
          return Failf("failed to get xattrs for %s: %w", dst_path,
                       ListError(dst_path, err, to.by_fd()));
        }
        m = 0;
      }
      for (const char *p = s.names2.data(), *end = p + m; p < end; p += std::strlen(p) + 1) {
        // The filter protects the destination as well: under kOverlay an opaque marker there
        // stays, under kOverlayKeepOpaque it is removed when the source has none.
        if (Skip(p, opts.filter) || listed(p)) continue;
        if (to.Remove(p) != 0) {
          int err = errno;
          // ENODATA means the attribute has already gone, which is the wanted result.
          if (err != ENODATA) return Fail(RemoveError(p, dst_path, err, to.by_fd()));
        }
      }
    }
  } else if (strict) {
    if (auto r = drop_inherited(); !r) return Fail(r.error());
  }
  // Empty for the lenient copy, which has written its values above.
  for (const auto& e : s.entries) {
    if (to.Set(e.name, s.values.data() + e.offset, e.size) != 0) {
      int err = errno;
      return Failf("failed to set xattrs for %s: %w", dst_path,
                   SetError(e.name, dst_path, err, to.by_fd()));
    }
  }
  return learnt;
}

// A new directory can inherit both ACLs and another entry only the access ACL, so the default ACL
// is touched for kAccessAndDefault alone. An ACL the source has is left for the copy to overwrite.
Status DropInheritedAcls(const Scratch& s, const sys::Entry& dst, std::string_view dst_path,
                         InheritedAcls inherited, bool src_access, bool src_default) {
  if (inherited == InheritedAcls::kNone) return {};
  if (!src_access) {
    if (auto r = RemoveAcl(s, dst, kAclAccessXattr, dst_path); !r) return r;
  }
  if (inherited == InheritedAcls::kAccessAndDefault && !src_default) {
    if (auto r = RemoveAcl(s, dst, kAclDefaultXattr, dst_path); !r) return r;
  }
  return {};
}

Status RemoveAcl(const Scratch& s, const sys::Entry& t, const char* name, std::string_view path) {
  Access a(s, t);
  // EOPNOTSUPP: a file system without attributes has no ACL to remove.
  if (a.Remove(name) != 0) {
    int err = errno;
    if (err != ENODATA && err != EOPNOTSUPP) return Fail(RemoveError(name, path, err, a.by_fd()));
  }
  return {};
}

// Only a single byte counts: "y" gives 1, while "yes" has length 3 and gives 0.
int OpaqueMarker(const Access& a) {
  char v[8];
  ssize_t n = a.Get(kOpaqueXattr, v, sizeof(v));
  if (n < 0) {
    // ERANGE: a value longer than the buffer, so not "y".
    return errno == ENODATA || errno == ERANGE ? 0 : -1;
  }
  return n == 1 && (v[0] == 'y' || v[0] == 'Y') ? 1 : 0;
}

Result<bool> ReadOpaque(const Scratch& s, const sys::Entry& t, const sys::PathView& path) {
  Access a(s, t);
  int opaque = OpaqueMarker(a);
  if (opaque < 0) {
    int err = errno;
    return Fail(GetError(kOpaqueXattr, path.str(), err, a.by_fd()));
  }
  return opaque == 1;
}

Result<bool> ReadOpaque(int fd, const sys::PathView& path) {
  // Default settings are enough, because Access does not look at `proc_fd` for an entry with a
  // descriptor.
  return ReadOpaque(Scratch{}, sys::Entry::Open(fd, {}), path);
}

Status WriteOpaque(int fd, std::string_view path) {
  if (::fsetxattr(fd, kOpaqueXattr, "y", 1, 0) != 0) {
    int err = errno;
    return Failf("failed to set opaque directory attribute for %s: %w", path,
                 Error::Sys("fsetxattr", path, err));
  }
  return {};
}

bool HasXattr(const Scratch& s, const sys::Entry& t, const char* name) {
  Access a(s, t);
  // Size 0 asks for the value's length without reading it; an attribute with an empty value gives
  // 0 and counts as present.
  return a.Get(name, nullptr, 0) >= 0;
}

Status RefuseMetacopy(const Scratch& s, const sys::Entry& t, const sys::PathView& path) {
  if (HasXattr(s, t, kMetacopyXattr)) return Fail(MetacopyError(path.str()));
  return {};
}

}  // namespace orvane::xattrutil
