#include "pkg/xattrutil/xattrutil.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

namespace orvane::xattrutil {

namespace {

// Starting buffer size; grown on ERANGE (a size query between two calls can
// be outdated when the attributes change meanwhile).
constexpr size_t kInitialBuffer = 256;

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// One file whose attributes are reached by path (no-follow calls) or, when
// fd >= 0, through an open descriptor. The path always names it in messages.
struct Target {
  const std::string& path;
  int fd = -1;

  ssize_t List(char* buf, size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, buf, size) : ::llistxattr(path.c_str(), buf, size);
  }
  ssize_t Get(const std::string& name, char* buf, size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name.c_str(), buf, size)
                   : ::lgetxattr(path.c_str(), name.c_str(), buf, size);
  }
  int Set(const std::string& name, const std::string& value) const {
    return fd >= 0 ? ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                   : ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
  }
  const char* ListOp() const { return fd >= 0 ? "flistxattr" : "llistxattr"; }
  const char* GetOp() const { return fd >= 0 ? "fgetxattr" : "lgetxattr"; }
  const char* SetOp() const { return fd >= 0 ? "fsetxattr" : "lsetxattr"; }
};

Result<std::vector<std::string>> ListNames(const Target& t) {
  std::string buf(kInitialBuffer, '\0');
  ssize_t n;
  for (;;) {
    n = t.List(buf.data(), buf.size());
    if (n >= 0) break;
    if (errno != ERANGE) return Fail(SysErr(t.ListOp(), t.path));
    ssize_t need = t.List(nullptr, 0);
    if (need < 0) return Fail(SysErr(t.ListOp(), t.path));
    buf.resize(std::max(buf.size() * 2, static_cast<size_t>(need) + 1));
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

Result<std::string> GetValue(const Target& t, const std::string& name) {
  std::string buf(kInitialBuffer, '\0');
  for (;;) {
    ssize_t n = t.Get(name, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno != ERANGE) return Fail(SysErr(t.GetOp(), t.path));
    ssize_t need = t.Get(name, nullptr, 0);
    if (need < 0) return Fail(SysErr(t.GetOp(), t.path));
    buf.resize(std::max(buf.size() * 2, static_cast<size_t>(need) + 1));
  }
}

Result<XAttrMap> GetMap(const Target& t, SkipFilter filter) {
  auto names = ListNames(t);
  if (!names) {
    if (names.error().OwnErrno() == ENODATA) return XAttrMap{};
    return Failf("failed to list xattrs for %s: %w", t.path, names.error());
  }
  XAttrMap attrs;
  for (const auto& name : *names) {
    if (filter != nullptr && filter(name)) continue;
    auto value = GetValue(t, name);
    if (!value) return Failf("failed to get xattr %s for %s: %w", name, t.path, value.error());
    attrs.emplace(name, std::move(*value));
  }
  return attrs;
}

Status SetMap(const Target& t, const XAttrMap& attrs) {
  for (const auto& [name, value] : attrs) {
    if (t.Set(name, value) != 0) {
      return Failf("failed to set xattr %s for %s: %w", name, t.path, SysErr(t.SetOp(), t.path));
    }
  }
  return {};
}

}  // namespace

bool SkipOverlayXAttrs(std::string_view name) { return HasPrefix(name, kOverlayPrefix); }

bool SkipOverlayXAttrsKeepOpaque(std::string_view name) {
  return HasPrefix(name, kOverlayPrefix) && name != kOpaqueXAttr;
}

Result<std::vector<std::string>> ListXAttrs(const std::string& path) {
  return ListNames(Target{path});
}

Result<std::string> GetXAttr(const std::string& path, const std::string& name) {
  return GetValue(Target{path}, name);
}

Result<std::vector<std::string>> ListXAttrsFd(int fd, const std::string& path) {
  return ListNames(Target{path, fd});
}

Result<std::string> GetXAttrFd(int fd, const std::string& path, const std::string& name) {
  return GetValue(Target{path, fd}, name);
}

Result<XAttrMap> GetFileXAttrs(const std::string& path, SkipFilter filter) {
  return GetMap(Target{path}, filter);
}

Result<XAttrMap> GetFileXAttrsFd(int fd, const std::string& path, SkipFilter filter) {
  return GetMap(Target{path, fd}, filter);
}

Status SetFileXAttrs(const std::string& path, const XAttrMap& attrs) {
  return SetMap(Target{path}, attrs);
}

Status SetFileXAttrsFd(int fd, const std::string& path, const XAttrMap& attrs) {
  return SetMap(Target{path, fd}, attrs);
}

Status removeExtraXAttrs(const std::string& path, const XAttrMap& src_attrs,
                         const XAttrMap& dst_attrs) {
  for (const auto& entry : dst_attrs) {
    const std::string& name = entry.first;
    if (src_attrs.contains(name)) continue;
    if (::lremovexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) {
      return Failf("failed to remove xattr %s for %s: %w", name, path,
                   SysErr("lremovexattr", path));
    }
  }
  return {};
}

Status SyncXAttrs(const std::string& src, const std::string& dst, bool ignoreNotExist,
                  bool removeExtra, bool keepOpaque) {
  SkipFilter filter = keepOpaque ? SkipOverlayXAttrsKeepOpaque : SkipOverlayXAttrs;
  auto src_attrs = GetFileXAttrs(src, filter);
  if (!src_attrs) {
    if (ignoreNotExist && src_attrs.error().HasErrno(ENOENT)) return {};
    return Failf("failed to get xattrs for %s: %w", src, src_attrs.error());
  }
  if (removeExtra) {
    auto dst_attrs = GetFileXAttrs(dst, filter);
    if (!dst_attrs) return Failf("failed to get xattrs for %s: %w", dst, dst_attrs.error());
    if (auto st = removeExtraXAttrs(dst, *src_attrs, *dst_attrs); !st) return st;
  }
  if (auto st = SetFileXAttrs(dst, *src_attrs); !st) {
    return Failf("failed to set xattrs for %s: %w", dst, st.error());
  }
  return {};
}

Status SyncXAttrsFd(int src_fd, const std::string& src, int dst_fd, const std::string& dst,
                    bool keepOpaque) {
  SkipFilter filter = keepOpaque ? SkipOverlayXAttrsKeepOpaque : SkipOverlayXAttrs;
  auto src_attrs = GetFileXAttrsFd(src_fd, src, filter);
  if (!src_attrs) return Failf("failed to get xattrs for %s: %w", src, src_attrs.error());
  if (auto st = SetFileXAttrsFd(dst_fd, dst, *src_attrs); !st) {
    return Failf("failed to set xattrs for %s: %w", dst, st.error());
  }
  return {};
}

Result<bool> IsOpaqueDir(const std::string& path) {
  const std::string name(kOpaqueXAttr);
  auto value = GetXAttr(path, name);
  if (!value) {
    if (value.error().OwnErrno() == ENODATA) return false;
    return Failf("failed to get xattr %s for %s: %w", name, path, value.error());
  }
  return *value == "y" || *value == "Y";
}

Status SetOpaqueAttr(const std::string& path, bool set) {
  const std::string name(kOpaqueXAttr);
  if (set) {
    if (::lsetxattr(path.c_str(), name.c_str(), "y", 1, 0) != 0) {
      return Failf("failed to set opaque directory attribute for %s: %w", path,
                   SysErr("lsetxattr", path));
    }
    return {};
  }
  if (::lremovexattr(path.c_str(), name.c_str()) != 0) {
    return Failf("failed to remove opaque directory attribute for %s: %w", path,
                 SysErr("lremovexattr", path));
  }
  return {};
}

}  // namespace orvane::xattrutil
