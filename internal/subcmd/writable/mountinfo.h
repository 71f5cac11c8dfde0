// Records of the kernel's mount information table (/proc/<pid>/mountinfo),
// one per line: "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...]
// - TYPE SOURCE SUPER-OPTIONS", where the kernel writes a space, tab, line
// feed or backslash inside a path or the source as an octal escape ("\040").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::subcmd::writable {

/// The fields of one record that the boot work reads.
struct MountInfoRecord {
  std::string Root;        // root of the mount within its file system, unescaped
  std::string MountPoint;  // unescaped
  std::string Type;        // verbatim
  std::string Source;      // unescaped

  bool operator==(const MountInfoRecord&) const = default;
};

/// `s` with every octal escape of a byte (a backslash and three octal digits,
/// the first 0-3) replaced by that byte; any other backslash stays.
std::string UnescapeOctal(std::string_view s);

/// The record on one line of the table (without its line feed), the fields
/// split at single spaces; nullopt when no "-" from the seventh field on is
/// followed by a type and a source.
std::optional<MountInfoRecord> parseMountInfoLine(std::string_view line);

}  // namespace orvane::subcmd::writable
