// Mount tables and overlay mounting.
//
// Reads tables in the line format shared by /proc/mounts and fstab files,
// answers whether a path is a mount point or a device is mounted, mounts
// overlay file systems, detaches mounts lazily and remounts read-write.
// Nothing is cached: every query reads the table again. Nothing here logs.
//
// Note for code inside namespace orvane: this namespace hides the mount(2)
// function from unqualified lookup there; call the system call as ::mount.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::log {
class Logger;
}

namespace orvane::mount {

/// The package logger "orvane-ctl/mount". Nothing here writes to it.
log::Logger& PackageLogger();

/// One line of a mount table or fstab.
struct MountEntry {
  std::string FsName;   // source, octal escapes ("\040") undone (UnescapeOctal)
  std::string Dir;      // mount point, escapes undone
  std::string Type;     // file-system type, verbatim
  std::string Options;  // comma-separated options, verbatim

  bool operator==(const MountEntry&) const = default;
};

/// "{FsName Dir Type Options}".
std::string ToString(const MountEntry& e);

/// The overlay option string: "lowerdir=" with the lower directories joined
/// by ":" (topmost first), then "ro" when neither upper nor work directory is
/// given, else "upperdir=..." and "workdir=...", then "metacopy=off", then
/// the extra options, all joined by ",". A "," ":" or "\" inside a directory
/// is escaped with a backslash, as the overlay file system reads it, so no
/// path can end an option early or split a layer. Fails with "lowerDirs
/// cannot be empty" or "for read-write overlay, both upperDir and workDir
/// must be non-empty".
Result<std::string> OverlayOptions(const std::vector<std::string>& lower_dirs,
                                   std::string_view upper_dir, std::string_view work_dir,
                                   const std::vector<std::string>& options);

/// Mounts an overlay ("overlay" source and type, no mount flags) on `target`
/// with OverlayOptions(). Argument errors come before any mount; a failed
/// mount gives "failed to mount overlay filesystem: %w" around the errno.
Status MountOverlayWithOptions(const std::vector<std::string>& lower_dirs,
                               std::string_view upper_dir, std::string_view work_dir,
                               std::string_view target, const std::vector<std::string>& options);

/// MountOverlayWithOptions with no extra options.
Status MountOverlay(const std::vector<std::string>& lower_dirs, std::string_view upper_dir,
                    std::string_view work_dir, std::string_view target);

/// Detaches the mount on `target` at once (MNT_DETACH); it is released when
/// no longer busy. Failure: "lazy umount failed: %w" around the errno.
Status UmountLazy(std::string_view target);

/// Remounts the mount on `target` read-write, keeping its other flags
/// (nosuid, nodev, noexec, atime behaviour) as statvfs reports them. A
/// failure is the bare system error; the caller words the message.
Status RemountRw(std::string_view target);

/// The entries of /proc/mounts in table order. Failure: "failed to parse
/// fstab: %w" around the read error.
Result<std::vector<MountEntry>> GetCurrentMounts();

/// The entries of a file in mount-table format, in file order. Lines that
/// start with "#" and lines with fewer than four fields are skipped. A read
/// failure is "failed to read %s: %w".
Result<std::vector<MountEntry>> ParseFstab(std::string_view path);

/// The entries of text in mount-table format, the parser of both functions
/// above: lines split at "\n", a line starting with "#" or holding fewer than
/// four fields skipped, the fields split at runs of white space (utils::Fields).
std::vector<MountEntry> ParseMountTable(std::string_view text);

/// True when some current mount's Dir equals `path` byte for byte (no
/// cleaning, no links resolved). Failure: "failed to get mount info: %w".
Result<bool> IsMountPoint(std::string_view path);

/// True when the block device `device` (symbolic links resolved) is the
/// source of some current mount whose source, resolved, is the same block
/// device. Every failure reads as false.
bool IsDeviceMounted(std::string_view device);

}  // namespace orvane::mount
