#include "pkg/mount/mountinfo.h"

#include <vector>

#include "pkg/format/split.h"

namespace orvane::mount {

// The kernel's octal escapes of mount-table fields (\040 \011 \012 \134).
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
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

std::optional<MountInfoRecord> ParseMountInfoLine(std::string_view line) {
  // Fields are split at each single space, as the kernel writes them: it
  // escapes the spaces inside a field but no other white space (a carriage
  // return, a no-break space), and a source may be empty.
  const std::vector<std::string_view> f = format::Split(line, ' ');
  // id parent major:minor root mount-point options [optional...] - type source super
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  if (f.size() < 5 || sep + 2 >= f.size() || f[sep + 1].empty()) return std::nullopt;
  return MountInfoRecord{
      .id = std::string(f[0]),
      .parent = std::string(f[1]),
      .device = std::string(f[2]),
      .Root = UnescapeOctal(f[3]),
      .MountPoint = UnescapeOctal(f[4]),
      .Type = std::string(f[sep + 1]),
      .Source = UnescapeOctal(f[sep + 2]),
      .SuperOptions = sep + 3 < f.size() ? std::string(f[sep + 3]) : std::string()};
}

std::vector<MountInfoRecord> ParseMountInfo(std::string_view text) {
  std::vector<MountInfoRecord> out;
  for (std::string_view line : format::Lines(text)) {
    if (auto r = ParseMountInfoLine(line)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace orvane::mount
