// Mounting the entries of a deployment's fstab under its root directory.
//
// A deployment is untrusted input: every path an entry names is resolved
// inside the root directory (".." stops at the root, an absolute symbolic
// link is read relative to it), so nothing is mounted on or from a place
// outside it, and an entry whose source or mount point starts with "-" is
// unusable, since the mount program would read it as an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/mount/mount.h"

namespace orvane::subcmd::writable {

/// The mount program run for each entry with "-t TYPE -o OPTIONS SOURCE
/// TARGET".
inline constexpr std::string_view kMountProgram = "/usr/bin/mount";

/// Mounts the entries of the fstab at `path` below its root prefix (`path`
/// without a final "/etc/fstab", else `path` itself), in file order. With
/// such a prefix the file itself is resolved inside it. Swap
/// entries, sources already mounted as block devices and targets that are
/// already mount points are skipped silently; "UUID=" and "LABEL=" sources
/// are resolved with blkid; bind sources must exist inside the prefix as a
/// directory or regular file (otherwise a warning and the entry is
/// skipped); an entry whose source or mount point starts with "-" is
/// skipped with a warning. Targets and bind sources are resolved inside the
/// prefix. With `ignoreErrors` every other failure is logged at warning
/// level and the entry skipped; without it the failure is returned. An
/// unreadable fstab is always returned (the parser's error).
Status MountFstab(const std::string& path, bool ignoreErrors);

/// The entries of `root`/etc/fstab, the file resolved inside `root`.
/// Errors: "failed to read %s: %w", or the parser's.
Result<std::vector<mount::MountEntry>> parseFstabInRoot(const std::string& root);

/// True when `e` must not be used because its source or mount point starts
/// with "-"; logs the warning "Cannot mount %q on %q: a source or mount
/// point must not start with \"-\"" then.
bool rejectDashEntry(const mount::MountEntry& e);

/// What the source of a bind entry is, resolved inside a root.
struct BindSource {
  enum Kind { kUsable, kMissing, kWrongKind };
  Kind kind = kUsable;
  /// The lexical join of the root and the entry's source, for messages.
  std::string shown;
  /// The resolved source inside the root (for kMissing the resolution of
  /// its parent joined with the last name, or empty when even that fails).
  std::string path;
};

/// Resolves the bind source `fsName` inside `root` without following a
/// final symbolic link: kUsable for a directory or regular file, kMissing
/// when it does not exist, kWrongKind for any other kind of entry (a
/// symbolic link, device, pipe or socket). Other failures are returned.
Result<BindSource> resolveBindSource(const std::string& root, const std::string& fsName);

}  // namespace orvane::subcmd::writable
