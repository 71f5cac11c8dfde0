// Fuzz target of the readers of the kernel's mount information table: the
// boot work's record parser (block mount points) and the merger's mount-point
// reader (mounts below a layer). Any line must parse without a fault; the two
// unescapers must agree and never grow a field; and a record written as the
// kernel writes it, from any bytes, must come back field for field from both.
// Built and run by scripts/fuzz-mountinfo.sh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/replace.h"
#include "internal/subcmd/writable/mountinfo.h"

namespace {

using orvane::overlay::MountInfoMountPoint;
using orvane::subcmd::writable::MountInfoRecord;
using orvane::subcmd::writable::parseMountInfoLine;
using orvane::subcmd::writable::UnescapeOctal;

// A path or source as the kernel writes it into the table.
std::string Escape(std::string_view s) {
  std::string out;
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

void CheckLine(std::string_view line) {
  // Four distinct fields of the line (any may be empty where two spaces
  // meet), none longer than written; the verbatim type holds no separator.
  const std::optional<MountInfoRecord> r = parseMountInfoLine(line);
  if (r && (r->Root.size() + r->MountPoint.size() + r->Type.size() + r->Source.size() + 3 >
                line.size() ||
            r->Type.find(' ') != std::string::npos)) {
    __builtin_trap();
  }
  const std::optional<std::string> mp = MountInfoMountPoint(line);
  if (mp && mp->size() > line.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every line, as the readers split the table, and the whole input as one.
  for (size_t start = 0; start < input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    CheckLine(input.substr(start, nl - start));
    start = nl + 1;
  }
  CheckLine(input);

  // The unescapers: an escape stands for one byte, so a field never grows;
  // a field without a backslash stays as it is; both readers undo the same
  // escapes.
  const std::string unescaped = UnescapeOctal(input);
  if (unescaped.size() > input.size()) __builtin_trap();
  if (input.find('\\') == std::string_view::npos && unescaped != input) __builtin_trap();
  if (UnescapeOctal(Escape(input)) != input) __builtin_trap();
  if (input.find_first_of(" \n") == std::string_view::npos) {
    const std::optional<std::string> mp = MountInfoMountPoint("36 35 98:0 / " + std::string(input));
    if (!mp || *mp != unescaped) __builtin_trap();
  }

  // The input's pieces between NUL bytes as root, mount point, type and
  // source of a record in the kernel's form: both readers give them back.
  std::vector<std::string_view> pieces;
  for (size_t start = 0; pieces.size() < 4;) {
    const size_t end = input.find('\0', start);
    pieces.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (pieces.size() < 4) return 0;
  // A type is a plain name; paths are never empty.
  const std::string_view type = pieces[2];
  if (pieces[0].empty() || pieces[1].empty() || type.empty() ||
      type.find_first_of(" \t\n\\") != std::string_view::npos) {
    return 0;
  }
  const std::string line = "36 35 98:0 " + Escape(pieces[0]) + " " + Escape(pieces[1]) +
                           " rw,noatime shared:1 master:2 - " + std::string(type) + " " +
                           Escape(pieces[3]) + " rw,errors=continue";
  const MountInfoRecord want{std::string(pieces[0]), std::string(pieces[1]), std::string(type),
                             std::string(pieces[3])};
  const std::optional<MountInfoRecord> got = parseMountInfoLine(line);
  if (!got || *got != want) __builtin_trap();
  const std::optional<std::string> mp = MountInfoMountPoint(line);
  if (!mp || *mp != want.MountPoint) __builtin_trap();
  return 0;
}
