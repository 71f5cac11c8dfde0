/*
 * Splits one line of the mount table into fields and undoes the octal escapes in all the fields it
 * returns but the type.
 */
#include "internal/subcmd/writable/mountinfo.h"

#include <vector>

#include "pkg/utils/space.h"

namespace orvane::subcmd::writable {

// The kernel's octal escapes of mountinfo paths (\040 \011 \012 \134).
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: "\377" is 3*64 + 7*8 + 7 = 255,
    // and "\040" is 4*8 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<MountInfoRecord> parseMountInfoLine(std::string_view line) {
  const std::vector<std::string_view> f = utils::Fields(line);
  // id parent major:minor root mount-point options [optional...] - type source super
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  // Without a "-", sep ends at or past the last field and the line is refused here too.
  if (f.size() < 5 || sep + 2 >= f.size()) return std::nullopt;
  return MountInfoRecord{UnescapeOctal(f[3]), UnescapeOctal(f[4]), std::string(f[sep + 1]),
                         UnescapeOctal(f[sep + 2])};
}

}  // namespace orvane::subcmd::writable
