/*
 * Runs the path helpers against real files in a temporary directory and compares values, errno and
 * exact error texts. Most of the tests walk a table of cases, with the case named in the failure
 * message where the outcome alone would not tell. Nodes, links and pipes are made with plain
 * system calls, so the helpers are judged against the kernel and not against each other. Tests
 * that make device nodes ask for root first. Device numbers are also checked as pure arithmetic,
 * apart from the nodes that carry them.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "pkg/file/file.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testutil::TempDir;

TEST(ExistenceTest, Table) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string file = tmp / "file", dir = tmp / "dir", blk = tmp / "blk", chr = tmp / "chr";
  testutil::WriteFile(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The node is only looked at with stat and never opened, so no driver has to stand behind the
  // number.
  ASSERT_EQ(::mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  ASSERT_EQ(::mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (tmp / "dirlink").c_str()), 0);
  // The link targets are relative, so they resolve within the temporary directory that holds the
  // links.
  ASSERT_EQ(::symlink("blk", (tmp / "blklink").c_str()), 0);

  // Expected: value, or the error text (empty: no error).
  struct Want {
    // Compared only when `err` is empty; in the error rows it is just a filler.
    bool value;
    std::string err;
  };
  // The text starts with "IsDir" and not "stat", because the stat itself succeeded and the type
  // test failed.
  auto notdir = [&](const std::string& p) { return "IsDir " + p + ": not a directory"; };
  auto stat_err = [&](const std::string& p, const char* e) { return "stat " + p + ": " + e; };
  struct Case {
    const char* name;
    std::string path;
    // One path is put to all three functions, which shows where they part: a missing name is false
    // for the first two and an error for the third.
    Want exists, folder, block;
  } cases[] = {
      {"missing",
       tmp / "missing",
       {false, ""},
       {false, ""},
       {false, stat_err(tmp / "missing", "no such file or directory")}},
      {"dangling link",
       tmp / "dangling",
       {false, ""},
       {false, ""},
       {false, stat_err(tmp / "dangling", "no such file or directory")}},
      {"component not a directory",
       tmp / "file/x",
       {false, stat_err(tmp / "file/x", "not a directory")},
       {false, stat_err(tmp / "file/x", "not a directory")},
       {false, stat_err(tmp / "file/x", "not a directory")}},
      {"directory", dir, {true, ""}, {true, ""}, {false, ""}},
      {"link to directory", tmp / "dirlink", {true, ""}, {true, ""}, {false, ""}},
      {"block device", blk, {true, ""}, {false, notdir(blk)}, {true, ""}},
      {"link to block device",
       tmp / "blklink",
       {true, ""},
       {false, notdir(tmp / "blklink")},
       {true, ""}},
      {"char device", chr, {true, ""}, {false, notdir(chr)}, {false, ""}},
      {"regular file", file, {true, ""}, {false, notdir(file)}, {false, ""}},
      {"fifo", tmp / "fifo", {true, ""}, {false, notdir(tmp / "fifo")}, {false, ""}},
  };
  // A failed ASSERT leaves only this lambda, so the remaining functions are still checked for the
  // same path.
  auto check = [](const char* what, const Result<bool>& got, const Want& want) {
    SCOPED_TRACE(what);
    if (want.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want.err);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check("FileExists", FileExists(c.path), c.exists);
    check("FolderExists", FolderExists(c.path), c.folder);
    check("IsBlockDevice", IsBlockDevice(c.path), c.block);
  }
  // The table compares words only; this shows that the errno itself can also be read from the
  // error.
  EXPECT_TRUE(FolderExists(file).error().HasErrno(ENOTDIR));
}

TEST(RandomHexTest, TwelveHexDigitsThatDiffer) {
  const std::string a = RandomHex(), b = RandomHex();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two draws of 48 random bits agree by chance about once in 2^48 runs.
  EXPECT_NE(a, b);
}

TEST(MkdirAllTest, Table) {
  TempDir tmp;
  testutil::WriteFile(tmp / "file", "x");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("dir", (tmp / "to-dir").c_str()), 0);
  // mkdir reports EEXIST for this link although stat finds nothing behind it, which is the case
  // that must turn into ENOTDIR.
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    const char* path;
    const char* err;  // "" for success, else the element that is not a directory
  } cases[] = {
      {"new chain", "a/b/c", ""},
      {"existing directory", "dir", ""},
      {"below an existing directory, trailing slash", "dir/x/y/", ""},
      {"through a link to a directory", "to-dir/z", ""},
      {"file at the end", "file", "file"},
      {"file in the middle", "file/a/b", "file"},
      {"dangling link", "dangling/a", "dangling"},
  };
  // Order matters: the first case makes "a/b", whose mode is read after the loop.
  for (const Case& c : cases) {
    const std::string path = tmp / c.path;
    auto s = MkdirAll(path, 0750);
    if (*c.err == '\0') {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().HasErrno(ENOTDIR)) << c.name;
      // The error names the prefix at which the walk stopped and not the whole path: "file/a/b"
      // fails at "file".
      EXPECT_EQ(s.error().Text(), "mkdir " + (tmp / c.err) + ": not a directory") << c.name;
    }
  }
  // The mask can only be read by setting one, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  // An intermediate directory is taken, to show that `mode` applies to the whole chain and not
  // just its end. With a mask of 0077, 0750 would become 0700.
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask) << "mode of a created directory";
}

// The low 8 bits of the minor come first, then 12 bits of major, then the upper 12 bits of the
// minor. Thus 1:3 is 1 << 8 | 3 = 0x103, and the last row fills all 32 bits.
TEST(DeviceNumberTest, LinuxLayout) {
  struct Case {
    uint32_t major, minor, dev;
  } cases[] = {
      {1, 3, 0x103},
      {0, 0, 0},
      {8, 300, 0x00100800 | 0x2c},  // minor 300 = 0x12c: 0x2c low, 0x1 at bit 20
      {4095, 0xfffff, 0xffffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    EXPECT_EQ(MakeDev(c.major, c.minor), c.dev);
    EXPECT_EQ(DevMajor(c.dev), c.major);
    EXPECT_EQ(DevMinor(c.dev), c.minor);
  }
}

TEST(DeviceNodeTest, CreateCharAndBlock) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // Fixed so that the expected mode does not depend on the environment: 0666 without 022 is 0644.
  mode_t old = ::umask(022);
  struct Case {
    const char* name;
    bool block;
    uint32_t major, minor;
  } cases[] = {
      {"char 1-3", false, 1, 3},
      {"char minor 300", false, 4, 300},
      {"block 8-0", true, 8, 0},
      {"block minor 300", true, 259, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = tmp / c.name;
    auto st = c.block ? CreateBlockDevice(p, 0666, c.major, c.minor)
                      : CreateCharDevice(p, 0666, c.major, c.minor);
    ASSERT_TRUE(st) << st.error().Text();
    struct stat s;
    // lstat looks at the node itself, so a link in its place would not pass.
    ASSERT_EQ(::lstat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & S_IFMT, c.block ? S_IFBLK : S_IFCHR);
    EXPECT_EQ(s.st_mode & 07777, 0644u);  // creation mask applied
    EXPECT_EQ(major(s.st_rdev), c.major);
    EXPECT_EQ(minor(s.st_rdev), c.minor);
    // Our own decoder must agree with the system's macro on a number that came back from the
    // kernel.
    EXPECT_EQ(DevMinor(s.st_rdev), c.minor);
  }
  struct stat s;
  ASSERT_EQ(::lstat((tmp / "char 1-3").c_str(), &s), 0);
  EXPECT_EQ(s.st_rdev, 0x103u);
  // Creating is exclusive: a second call for the same name fails even with the same numbers.
  auto again = CreateCharDevice(tmp / "char 1-3", 0644, 1, 3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "mknod " + (tmp / "char 1-3") + ": file exists");
  ::umask(old);
}

TEST(DiskUsageTest, Sizes) {
  TempDir tmp;
  std::string root = tmp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  testutil::WriteFile(root + "/e", "");
  testutil::WriteFile(root + "/one", "1");
  testutil::WriteFile(root + "/sub/block", std::string(4096, 'b'));
  testutil::WriteFile(root + "/sub/more", std::string(4097, 'm'));
  // The fifth term of the sums below is this second name: a file with two links is counted twice.
  ASSERT_EQ(::link((root + "/one").c_str(), (root + "/sub/one-again").c_str()), 0);
  ASSERT_EQ(::symlink("one", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  struct stat a, b;
  ASSERT_EQ(::lstat(root.c_str(), &a), 0);
  ASSERT_EQ(::lstat((root + "/sub").c_str(), &b), 0);
  // The size of a directory depends on the file system, so it is read here and not written down.
  // It enters both sums as it is, without rounding.
  uint64_t dirs = static_cast<uint64_t>(a.st_size + b.st_size);

  struct Case {
    // With a block of 4096, sizes round up: 1 gives 4096, 4096 stays and 4097 gives 8192. A block
    // of 0 turns rounding off. The symbolic link and the pipe add nothing in either row.
    uint64_t block, files;
  } cases[] = {
      {4096, 0 + 4096 + 4096 + 8192 + 4096},
      {0, 0 + 1 + 4096 + 4097 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto got = CalculateDiskUsage(root, c.block);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, dirs + c.files);
  }
  // A missing root is a usage of zero and not an error.
  auto missing = CalculateDiskUsage(tmp / "none", 4096);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

TEST(RemoveAllTest, TreeLinksAndMissing) {
  TempDir tmp;
  std::string outside = tmp / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  testutil::WriteFile(outside + "/keep", "k");
  std::string root = tmp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
  testutil::WriteFile(root + "/a/b/f", "x");
  // Leads out of the tree: removal must take the link and leave what it points to.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(root));
  EXPECT_NE(::access(root.c_str(), F_OK), 0);
  EXPECT_EQ(testutil::ReadFile(outside + "/keep"), "k");
  // The tree is gone by now, and removing a missing path counts as success.
  EXPECT_TRUE(RemoveAll(root));
}

}  // namespace
}  // namespace orvane::file
