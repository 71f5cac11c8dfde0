// The kernel's escaping of a mount-table field (a path or a source in the
// mount information table, the two paths of an fstab line), for the tests and
// fuzz targets that write such tables. Header only: the fuzz targets are built
// without the test library.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testutil {

/// `s` as the kernel writes it into a mount table: space, tab, line feed and
/// backslash as three-digit octal escapes, every other byte unchanged.
inline std::string EscapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orvane::testutil
