// The space a copy merge needs, counted against real trees, and its refusal
// on small file systems before anything changes.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/subcmd/init/merge_modification.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::subcmd::init {
namespace {

using testutil::TempDir;

std::string Blob(size_t n) { return std::string(n, 'x'); }

// Each row builds a prepared copy in b and an upper in c, then compares the net need with figures
// worked out by hand. In the last row two new directories take 4096 bytes each and the 5000-byte
// file 8192, which makes 16384 bytes and 3 inodes; the copy's a/f is not at n/a/f, so it frees
// nothing.
TEST(CopyMergeNeeds, CountsWhatTheCopyTakes) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    std::string backup, upper;
    const char* shell;  // run in the test's directory after the trees are built
    uint64_t bytes, inodes;
  } rows[] = {
      {"new file, rounded up to the block", "", "f a \"" + Blob(5000) + "\"", "", 8192, 1},
      {"whiteouts take nothing", "f gone \"g\"", "w gone", "", 0, 0},
      {"a directory the copy has takes nothing", "d dir", "d dir", "", 0, 0},
      // A new directory takes the size it has in the upper.
      {"a new directory and what it holds", "", "d dir\nf dir/f \"" + Blob(100) + "\"", "", 8192,
       2},
      {"a symbolic link", "", "l link -> " + Blob(300), "", 4096, 1},
      {"a replaced file of the copy's own is freed", "f a \"" + Blob(9000) + "\"",
       "f a \"" + Blob(5000) + "\"", "", 0, 0},
      {"a replaced file shared with the lower frees nothing", "f a \"" + Blob(9000) + "\"",
       "f a \"" + Blob(5000) + "\"", "ln b/a lower-a", 8192, 1},
      {"devices and pipes are inodes only", "", "c null 1:3\np fifo", "", 0, 2},
      // Deep down and after a sibling's sub-tree, the copy's entry is found
      // beside the upper's.
      {"a replaced file deep down is freed", "d x\nd x/y\nf x/y/f \"" + Blob(9000) + "\"",
       "d x\nd x/y\nf x/y/f \"" + Blob(5000) + "\"", "", 0, 0},
      {"a replaced file after a sibling's sub-tree is freed",
       "d a\nd a/d\nf a/d/g \"g\"\nd b\nf b/f \"" + Blob(9000) + "\"",
       "d a\nd a/d\nf a/d/g \"g\"\nd b\nf b/f \"" + Blob(5000) + "\"", "", 0, 0},
      {"below a directory the copy lacks everything is new", "d a\nf a/f \"" + Blob(9000) + "\"",
       "d n\nd n/a\nf n/a/f \"" + Blob(5000) + "\"", "", 16384, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    testutil::BuildTree(t / "b", r.backup);
    testutil::BuildTree(t / "c", r.upper);
    if (*r.shell != '\0') {
      // The one row with a command gives the copy's file a second hard link. Its link count is
      // then 2, so replacing it frees nothing and the full 8192 bytes remain.
      ASSERT_EQ(testutil::RunShell("cd '" + t.path() + "' && " + r.shell), 0);
    }
    // The block size is passed as a constant, so the rounding in the expected figures does not
    // depend on where the temporary directory lies.
    auto need = CopyMergeNeeds(t / "b", t / "c", 4096);
    ASSERT_TRUE(need) << need.error().Text();
    EXPECT_EQ(need->bytes, r.bytes);
    EXPECT_EQ(need->inodes, r.inodes);
  }
}

// The space check walks each upper once, and its count of the entries is
// the one the progress of the merge shows.
TEST(CopyMergeNeeds, TheSpaceCheckCountsTheEntries) {
  ORVANE_REQUIRE_ROOT();
  TempDir t;
  testutil::BuildTree(t / "usr.bak", "d d\nf d/a \"a\"\nf gone \"g\"\n");
  testutil::BuildTree(t / "usr-upper", "d d\nf d/a \"b\"\nd d/e\nw d/e/x\nw gone\nl l -> d\n");
  testutil::BuildTree(t / "etc.bak", "");
  testutil::BuildTree(t / "etc-upper", "f e \"e\"\n");
  // The third merge names an upper that does not exist, which counts as nothing to merge and not
  // as a failure.
  auto counted = CheckCopyMergeSpace({{"usr", t / "usr.bak", t / "usr-upper"},
                                      {"etc", t / "etc.bak", t / "etc-upper"},
                                      {"opt", t / "etc.bak", t / "no-upper"}});
  ASSERT_TRUE(counted) << counted.error().Text();
  // The counts come back in the order of the merges. The usr upper holds d, d/a, d/e, d/e/x, gone
  // and l: whiteouts count as entries although they need no space, and the link to d is not
  // followed.
  EXPECT_EQ(*counted, (std::vector<uint64_t>{6, 1, 0}));
  for (const char* upper : {"usr-upper", "etc-upper"}) {
    // CountEntries walks by itself and must agree with the space check. The missing upper is left
    // out of this loop because CountEntries fails on it.
    auto n = CountEntries(t / upper);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, (*counted)[upper[0] == 'u' ? 0 : 1]) << upper;
  }
}

