// merge-modification where hard links cannot be made: a group of links at
// ext4's limit of links to one file, and lower trees on xfs or btrfs under
// uppers on ext4. Every mode must end with the view the overlay showed, the
// names of one file still one file. Loop images in the test's private mount
// namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/merge_modification/fixture.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::mmtest {
namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A loop image of `fs` (`size` as truncate reads it) mounted at `dir`, or a
// skip with the reason when the file system cannot be made.
class Image {
 public:
  Image(const std::string& dir, const std::string& fs, const std::string& size) {
    const std::string img = dir + ".img";
    std::string mkfs = fs == "ext4"  ? "mkfs.ext4 -q -F "
                       : fs == "xfs" ? "mkfs.xfs -q -f "
                                     : "mkfs.btrfs -q -f ";
    std::string out, err;
    if (testutil::RunShell("command -v " + mkfs.substr(0, mkfs.find(' ')), &out, &err) != 0) {
      missing_ = "missing program " + mkfs.substr(0, mkfs.find(' '));
      return;
    }
    int rc = testutil::RunShell("mkdir -p " + Q(dir) + " && truncate -s " + size + " " + Q(img) +
                                    " && " + mkfs + Q(img) + " && mount -o loop " + Q(img) + " " +
                                    Q(dir),
                                &out, &err);
    if (rc != 0) missing_ = fs + " image: " + err;
  }
  const std::string& missing() const { return missing_; }

 private:
  std::string missing_;
};

ino_t Inode(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t Links(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(MergeModificationLinks, GroupAtTheLinkLimitIsCopiedAndStaysOneFile) {
  ORVANE_REQUIRE_ROOT();
  PrivateRun run;
  testutil::TempDir t;
  Image ext4(t / "fs", "ext4", "256M");
  if (!ext4.missing().empty()) GTEST_SKIP() << ext4.missing();
  // ext4 allows 65000 links to one file: the upper's group has them all, so
  // not one more link to it can be made.
  constexpr int kLinks = 65000;
  Deployment d(t / "fs");
  d.Build("f bin/tool old\n", "f bin/tool new\nf group/n0 shared\n", "", "");
  const std::string first = d.usrUpper + "/group/n0";
  for (int i = 1; i < kLinks; ++i) {
    const std::string name = d.usrUpper + "/group/n" + std::to_string(i);
    ASSERT_EQ(::link(first.c_str(), name.c_str()), 0) << name << ": " << std::strerror(errno);
  }
  ASSERT_EQ(Links(first), static_cast<nlink_t>(kLinks));

  Outcome r = RunMergeModification(t.path(), Q(d.LowerArg()) + " " + Q(d.usrUpper));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("merged overlay for usr in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (" + std::to_string(kLinks) + " entries copied where a hard link failed)"),
            std::string::npos)
      << r.err;
  const std::string merged = d.usrLower + "/group/n";
  EXPECT_EQ(testutil::ReadFile(merged + "0"), "shared");
  EXPECT_EQ(testutil::ReadFile(d.usrLower + "/bin/tool"), "new");
  // One new file with every name of the group, as the view showed them.
  EXPECT_EQ(Links(merged + "0"), static_cast<nlink_t>(kLinks));
  EXPECT_NE(Inode(merged + "0"), Inode(first));
  for (int i : {1, kLinks / 2, kLinks - 1}) {
    EXPECT_EQ(Inode(merged + std::to_string(i)), Inode(merged + "0")) << i;
  }
}

struct FsCase {
  const char* fs;
  const char* size;
  const char* mode;
};

class MergeModificationOtherFs : public ::testing::TestWithParam<FsCase> {};

TEST_P(MergeModificationOtherFs, LowersApartFromTheUppersKeepTheView) {
  ORVANE_REQUIRE_ROOT();
  const FsCase& c = GetParam();
  PrivateRun run;
  testutil::TempDir t;
  // The lower trees and their copies on one file system, the uppers on
  // another: no link or rename reaches from one to the other.
  Image lowers(t / "sysroot", c.fs, c.size);
  if (!lowers.missing().empty()) GTEST_SKIP() << lowers.missing();
  Image uppers(t / "overlay", "ext4", "64M");
  if (!uppers.missing().empty()) GTEST_SKIP() << uppers.missing();
  Deployment d(t.path());
  d.Build("f bin/tool old\nd share\nf share/gone g\nf keep k\n",
          "f bin/tool new owner=5:6\nf bin/a linked\nw share/gone\no opaque\nf opaque/in i\n"
          "l link -> bin/tool\n",
          "f passwd p\n", "f passwd q mode=0600\n");
  // Names of one file, one beside the other and one in the opaque directory.
  ASSERT_EQ(::link((d.usrUpper + "/bin/a").c_str(), (d.usrUpper + "/bin/b").c_str()), 0);
  ASSERT_EQ(::link((d.usrUpper + "/bin/a").c_str(), (d.usrUpper + "/opaque/c").c_str()), 0);

  Outcome r = RunMergeModification(
      t.path(), std::string("-m ") + c.mode + " " + Q(d.LowerArg()) + " " + Q(d.usrUpper));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::BriefDump(d.usrLower),
            testutil::BriefTree("f bin/a linked\nf bin/b linked\nf bin/tool new owner=5:6\nf keep "
                                "k\nl link -> bin/tool\no opaque\nf opaque/c linked\nf opaque/in "
                                "i\nd share\n"));
  EXPECT_EQ(testutil::BriefDump(d.etcLower), testutil::BriefTree("f passwd q mode=0600\n"));
  EXPECT_EQ(Inode(d.usrLower + "/bin/a"), Inode(d.usrLower + "/bin/b"));
  EXPECT_EQ(Inode(d.usrLower + "/bin/a"), Inode(d.usrLower + "/opaque/c"));
  EXPECT_EQ(testutil::DumpTree(d.usrUpper), "");
  EXPECT_EQ(testutil::DumpTree(d.etcUpper), "");
}

INSTANTIATE_TEST_SUITE_P(
    , MergeModificationOtherFs,
    ::testing::Values(FsCase{"xfs", "512M", "link"}, FsCase{"xfs", "512M", "copy"},
                      FsCase{"xfs", "512M", "move"}, FsCase{"btrfs", "256M", "link"},
                      FsCase{"btrfs", "256M", "copy"}, FsCase{"btrfs", "256M", "move"}),
    [](const ::testing::TestParamInfo<FsCase>& info) {
      return std::string(info.param.fs) + "_" + info.param.mode;
    });

}  // namespace
}  // namespace orvane::mmtest
