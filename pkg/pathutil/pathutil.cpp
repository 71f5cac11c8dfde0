/*
 * Rewrites and compares paths as text. Clean is the core: Join, Dir, IsWithin, Rel and Abs all
 * pass their input through it, so they agree on one normal form, while Base and IsAbs look at the
 * raw text. Because ".." is removed without consulting the file system, a symbolic link before it
 * is not taken into account. Abs alone makes a system call, and only for a relative path.
 */
#include "pkg/pathutil/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane::pathutil {

// One pass that consumes whole elements, so each turn starts at a separator or at the start of an
// element. For "a/../../b", `out` goes from "a" to empty, then to "..", then to "../b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // `floor` is where ".." may no longer back up: after the root or after
  // leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/' || (path[i] == '.' && (i + 1 == n || path[i + 1] == '/'))) {
      ++i;  // a separator or a "." element
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      // Something above the floor can be dropped. For "/a/b" the floor is 1, so the cut falls on
      // the second slash and leaves "/a"; a further ".." stops at the floor and leaves "/".
      if (out.size() > floor) {
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Raising the floor protects this ".." from the next one, so "../.." stays as it is.
        floor = out.size();
      }
    } else {
      // No separator is due before the first element: a rooted `out` of size 1 already ends in its
      // slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < n && path[i] != '/') out += path[i++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps Join("", "b") relative; a separator after the empty one would
    // give "/b".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes has been reduced to one by now.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" and not an empty string, which Clean would turn into
  // ".".
  return Clean(path.substr(0, slash + 1));
}

bool IsWithin(std::string_view outer, std::string_view inner) {
  const std::string o = Clean(outer);
  const std::string i = Clean(inner);
  if (i == o) return true;
  // The root already ends in a slash, so the test below would look one character too far: in "/x"
  // it would find 'x'.
  if (o == "/") return i.starts_with('/');
  return i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/';
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view base_in, std::string_view target_in) {
  std::string base = Clean(base_in);
  std::string target = Clean(target_in);
  if (base == target) return std::string(".");
  if (base == ".") base.clear();
  const bool base_abs = IsAbs(base);
  if (base_abs != IsAbs(target)) {
    return Failf("Rel: can't make %s relative to %s", target_in, base_in);
  }
  // The views point into `p`, so the string must outlive them unchanged. That is why a target of
  // "." is cleared before it is split.
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view v(p);
    size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && v[i] == '/') ++i;
      size_t j = i;
      while (j < v.size() && v[j] != '/') ++j;
      if (j > i) parts.push_back(v.substr(i, j - i));
      i = j;
    }
    return parts;
  };
  auto bp = split(base);
  if (target == ".") target.clear();
  auto tp = split(target);
  size_t k = 0;
  while (k < bp.size() && k < tp.size() && bp[k] == tp[k]) ++k;
  // Going back up out of a ".." would need the name of the directory it left, so "../a" to "b"
  // fails.
  for (size_t j = k; j < bp.size(); ++j) {
    if (bp[j] == "..") return Failf("Rel: can't make %s relative to %s", target_in, base_in);
  }
  std::string out;
  // One ".." for each base element that is not shared: "/a/b" to "/a/c" shares "a" and gives
  // "../c".
  for (size_t j = k; j < bp.size(); ++j) out += out.empty() ? ".." : "/..";
  for (size_t j = k; j < tp.size(); ++j) {
    if (!out.empty()) out += '/';
    out.append(tp[j]);
  }
  return out.empty() ? std::string(".") : out;
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means the buffer is too small; it is doubled and the call repeated. Other errors end
    // the function.
    if (errno != ERANGE) return Fail(Error::Sys("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join(cwd, path);
}

}  // namespace orvane::pathutil