// Puts an empty tmpfs over /run, where a merge makes its mount directory, so that the test leaves
// nothing in the real one.
class SmallFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before mounted_ is set. TearDown still runs after it, and the
    // flag keeps it from detaching a /run that this fixture did not mount.
    if (!testutil::HavePrivateRootNamespace()) GTEST_SKIP() << "needs a private mount namespace";
    testutil::MountTmpfs("/run", "mode=0755");
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }
  bool mounted_ = false;
};

// Runs the whole merge with its copies on a tmpfs that is too small in blocks, too small in
// inodes, or large enough. The inodes row needs 60 files of one block each for usr and one for
// etc: 61 blocks of 4096 bytes are 244.0 KiB, which fits in 8 MiB, so only the limit of 40 inodes
// can refuse it.
TEST_F(SmallFs, RefusesBeforeAnythingChanges) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* options;  // of the tmpfs that holds the lower trees
    std::string usr_upper;
    const char* refusal;  // "" when the merge runs
  } rows[] = {
      {"blocks", "size=1m,nr_inodes=1000", "f big \"" + Blob(2 << 20) + "\"",
       "failed to merge modification: not enough free space on the file system of "
       "R/sysroot/usr.bak "
       "for the copy merge of usr and etc: it needs 2.0 MiB and 2 inodes, "},
      {"inodes", "size=8m,nr_inodes=40",
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "f f" + std::to_string(i) + " \"x\"\n";
         return s;
       }(),
       "failed to merge modification: not enough free space on the file system of "
       "R/sysroot/usr.bak "
       "for the copy merge of usr and etc: it needs 244.0 KiB and 61 inodes, "},
      {"enough of both", "size=8m,nr_inodes=1000", "f small \"s\"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    const std::string root = t.path();
    ASSERT_EQ(testutil::RunShell("mkdir -p '" + root + "/sysroot' '" + root + "/overlay' '" + root +
                                 "/data/usr' '" + root + "/sys/usr'"),
              0);
    // Only the lower trees and their copies lie on the small file system. The uppers stay outside
    // it, so a 2 MiB upper can be built beside a 1 MiB tmpfs.
    testutil::MountTmpfs(root + "/sysroot", std::string("mode=0755,") + r.options);
    testutil::BuildTree(root + "/sysroot", "f usr/a \"a\"\nf etc/e \"e\"\n");
    testutil::BuildTree(root + "/overlay/usr-upper", r.usr_upper);
    testutil::BuildTree(root + "/overlay/etc-upper", "f e2 \"e\"");
    // The copies are made with cp -a and not with hard links, and must exist before the dump
    // below, which is the state a refused run has to leave.
    ASSERT_EQ(
        testutil::RunShell("cd '" + root + "/sysroot' && cp -a usr usr.bak && cp -a etc etc.bak"),
        0);
    const std::string before =
        testutil::DumpTree(root + "/sysroot") + testutil::DumpTree(root + "/overlay");
    // The parents of the second and third path, data and sys, are the deploy directories that get
    // mounted. With both opt directories empty, only usr and etc are merged.
    auto s =
        mergeModification(root + "/sysroot/usr:" + root + "/data/x:" + root + "/sys/x",
                          root + "/overlay/usr-upper", "", "", overlay::MergeMode::Copy, false);
    if (*r.refusal == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      std::string want = r.refusal;
      // The R in the expected text stands for the temporary root, whose name is known only at run
      // time.
      want.replace(want.find("R/"), 1, root);
      // The command's handler adds this prefix, not mergeModification, so the test puts it in
      // front to compare the line a user would see.
      const std::string got = "failed to merge modification: " + s.error().Text();
      // Only the beginning is compared, because the free figures that follow depend on the tmpfs;
      // the next check looks for the end of the sentence.
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_NE(got.find(" inodes are free"), std::string::npos) << got;
      EXPECT_EQ(testutil::DumpTree(root + "/sysroot") + testutil::DumpTree(root + "/overlay"),
                before);
      char v[64];
      // A negative result means that the attribute is absent. The lower trees are marked only
      // after the space check, so a refused run must not have reached that step.
      EXPECT_LT(::lgetxattr((root + "/sysroot/usr").c_str(), std::string(kRetiredLowerAttr).c_str(),
                            v, sizeof v),
                0)
          << "the lower tree was marked";
    }
    ::umount2((root + "/sysroot").c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace orvane::subcmd::init
