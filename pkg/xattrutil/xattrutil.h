// Extended-attribute maps, the overlay skip filters and the opaque marker.
//
// Every call acts on the path itself and never follows a symbolic link
// (llistxattr, lgetxattr, lsetxattr, lremovexattr). Names and values are read
// whole whatever their length. Nothing here logs. These are the path forms of
// the descriptor-based calls in entry_attrs.h.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::xattrutil {

/// Attribute name -> value (bytes), unordered.
using XAttrMap = std::unordered_map<std::string, std::string>;

/// A predicate answering whether an attribute name is to be left out.
using SkipFilter = bool (*)(std::string_view name);

/// Names with this prefix belong to the overlay file system.
inline constexpr std::string_view kOverlayPrefix = kOverlayXattrPrefix;
/// The opaque-directory marker; its value "y" marks a directory opaque.
inline constexpr std::string_view kOpaqueXAttr = kOpaqueXattr;

/// Skip filter leaving out every name that begins with "trusted.overlay.".
bool SkipOverlayXAttrs(std::string_view name);
/// Skip filter leaving out every "trusted.overlay." name except
/// "trusted.overlay.opaque" itself.
bool SkipOverlayXAttrsKeepOpaque(std::string_view name);

/// The attribute names of `path` in listing order (llistxattr). An empty list
/// when there are none. The error is the bare system error ("llistxattr
/// <path>: ...", carrying the errno, ENODATA included).
Result<std::vector<std::string>> ListXAttrs(const std::string& path);
/// The whole value of attribute `name` of `path` (lgetxattr). The error is the
/// bare system error carrying the errno (ENODATA when absent).
Result<std::string> GetXAttr(const std::string& path, const std::string& name);

/// The attributes of `path` not left out by `filter` (none: keep all).
/// A listing failing with ENODATA gives an empty map. Errors:
/// "failed to list xattrs for %s: %w", "failed to get xattr %s for %s: %w".
Result<XAttrMap> GetFileXAttrs(const std::string& path, SkipFilter filter = nullptr);

/// Writes every entry onto `path` (flags 0: create or replace). The first
/// failure returns "failed to set xattr %s for %s: %w"; entries written before
/// it stay.
Status SetFileXAttrs(const std::string& path, const XAttrMap& attrs);

/// Removes from `path` each attribute of `dst_attrs` that `src_attrs` lacks.
/// ENODATA (already gone) is ignored; any other failure returns
/// "failed to remove xattr %s for %s: %w".
Status removeExtraXAttrs(const std::string& path, const XAttrMap& src_attrs,
                         const XAttrMap& dst_attrs);

/// Copies the attributes of `src` onto `dst` through the overlay filter (the
/// one keeping the opaque marker with `keepOpaque`). With `ignoreNotExist` a
/// source that does not exist is success with nothing changed. With
/// `removeExtra` destination attributes (through the same filter) that the
/// source lacks are removed. Errors: "failed to get xattrs for %s: %w" (source
/// or destination), the error of removeExtraXAttrs unchanged,
/// "failed to set xattrs for %s: %w".
Status SyncXAttrs(const std::string& src, const std::string& dst, bool ignoreNotExist,
                  bool removeExtra, bool keepOpaque);

/// True when `path` carries "trusted.overlay.opaque" with the value "y" or
/// "Y". No attribute: false, no error. Any other failure:
/// "failed to get xattr %s for %s: %w" (the attribute name, path).
Result<bool> IsOpaqueDir(const std::string& path);

/// `set`: writes the opaque marker "y" ("failed to set opaque directory
/// attribute for %s: %w"); otherwise removes it, every failure (ENODATA
/// included) returning "failed to remove opaque directory attribute for %s: %w".
Status SetOpaqueAttr(const std::string& path, bool set);

}  // namespace orvane::xattrutil
