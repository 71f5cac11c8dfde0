// One entry of a tree as the descriptor-based operations see it: a name in
// an open directory, and the path that names it in messages, built only when
// a message needs it.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "pkg/pathutil/pathutil.h"

namespace orvane::sys {

/// Open flags of every directory the tree operations open.
inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// A root and a path below it; formats (%s) as the two joined. Debug lines
/// skipped by the level test and calls that succeed never build it.
struct PathView {
  std::string_view root;
  std::string_view rel;

  std::string str() const { return pathutil::Join(root, rel); }
};
inline std::string ToString(const PathView& p) { return p.str(); }

/// An entry: `name` inside the open directory `dir`, and, where the caller
/// has it, the entry itself open at `fd` (calls then act on the descriptor).
/// `dir` is -1 when that directory does not exist as a real directory;
/// calls on the entry then fail with `missing_errno`. With `dir` AT_FDCWD,
/// `name` is a whole path, resolved as the path-based calls resolve it (only
/// its last element is never followed). `root` and `rel` only serve to print
/// the entry's path.
struct Entry {
  int dir = -1;
  int missing_errno = ENOENT;
  const char* name = nullptr;
  std::string_view root;
  std::string_view rel;
  int fd = -1;

  /// The entry given by a path alone (`path` must outlive the entry).
  static Entry AtPath(const std::string& path) {
    return {AT_FDCWD, ENOENT, path.c_str(), path, {}, -1};
  }
  /// An open descriptor alone; `path` names it in messages.
  static Entry Open(int fd, std::string_view path) { return {-1, ENOENT, nullptr, path, {}, fd}; }

  /// True when the entry can be reached (an open descriptor, or a directory).
  bool Reachable() const { return fd >= 0 || dir >= 0 || dir == AT_FDCWD; }
  std::string Path() const { return pathutil::Join(root, rel); }
  PathView View() const { return {root, rel}; }
  /// The same entry under another name in the same directory.
  Entry Renamed(const char* other) const {
    Entry e = *this;
    e.name = other;
    e.fd = -1;
    return e;
  }
};

}  // namespace orvane::sys
