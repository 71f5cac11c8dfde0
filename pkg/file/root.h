// A root directory held as a descriptor: every path below it is resolved
// from that descriptor with openat2(RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS),
// so ".." stops at the root and a symbolic link, absolute or relative, is
// read as if the root were "/". Nothing reached through a Root lies outside
// it; the root's path is kept for messages only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"
#include "pkg/sys/fd.h"

namespace orvane::file {

/// An open root directory and its path for messages.
class Root {
 public:
  Root() = default;
  /// A root made of the directory open at `fd` (which it takes), shown as
  /// `path`.
  Root(sys::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  /// Opens the directory `path` (the root itself is trusted: a link there is
  /// followed). Error: "open <path>: ...".
  static Result<Root> Open(std::string_view path);

  int fd() const { return fd_.get(); }
  /// The root's path as given, cleaned.
  const std::string& path() const { return path_; }
  /// `rel` below the root, as messages show it (a lexical join).
  std::string Show(std::string_view rel) const;

  /// Opens `rel` inside the root with `flags` (O_CLOEXEC added); add
  /// O_NOFOLLOW to refuse a final symbolic link (ELOOP), or O_PATH|O_NOFOLLOW
  /// to open the link itself. `extra_resolve` adds RESOLVE_* flags. Error:
  /// "open <shown path>: ..." carrying the errno.
  Result<sys::UniqueFd> Open(std::string_view rel, int flags, mode_t mode = 0,
                             std::uint64_t extra_resolve = 0) const;

  /// Opens the directory `rel` inside the root for reading its names.
  Result<sys::UniqueFd> OpenDir(std::string_view rel) const;

  /// mkdir -p inside the root: each missing element of `rel` is created with
  /// `mode` in its parent as resolved inside the root; an element that is a
  /// link is followed inside the root. Returns the directory, open. Errors:
  /// "mkdir <shown path>: ...", "open <shown path>: ...".
  Result<sys::UniqueFd> MakeDirs(std::string_view rel, mode_t mode) const;

  /// Removes `rel` (its last element not followed) with everything below it
  /// that `guard` lets go; its parent is resolved inside the root. A missing
  /// entry is success. True when everything went.
  Result<bool> RemoveTree(std::string_view rel, const TreeGuard* guard = nullptr) const;

 private:
  sys::UniqueFd fd_;
  std::string path_;
};

/// The path through which the kernel reaches the object open as `fd`
/// ("/proc/self/fd/N"): what a mount call is given so that it mounts on, or
/// from, exactly the object that was opened and checked.
std::string ProcFdPath(int fd);

}  // namespace orvane::file
