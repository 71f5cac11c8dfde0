// Fuzz target of the mount-table reader that reads a deployment's fstab and
// the kernel's list of mounts: any text must parse without a fault, every
// entry must hold four non-empty fields of one line each, a line's entry must
// not depend on the lines before it, and fields written with the kernel's
// escapes must come back unchanged. Built and run by scripts/fuzz-fstab.sh.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mount/mount.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"
#include "tests/testutil/mount_escape.h"

// The module also answers device queries (IsDeviceMounted), which this
// target never makes; the system helper behind them needs the logger, which
// the fuzzing compiler cannot build, so this stand-in takes its place.
orvane::Result<bool> orvane::utils::IsBlockDevice(std::string_view /*path*/) { __builtin_trap(); }

namespace {

using orvane::mount::MountEntry;
using orvane::testutil::EscapeField;

// One field as the reader splits it: not empty, no white space inside.
bool OneField(std::string_view s) {
  const std::vector<std::string_view> f = orvane::utils::Fields(s);
  return f.size() == 1 && f[0] == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::mount::ParseMountTable;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<MountEntry> entries = ParseMountTable(input);
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (entries.size() > lines) __builtin_trap();
  const bool escaped_line_feed = input.find("\\012") != std::string_view::npos;
  for (const MountEntry& e : entries) {
    if (e.FsName.empty() || e.Dir.empty() || e.Type.empty() || e.Options.empty()) __builtin_trap();
    // The verbatim fields are single fields of one line.
    if (!OneField(e.Type) || !OneField(e.Options)) __builtin_trap();
    // Unescaping only shortens, and never makes a line feed out of nothing.
    if (e.FsName.size() > input.size() || e.Dir.size() > input.size()) __builtin_trap();
    if (!escaped_line_feed &&
        (e.FsName.find('\n') != std::string::npos || e.Dir.find('\n') != std::string::npos)) {
      __builtin_trap();
    }
  }

  // The input's pieces between NUL bytes as the four fields of one more line
  // after the input: that line's entry is exactly its fields, whatever came
  // before it.
  std::vector<std::string_view> pieces;
  for (size_t start = 0; pieces.size() < 4;) {
    const size_t end = input.find('\0', start);
    pieces.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (pieces.size() < 4) return 0;
  const std::string source = EscapeField(pieces[0]);
  const std::string dir = EscapeField(pieces[1]);
  if (!OneField(source) || !OneField(dir) || !OneField(pieces[2]) || !OneField(pieces[3]) ||
      source.starts_with('#')) {
    return 0;
  }
  const std::string line =
      source + " " + dir + " " + std::string(pieces[2]) + " " + std::string(pieces[3]) + " 0 0";
  std::vector<MountEntry> want = entries;
  want.push_back(MountEntry{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                            std::string(pieces[3])});
  if (ParseMountTable(std::string(input) + "\n" + line) != want) __builtin_trap();
  if (ParseMountTable(line + "\n") != std::vector<MountEntry>{want.back()}) __builtin_trap();
  return 0;
}
