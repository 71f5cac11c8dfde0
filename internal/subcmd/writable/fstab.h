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
#include "pkg/file/root.h"
#include "pkg/mount/mount.h"
#include "pkg/sys/fd.h"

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
/// prefix. With `ignore_errors` every other failure is logged at warning
/// level and the entry skipped; without it the failure is returned. An
/// unreadable fstab is always returned (the parser's error).
///
/// Every path is opened from the prefix's descriptor and what is mounted on
/// and from is the object opened: mount points are opened inside the prefix
/// (a missing last element is created there as a directory, or as an empty
/// file for a file source; a link whose target is missing inside the prefix
/// is refused), and the mount program is given the names the kernel reports
/// for the opened objects, which hold no link. A source with the "loop"
/// option is a file inside the prefix too. Entries with "noauto" or
/// "x-systemd.automount" are not mounted (the second is systemd's to mount
/// on first use).
Status MountFstab(const std::string& path, bool ignore_errors);

/// MountFstab for the fstab at etc/fstab inside `root`.
Status MountFstab(const file::Root& root, bool ignore_errors);

/// The entries of `root`/etc/fstab, the file resolved inside `root`.
/// Errors: "failed to read %s: %w", or the parser's.
Result<std::vector<mount::MountEntry>> ParseFstabInRoot(const file::Root& root);

/// True when the comma-separated `options` hold `option` as one of them.
bool HasOption(std::string_view options, std::string_view option);

/// True for an entry the boot does not mount: "noauto", or
/// "x-systemd.automount" (logged at debug level).
bool LeftForLater(const mount::MountEntry& e);

/// The mount point `dir` of an entry, opened (O_PATH) inside `root`, links
/// followed inside it. A missing last element is created in its parent as a
/// directory (0755), or as an empty regular file (0644) when `file` is set.
/// Errors: "open <path>: ..." (ENOENT also for a link whose target is
/// missing inside the root, which is never created), "mkdir <path>: ...".
Result<sys::UniqueFd> OpenMountPoint(const file::Root& root, const std::string& dir, bool file);

/// True when `e` must not be used because its source or mount point starts
/// with "-"; logs the warning "Cannot mount %q on %q: a source or mount
/// point must not start with \"-\"" then.
bool RejectDashEntry(const mount::MountEntry& e);

/// What the source of a bind entry is, resolved inside a root.
struct BindSource {
  enum Kind { kUsable, kMissing, kWrongKind };
  Kind kind = kUsable;
  /// The lexical join of the root and the entry's source, for messages.
  std::string shown;
  /// The source, opened (O_PATH) inside the root; unset for kMissing.
  sys::UniqueFd fd;
  /// The kernel's name of the opened source; empty for kMissing.
  std::string path;
};

/// Resolves the bind source `fs_name` inside `root` without following a
/// final symbolic link: kUsable for a directory or regular file, kMissing
/// when it does not exist, kWrongKind for any other kind of entry (a
/// symbolic link, device, pipe or socket). Other failures are returned.
Result<BindSource> ResolveBindSource(const file::Root& root, const std::string& fs_name);

}  // namespace orvane::subcmd::writable
