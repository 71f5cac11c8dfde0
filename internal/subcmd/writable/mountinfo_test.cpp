// The mount information record parser, on lines as the kernel writes them;
// the rows with raw white space and an empty source came from its fuzz target.
#include "internal/subcmd/writable/mountinfo.h"

#include <gtest/gtest.h>

namespace orvane::subcmd::writable {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of MountInfoRecord and outside the unnamed one below. Without it a failed row would show the
// record as raw bytes. The bars make an empty field visible.
void PrintTo(const MountInfoRecord& r, std::ostream* os) {
  *os << "{" << r.Root << "|" << r.MountPoint << "|" << r.Type << "|" << r.Source << "}";
}

namespace {

// The literals double each backslash, so "\\040" is the four characters found in the table. The
// rows with form feed, carriage return, no-break space and tab hold the parser to the space as its
// only separator. Two spaces in a row enclose an empty field, which is how the empty source
// arises.
TEST(ParseMountInfoLineTest, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<MountInfoRecord> want;
  } cases[] = {
      {"root mount", "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw",
       MountInfoRecord{"/", "/", "ext4", "/dev/vda1"}},
      {"no optional field", "40 22 7:0 / /home rw - xfs /dev/loop0 rw,attr2",
       MountInfoRecord{"/", "/home", "xfs", "/dev/loop0"}},
      {"bind of a subdirectory, two optional fields",
       "36 22 7:0 /sub /mnt/b rw shared:2 master:1 - ext4 /dev/loop0 rw",
       MountInfoRecord{"/sub", "/mnt/b", "ext4", "/dev/loop0"}},
      {"escapes undone", "41 22 0:44 /r\\040s /m\\011n\\012o\\134p rw - tmpfs a\\040b rw",
       MountInfoRecord{"/r s", "/m\tn\no\\p", "tmpfs", "a b"}},
      {"backslash without three octal digits stays", "41 22 0:44 / /m\\08\\4 rw - tmpfs \\777 rw",
       MountInfoRecord{"/", "/m\\08\\4", "tmpfs", "\\777"}},
      {"form feeds and an empty source (the fuzzer's input)",
       "36 35 98:0 \\134 \f rw,noatime shared:1 master:2 - \f  rw,errors=continue",
       MountInfoRecord{"\\", "\f", "\f", ""}},
      {"carriage return and no-break space in the mount point",
       "36 22 7:0 / /sysroot/home\r\u00a0x rw - ext4 /dev/loop0 rw",
       MountInfoRecord{"/", "/sysroot/home\r\u00a0x", "ext4", "/dev/loop0"}},
      {"a tab is no separator", "36 22 7:0 / /m\tx rw - ext4 /dev/a rw",
       MountInfoRecord{"/", "/m\tx", "ext4", "/dev/a"}},
      {"separator before the seventh field is a field", "1 2 3:4 / - - - t s o",
       MountInfoRecord{"/", "-", "t", "s"}},
      {"no separator", "22 1 252:1 / / rw,relatime shared:1 ext4 /dev/vda1 rw", std::nullopt},
      {"no source after the type", "22 1 252:1 / / rw - ext4", std::nullopt},
      {"too few fields", "22 1 252:1 /", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  // Optionals are compared, so a row with nullopt passes only if the line is refused.
  for (const Case& c : cases) EXPECT_EQ(parseMountInfoLine(c.line), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::subcmd::writable
