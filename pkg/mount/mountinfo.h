// Records of the kernel's mount information table (/proc/<pid>/mountinfo),
// one per line: "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...]
// - TYPE SOURCE SUPER-OPTIONS", where the kernel writes a space, tab, line
// feed or backslash inside a path or the source as an octal escape ("\040").
// The one reader of the table and the one unescaper of mount-table fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::mount {

/// The mount information of the calling thread's mount namespace.
inline constexpr std::string_view kThreadMountInfo = "/proc/thread-self/mountinfo";
/// The mount information of the process's (main thread's) mount namespace.
inline constexpr std::string_view kSelfMountInfo = "/proc/self/mountinfo";

/// The fields of one record that the readers use.
struct MountInfoRecord {
  std::string id;            // the mount's identifier, verbatim
  std::string parent;        // the identifier of the mount it is mounted on, verbatim
  std::string device;        // "MAJOR:MINOR" of its file system, verbatim (shared by its clones)
  std::string Root;          // root of the mount within its file system, unescaped
  std::string MountPoint;    // unescaped
  std::string Type;          // verbatim
  std::string Source;        // unescaped
  std::string SuperOptions;  // verbatim (each option's value still escaped); empty when absent

  bool operator==(const MountInfoRecord&) const = default;
};

/// `s` with every octal escape of a byte (a backslash and three octal digits,
/// the first 0-3) replaced by that byte; any other backslash stays.
std::string UnescapeOctal(std::string_view s);

/// The record on one line of the table (without its line feed), the fields
/// split at single spaces; nullopt when no "-" from the seventh field on is
/// followed by a type (not empty) and a source.
std::optional<MountInfoRecord> ParseMountInfoLine(std::string_view line);

/// The records of the lines of `text` in order, lines without a record skipped.
std::vector<MountInfoRecord> ParseMountInfo(std::string_view text);

/// The records of the table file `path` (kThreadMountInfo or kSelfMountInfo).
/// A read failure is "failed to read %s: %w".
Result<std::vector<MountInfoRecord>> ReadMountInfo(std::string_view path);

/// The mount point of an overlay mounted now (in the calling thread's mount
/// table) that has the directory `dir` as its upper, work or one of its lower
/// layers, the layers compared by device and inode; empty when there is none.
/// Errors: "failed to check whether %s is in use: %w".
Result<std::string> MountedOverlayUsing(const std::string& dir);

}  // namespace orvane::mount
