/*
 * Offers the attribute operations by plain path, with names and values as strings and maps. The
 * calls act on the entry itself and do not follow a final symbolic link. Reading and the opaque
 * check go through Access and its helpers, and SyncXAttrs hands the whole copy to SyncXattrsAt,
 * while the setters and removers make the system calls directly.
 */
#include "pkg/xattrutil/xattrutil.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::xattrutil {

namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits the null-separated list: "user.a", null, "user.b", null gives two names. Both std::min
// calls cover a last name without its null. ENODATA is still an error here; GetFileXAttrs turns it
// into an empty map.
Result<std::vector<std::string>> ListNames(const std::string& path) {
  std::vector<char> buf;
  ssize_t n = ListInto(Access(Scratch{}, sys::Entry::AtPath(path)), buf);
  if (n < 0) {
    int err = errno;
    return Fail(Error::Sys("llistxattr", path, err));
  }
  std::vector<std::string> names;
  std::string_view all(buf.data(), static_cast<size_t>(n));
  while (!all.empty()) {
    size_t end = std::min(all.find('\0'), all.size());
    if (end > 0) names.emplace_back(all.substr(0, end));
    all.remove_prefix(std::min(end + 1, all.size()));
  }
  return names;
}

Result<std::string> GetValue(const std::string& path, const std::string& name) {
  std::vector<char> buf;
  ssize_t n = GetInto(Access(Scratch{}, sys::Entry::AtPath(path)), name.c_str(), buf);
  if (n < 0) {
    int err = errno;
    return Fail(Error::Sys("lgetxattr", path, err));
  }
  // Built from the length, so null bytes inside a binary value are kept.
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

bool SkipOverlayXAttrs(std::string_view name) { return HasPrefix(name, kOverlayPrefix); }

bool SkipOverlayXAttrsKeepOpaque(std::string_view name) {
  return HasPrefix(name, kOverlayPrefix) && name != kOpaqueXAttr;
}

Result<std::vector<std::string>> ListXAttrs(const std::string& path) { return ListNames(path); }

Result<std::string> GetXAttr(const std::string& path, const std::string& name) {
  return GetValue(path, name);
}

// All or nothing: one value that cannot be read fails the call, even when its attribute vanished
// after the listing. A null filter keeps every name.
Result<XAttrMap> GetFileXAttrs(const std::string& path, SkipFilter filter) {
  auto names = ListNames(path);
  if (!names) {
    if (names.error().OwnErrno() == ENODATA) return XAttrMap{};
    return Failf("failed to list xattrs for %s: %w", path, names.error());
  }
  XAttrMap attrs;
  for (const auto& name : *names) {
    // Filtered before reading, so a skipped attribute that cannot be read does no harm.
    if (filter != nullptr && filter(name)) continue;
    auto value = GetValue(path, name);
    if (!value) return Failf("failed to get xattr %s for %s: %w", name, path, value.error());
    attrs.emplace(name, std::move(*value));
  }
  return attrs;
}

// Stops at the first failure and leaves the attributes already written in place.
Status SetFileXAttrs(const std::string& path, const XAttrMap& attrs) {
  for (const auto& [name, value] : attrs) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      int err = errno;
      return Failf("failed to set xattr %s for %s: %w", name, path,
                   Error::Sys("lsetxattr", path, err));
    }
  }
  return {};
}

// Compares names only, not values, and applies no filter: whatever must survive on the destination
// has to be left out of `dst_attrs` or be present in `src_attrs`.
Status removeExtraXAttrs(const std::string& path, const XAttrMap& src_attrs,
                         const XAttrMap& dst_attrs) {
  for (const auto& entry : dst_attrs) {
    const std::string& name = entry.first;
    if (src_attrs.contains(name)) continue;
    if (::lremovexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) {
      return Failf("failed to remove xattr %s for %s: %w", name, path,
                   Error::Sys("lremovexattr", path, errno));
    }
  }
  return {};
}

Status SyncXAttrs(const std::string& src, const std::string& dst, bool ignoreNotExist,
                  bool removeExtra, bool keepOpaque) {
  Scratch scratch;
  // The policy is left at its default, kStrict, so a failed read leaves the destination unchanged.
  SyncOptions opts{.ignore_not_exist = ignoreNotExist,
                   .remove_extra = removeExtra,
                   .filter = keepOpaque ? Filter::kOverlayKeepOpaque : Filter::kOverlay};
  auto r = SyncXattrsAt(scratch, sys::Entry::AtPath(src), src, sys::Entry::AtPath(dst), dst, opts);
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> IsOpaqueDir(const std::string& path) {
  int opaque = OpaqueMarker(Access(Scratch{}, sys::Entry::AtPath(path)));
  if (opaque < 0) {
    int err = errno;
    return Failf("failed to get xattr %s for %s: %w", kOpaqueXattr, path,
                 Error::Sys("lgetxattr", path, err));
  }
  return opaque == 1;
}

Status SetOpaqueAttr(const std::string& path, bool set) {
  const std::string name(kOpaqueXAttr);
  if (set) {
    // OpaqueMarker accepts a value of one byte only, hence the length of 1 without a terminating
    // null.
    if (::lsetxattr(path.c_str(), name.c_str(), "y", 1, 0) != 0) {
      int err = errno;
      return Failf("failed to set opaque directory attribute for %s: %w", path,
                   Error::Sys("lsetxattr", path, err));
    }
    return {};
  }
  // Clearing is strict: where no marker is set, ENODATA is returned as an error, unlike in
  // removeExtraXAttrs.
  if (::lremovexattr(path.c_str(), name.c_str()) != 0) {
    int err = errno;
    return Failf("failed to remove opaque directory attribute for %s: %w", path,
                 Error::Sys("lremovexattr", path, err));
  }
  return {};
}

}  // namespace orvane::xattrutil
