// The mount information reader, on lines as the kernel writes them; the rows
// with raw white space and an empty source came from its fuzz target.
#include "pkg/mount/mountinfo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/testutil/mount_escape.h"

namespace orvane::mount {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the record's own
// namespace, outside the unnamed one below. The bars between the fields make an empty source or a
// stray space visible in a failure message.
void PrintTo(const MountInfoRecord& r, std::ostream* os) {
  *os << "{" << r.id << "|" << r.parent << "|" << r.device << "|" << r.Root << "|" << r.MountPoint
      << "|" << r.Type << "|" << r.Source << "|" << r.SuperOptions << "}";
}

namespace {

// A row pairs one line with the record it must give, or with nullopt when the line is refused.
// Fields are split at single spaces, so two spaces in a row enclose an empty field, which is
// accepted as a source but not as a type. The separator counts only from the seventh field on: in
// "1 2 3:4 / - - - t s o" the fifth field is the mount point "-", the sixth the mount options, and
// the seventh is the separator, leaving t, s and o.
TEST(ParseMountInfoLineTest, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<MountInfoRecord> want;
  } cases[] = {
      {"root mount", "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw",
       MountInfoRecord{"22", "1", "252:1", "/", "/", "ext4", "/dev/vda1", "rw"}},
      {"no optional field", "40 22 7:0 / /home rw - xfs /dev/loop0 rw,attr2",
       MountInfoRecord{"40", "22", "7:0", "/", "/home", "xfs", "/dev/loop0", "rw,attr2"}},
      {"bind of a subdirectory, two optional fields",
       "36 22 7:0 /sub /mnt/b rw shared:2 master:1 - ext4 /dev/loop0 rw",
       MountInfoRecord{"36", "22", "7:0", "/sub", "/mnt/b", "ext4", "/dev/loop0", "rw"}},
      {"escapes undone, super options verbatim",
       "41 22 0:44 /r\\040s /m\\011n\\012o\\134p rw - tmpfs a\\040b rw,x=a\\054b",
       MountInfoRecord{"41", "22", "0:44", "/r s", "/m\tn\no\\p", "tmpfs", "a b", "rw,x=a\\054b"}},
      {"overlay super options",
       "50 22 0:50 / /usr rw - overlay overlay rw,lowerdir=/l,upperdir=/u\\040v,workdir=/w",
       MountInfoRecord{"50", "22", "0:50", "/", "/usr", "overlay", "overlay",
                       "rw,lowerdir=/l,upperdir=/u\\040v,workdir=/w"}},
      {"backslash without three octal digits stays", "41 22 0:44 / /m\\08\\4 rw - tmpfs \\777 rw",
       MountInfoRecord{"41", "22", "0:44", "/", "/m\\08\\4", "tmpfs", "\\777", "rw"}},
      {"only a digit after the backslash stays", "41 22 0:44 / /m\\089\\3a7\\0 rw - tmpfs t rw",
       MountInfoRecord{"41", "22", "0:44", "/", "/m\\089\\3a7\\0", "tmpfs", "t", "rw"}},
      {"form feeds and an empty source (the fuzzer's input)",
       "36 35 98:0 \\134 \f rw,noatime shared:1 master:2 - \f  rw,errors=continue",
       MountInfoRecord{"36", "35", "98:0", "\\", "\f", "\f", "", "rw,errors=continue"}},
      {"carriage return and no-break space in the mount point",
       "36 22 7:0 / /sysroot/home\r\u00a0x rw - ext4 /dev/loop0 rw",
       MountInfoRecord{"36", "22", "7:0", "/", "/sysroot/home\r\u00a0x", "ext4", "/dev/loop0",
                       "rw"}},
      {"a tab is no separator", "36 22 7:0 / /m\tx rw - ext4 /dev/a r\tw",
       MountInfoRecord{"36", "22", "7:0", "/", "/m\tx", "ext4", "/dev/a", "r\tw"}},
      {"separator before the seventh field is a field", "1 2 3:4 / - - - t s o",
       MountInfoRecord{"1", "2", "3:4", "/", "-", "t", "s", "o"}},
      {"no super options", "1 2 3:4 / /m rw - t s",
       MountInfoRecord{"1", "2", "3:4", "/", "/m", "t", "s", ""}},
      {"no separator", "22 1 252:1 / / rw,relatime shared:1 ext4 /dev/vda1 rw", std::nullopt},
      {"no source after the type", "22 1 252:1 / / rw - ext4", std::nullopt},
      {"empty type (the fuzzer's input)", "41 22 1:2 / /m rw -  / rw", std::nullopt},
      {"too few fields", "22 1 252:1 /", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  // Comparing whole optionals catches a line wrongly accepted as well as one wrongly refused, and
  // EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(ParseMountInfoLine(c.line), c.want) << c.name;
}

// Fields written as the kernel writes them come back byte for byte, also
// where the name itself looks like an escape.
TEST(ParseMountInfoLineTest, KernelEscapedFieldsRoundTrip) {
  // In kernel form the name /m\040 is written /m\134040. One decoding pass gives the name back;
  // decoding the result again would turn \040 into a space.
  for (std::string name :
       {"/plain", "/a b", "/t\tab", "/l\nf", "/back\\slash", "/m\\040", "/\\134\\", "/x\\0"}) {
    // The same name fills root, mount point and source, so one line checks the decoding of all
    // three fields.
    const std::string line = "36 22 7:0 " + testutil::EscapeField(name) + " " +
                             testutil::EscapeField(name) + " rw - ext4 " +
                             testutil::EscapeField(name) + " rw";
    // The parentheses around the record keep the commas in its braces from being taken as
    // separators of macro arguments.
    EXPECT_EQ(ParseMountInfoLine(line),
              (MountInfoRecord{"36", "22", "7:0", name, name, "ext4", name, "rw"}))
        << name;
  }
}

TEST(ParseMountInfoTest, LinesInOrderBrokenOnesSkipped) {
  // Four lines must give two records. The last one has no line feed at its end and must still be
  // read.
  const std::string text =
      "22 1 252:1 / / rw - ext4 /dev/vda1 rw\n"
      "garbage\n"
      "\n"
      "36 22 0:31 / /mnt/a\\040b rw shared:2 - tmpfs tmpfs rw,size=1024k";
  const std::vector<MountInfoRecord> want{
      {"22", "1", "252:1", "/", "/", "ext4", "/dev/vda1", "rw"},
      {"36", "22", "0:31", "/", "/mnt/a b", "tmpfs", "tmpfs", "rw,size=1024k"}};
  EXPECT_EQ(ParseMountInfo(text), want);
}

// Runs against the live tables, so it needs /proc mounted and a process whose root directory is
// itself a mount point.
TEST(ReadMountInfoTest, TheKernelsTable) {
  for (std::string_view path : {kThreadMountInfo, kSelfMountInfo}) {
    auto records = ReadMountInfo(path);
    // ASSERT leaves the test here on failure, because the next check dereferences the result.
    ASSERT_TRUE(records.has_value()) << path;
    EXPECT_TRUE(std::any_of(records->begin(), records->end(), [](const MountInfoRecord& r) {
      return r.MountPoint == "/";
    })) << path;
  }
  auto missing = ReadMountInfo("/proc/self/no-such-table");
  ASSERT_FALSE(missing.has_value());
  // Only the prefix added by ReadMountInfo is compared; the text of the wrapped open error follows
  // it.
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read /proc/self/no-such-table: "))
      << missing.error().Text();
}

}  // namespace
}  // namespace orvane::mount
