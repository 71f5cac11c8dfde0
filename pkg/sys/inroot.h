// Paths taken from a deployment are resolved as if the deployment's root were
// "/": ".." stops at the root and an absolute symbolic link is read relative
// to it, so nothing a deployment holds can lead outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::sys {

/// Opens `path` below the directory `root_fd` with openat2 and
/// RESOLVE_IN_ROOT (plus RESOLVE_NO_MAGICLINKS and `extra_resolve`, e.g.
/// RESOLVE_NO_SYMLINKS). An absolute `path` is taken relative to the root.
/// Add O_NOFOLLOW to `flags` to refuse a final symbolic link (ELOOP), or
/// O_PATH|O_NOFOLLOW to open the link itself. Errors: "openat2 <path>: ...",
/// carrying the errno (ENOSYS on kernels without openat2).
Result<UniqueFd> OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode = 0,
                            std::uint64_t extra_resolve = 0);

/// Opens `path` beneath the directory `dir_fd` with openat2 and
/// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS: no
/// element may be a symbolic link or lead above `dir_fd`. Errors: "openat2
/// <path>: ...", carrying the errno (ELOOP for a link, EXDEV for "..").
Result<UniqueFd> OpenBeneath(int dir_fd, std::string_view path, int flags);

/// The path, as the running system names it, of the object open as `fd`
/// (read from /proc/self/fd). Errors: "readlink /proc/self/fd/<fd>: ...".
Result<std::string> FdPath(int fd);

/// Resolves `path` inside `root` (an absolute directory path; "/" is the
/// whole system) and returns the path of what it names on the running system,
/// which always lies within `root`. The object must exist, except that with
/// `allow_missing_last` a missing last element is resolved through its
/// parent. A final symbolic link is followed (inside the root) unless
/// `nofollow`. This is for the places that must hand a path to the kernel or
/// to another program (mount points, mount sources); between the resolution
/// and that use the tree must not change, which holds for a deployment at
/// boot. Errors carry the errno of the failing step.
Result<std::string> ResolveInRoot(std::string_view root, std::string_view path,
                                  bool nofollow = false, bool allow_missing_last = false);

/// Opens the directory `root` (no-follow on its last element is not applied:
/// the root itself is trusted, its content is not).
Result<UniqueFd> OpenRoot(std::string_view root);

}  // namespace orvane::sys
