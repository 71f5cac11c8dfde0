/*
 * Checks table parsing on files written by the test, then the queries on real mounts. The parsing
 * tests need no privileges, while those that mount something ask for root first. They build their
 * directories, tmpfs mounts or loop device in a temporary directory and compare what the kernel
 * lists with what the functions return.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/mount/mount.h"
#include "tests/testutil/loop_device.h"
#include "tests/testutil/testutil.h"

namespace orvane::mount {

void PrintTo(const MountEntry& e, std::ostream* os) { *os << ToString(e); }

namespace {

using Entries = std::vector<MountEntry>;

// Each row is written to a file and read back through ParseFstab, so reading and parsing are
// tested together. Escapes are undone in the first two fields only: \101 is octal for 65 and
// becomes "A", \x and \8 are not three octal digits and stay, and the \040 in the type field is
// left alone.
TEST(ParseFstab, LinesFieldsAndEscapes) {
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  } cases[] = {
      {"empty file", "", {}},
      {"kernel list line",
       "/dev/vda / ext4 rw,relatime 0 0\n",
       {{"/dev/vda", "/", "ext4", "rw,relatime"}}},
      {"space tab line feed backslash",
       "/dev/a /mnt/a\\040b ext4 rw 0 0\n/dev/b /mnt/t\\011u xfs ro 0 0\n"
       "/src\\012x /mnt/n\\012l tmpfs rw 0 0\n/s\\134 /mnt/back\\134slash ext4 rw 0 0\n",
       {{"/dev/a", "/mnt/a b", "ext4", "rw"},
        {"/dev/b", "/mnt/t\tu", "xfs", "ro"},
        {"/src\nx", "/mnt/n\nl", "tmpfs", "rw"},
        {"/s\\", "/mnt/back\\slash", "ext4", "rw"}}},
      {"escaped backslash is not read again", "a /m\\134040 t o\n", {{"a", "/m\\040", "t", "o"}}},
      {"every octal escape undone, other backslashes stay",
       "a /m\\101\\x\\8 b\\040c d\n",
       {{"a", "/mA\\x\\8", "b\\040c", "d"}}},
      {"comment skipped",
       "# /dev/x /y ext4 rw 0 0\nUUID=1 /data ext4 defaults 0 2\n",
       {{"UUID=1", "/data", "ext4", "defaults"}}},
      {"hash after white space is a field", "  # a b c\n", {{"#", "a", "b", "c"}}},
      {"three fields skipped", "a b c\nd e f g\n", {{"d", "e", "f", "g"}}},
      {"six fields keep four", "a b c d 0 2\n", {{"a", "b", "c", "d"}}},
      {"blank and white-space lines", "\n   \n\t\na b c d\n\n", {{"a", "b", "c", "d"}}},
      {"carriage-return line ends",
       "a b c d 0 0\r\ne f g h\r\n",
       {{"a", "b", "c", "d"}, {"e", "f", "g", "h"}}},
      {"last line without line feed",
       "a b c d\ne f g h",
       {{"a", "b", "c", "d"}, {"e", "f", "g", "h"}}},
      {"runs of mixed white space", " \ta\v\fb  c\t\td ", {{"a", "b", "c", "d"}}},
      {"unicode white space separates", "a\u00a0b c\u2003d", {{"a", "b", "c", "d"}}},
      {"stacked mounts in order",
       "tmpfs /m tmpfs rw 0 0\nover /m overlay ro 0 0\n",
       {{"tmpfs", "/m", "tmpfs", "rw"}, {"over", "/m", "overlay", "ro"}}},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "fstab";
    testutil::WriteFile(path, c.text);
    auto got = ParseFstab(path);
    // Stops before the dereference below if the file could not be read.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Covers both ways a read can fail: the missing file fails in open, while a directory opens
// read-only without complaint and fails in read with EISDIR.
TEST(ParseFstab, UnreadableFile) {
  testutil::TempDir dir;
  std::string missing = dir / "missing";
  auto got = ParseFstab(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().HasErrno(ENOENT));
  EXPECT_EQ(got.error().Text(),
            "failed to read " + missing + ": open " + missing + ": no such file or directory");
  auto is_dir = ParseFstab(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(is_dir.error().HasErrno(EISDIR));
}

// Returns the entry for `dir` that has `nth` matches before it, or null. The count drops only on a
// match: with nth 1 the first match compares 1 with 0 and lowers it, and the second is returned.
// The pointer refers into `entries`, which must outlive it.
const MountEntry* findDir(const Entries& entries, const std::string& dir, size_t nth = 0) {
  for (const MountEntry& e : entries) {
    if (e.Dir == dir && nth-- == 0) return &e;
  }
  return nullptr;
}

TEST(GetCurrentMounts, EscapedNamesAndStackedMounts) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  // Space, tab and backslash are characters the kernel escapes in its table, so the entry is found
  // only if they are decoded.
  std::string odd = dir / "a b\tc\\d";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  // Two mounts on one directory: the second hides the first, yet the table lists both, oldest
  // first. The different sources and flags tell them apart.
  ASSERT_EQ(::mount("first", odd.c_str(), "tmpfs", MS_NOSUID, nullptr), 0) << strerror(errno);
  ASSERT_EQ(::mount("second", odd.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);

  auto mounts = GetCurrentMounts();
  ASSERT_TRUE(mounts) << mounts.error().Text();
  const MountEntry* first = findDir(*mounts, odd, 0);
  const MountEntry* second = findDir(*mounts, odd, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->FsName, "first");
  EXPECT_EQ(first->Type, "tmpfs");
  // Only the start is compared, as the kernel may list further options after these.
  EXPECT_TRUE(first->Options.starts_with("rw,nosuid")) << first->Options;
  EXPECT_EQ(second->FsName, "second");
  EXPECT_TRUE(second->Options.starts_with("ro")) << second->Options;
  EXPECT_EQ(findDir(*mounts, odd, 2), nullptr);
}

// The other spellings lead to the same directory but differ from the text in the table, so they
// must give false. The first row relies on the temporary directory's path holding no links, since
// the kernel lists the resolved path.
TEST(IsMountPoint, ExactTextOfTheMountPoint) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::string m = dir / "m";
  testutil::MountTmpfs(m);
  // Made after the mount, so it lies inside the tmpfs without being a mount point.
  ASSERT_EQ(mkdir((m + "/sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"mount point", m, true},
      {"trailing slash", m + "/", false},
      {"dot element", dir.path() + "/./m", false},
      {"directory inside", m + "/sub", false},
      {"parent", dir.path(), false},
      {"root", "/", true},
  };
  for (const Case& c : cases) {
    auto got = IsMountPoint(c.path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(IsDeviceMounted, ThroughADiskByStyleLink) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::string uuid = "a3c1f0e2-5b4d-4c6e-8f7a-9b0c1d2e3f40";
  testutil::LoopDevice loop(dir / "img", uuid, "orvmnt");
  ASSERT_FALSE(loop.device().empty());
  std::filesystem::create_directories(dir / "dev/disk/by-uuid");
  std::string link = dir / ("dev/disk/by-uuid/" + uuid);
  // Relative, as udev makes them ("../../loop0" style).
  std::string rel =
      std::filesystem::path(loop.device()).lexically_relative(dir / "dev/disk/by-uuid");
  // A relative link target is resolved from the directory that holds the link, which is why `rel`
  // is computed against by-uuid.
  ASSERT_EQ(symlink(rel.c_str(), link.c_str()), 0);
  // A link to a link, as by-label names sometimes are.
  ASSERT_EQ(symlink(link.c_str(), (dir / "label-link").c_str()), 0);

  // The false answers before the mount show that the true ones below come from the mount itself.
  EXPECT_FALSE(IsDeviceMounted(loop.device())) << "not mounted yet";
  EXPECT_FALSE(IsDeviceMounted(link));

  std::string target = dir / "mnt";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mount(loop.device().c_str(), target.c_str(), "ext4", 0, nullptr), 0)
      << strerror(errno);
  EXPECT_TRUE(IsDeviceMounted(loop.device()));
  EXPECT_TRUE(IsDeviceMounted(link));
  EXPECT_TRUE(IsDeviceMounted(dir / "label-link"));
  // A path that does not resolve gives false, not an error.
  EXPECT_FALSE(IsDeviceMounted(dir / "dev/disk/by-uuid/missing"));
  EXPECT_FALSE(IsDeviceMounted("tmpfs")) << "pseudo sources are never matched";
  EXPECT_FALSE(IsDeviceMounted(dir / "img")) << "the backing file is not the device";

  // Unmounted here so that the loop device is no longer in use when `loop` and then `dir` are
  // destroyed. The last check also shows that the table is read again on each call.
  ASSERT_EQ(umount2(target.c_str(), 0), 0) << strerror(errno);
  EXPECT_FALSE(IsDeviceMounted(link));
}

}  // namespace
}  // namespace orvane::mount
