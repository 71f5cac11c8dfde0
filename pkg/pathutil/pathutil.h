// Lexical path functions. Paths are byte strings; nothing here touches the
// file system except Abs, which reads the working directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::pathutil {

/// Shortest equivalent path: repeated "/" folded, "." elements dropped, ".."
/// removing the element before it ("/.." stays "/", leading ".." of a
/// relative path stay), no trailing "/"; the empty path becomes ".".
std::string Clean(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; all empty
/// gives "".
std::string Join(std::initializer_list<std::string_view> elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

/// Last element, trailing slashes ignored: "" gives ".", "///" gives "/".
std::string Base(std::string_view path);

/// Everything but the last element, cleaned: "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view path);

bool IsAbs(std::string_view path);

/// True when `inner` is `outer` or lies below it, lexically: both cleaned,
/// then equal or `outer` followed by "/" is a prefix of `inner` ("/a" holds
/// "/a/b" but not "/ab"; "/" holds every absolute path). Nothing is
/// resolved, and a relative path never lies within an absolute one nor the
/// other way round; "." holds only itself.
bool IsWithin(std::string_view outer, std::string_view inner);

/// Path of `target` relative to `base`, lexically; fails when one is absolute
/// and the other is not, or when `base` climbs above what can be known
/// ("can't make %s relative to %s").
Result<std::string> Rel(std::string_view base, std::string_view target);

/// `path` made absolute against the current working directory and cleaned.
Result<std::string> Abs(std::string_view path);

}  // namespace orvane::pathutil
