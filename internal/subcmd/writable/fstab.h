// Mounting the entries of a deployment's fstab under its root directory.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// The mount program run for each entry with "-t TYPE -o OPTIONS SOURCE
/// TARGET".
inline constexpr std::string_view kMountProgram = "/usr/bin/mount";

/// Mounts the entries of the fstab at `path` below its root prefix (`path`
/// without a final "/etc/fstab", else `path` itself), in file order. Swap
/// entries, sources already mounted as block devices and targets that are
/// already mount points are skipped silently; "UUID=" and "LABEL=" sources
/// are resolved with blkid; bind sources must exist below the prefix as a
/// directory or regular file (otherwise a warning and the entry is
/// skipped). With `ignoreErrors` every other failure is logged at warning
/// level and the entry skipped; without it the failure is returned. An
/// unreadable fstab is always returned (the parser's error).
Status MountFstab(const std::string& path, bool ignoreErrors);

}  // namespace orvane::subcmd::writable
