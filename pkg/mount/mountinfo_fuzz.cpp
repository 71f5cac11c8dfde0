// Fuzz target of the reader of the kernel's mount information table (block
// mount points of the boot, mounts below a merged layer, mounted layers). Any
// line must parse without a fault; the unescaper never grows a field and
// undoes exactly the kernel's escapes; and a record written as the kernel
// writes it, from any bytes, must come back field for field.
// Built and run by scripts/fuzz-mountinfo.sh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mount/mountinfo.h"
#include "tests/testutil/mount_escape.h"

namespace {

using orvane::mount::MountInfoRecord;
using orvane::mount::ParseMountInfo;
using orvane::mount::ParseMountInfoLine;
using orvane::mount::UnescapeOctal;
using orvane::testutil::EscapeField;

void CheckLine(std::string_view line) {
  const std::optional<MountInfoRecord> r = ParseMountInfoLine(line);
  if (r && (r->Type.empty() || r->Type.size() > line.size() || r->Source.size() > line.size() ||
            r->MountPoint.size() > line.size() || r->Root.size() > line.size() ||
            r->SuperOptions.size() > line.size())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every line, as the reader splits the table, and the whole input as one.
  size_t records = 0;
  for (size_t start = 0; start < input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    CheckLine(input.substr(start, nl - start));
    records += ParseMountInfoLine(input.substr(start, nl - start)).has_value();
    start = nl + 1;
  }
  CheckLine(input);
  if (ParseMountInfo(input).size() != records) __builtin_trap();

  // The unescaper: an escape stands for one byte, so a field never grows; a
  // field without a backslash stays as it is; the kernel's escapes are undone.
  const std::string unescaped = UnescapeOctal(input);
  if (unescaped.size() > input.size()) __builtin_trap();
  if (input.find('\\') == std::string_view::npos && unescaped != input) __builtin_trap();
  if (UnescapeOctal(EscapeField(input)) != input) __builtin_trap();
  if (input.find_first_of(" \n") == std::string_view::npos) {
    const std::optional<MountInfoRecord> r =
        ParseMountInfoLine("36 35 98:0 / " + std::string(input) + " rw - t s o");
    if (!r || r->MountPoint != unescaped) __builtin_trap();
  }

  // The input's pieces between NUL bytes as root, mount point, type and
  // source of a record in the kernel's form: the reader gives them back.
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
  const std::string line = "36 35 98:0 " + EscapeField(pieces[0]) + " " + EscapeField(pieces[1]) +
                           " rw,noatime shared:1 master:2 - " + std::string(type) + " " +
                           EscapeField(pieces[3]) + " rw,errors=continue";
  const MountInfoRecord want{"36",
                             "35",
                             "98:0",
                             std::string(pieces[0]),
                             std::string(pieces[1]),
                             std::string(type),
                             std::string(pieces[3]),
                             "rw,errors=continue"};
  const std::optional<MountInfoRecord> got = ParseMountInfoLine(line);
  if (!got || *got != want) __builtin_trap();
  return 0;
}
