// MountFstab against the real mount program and blkid, with ext4 images on
// loop devices, inside the test process's private mount namespace.
#include "internal/subcmd/writable/fstab.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/log/logger.h"
#include "tests/testutil/boot.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"

namespace orvane::subcmd::writable {
namespace {

using boottest::Build;
using boottest::MountsBelow;
using boottest::TempRoot;
using testutil::ReadFile;
using testutil::WriteFile;
using Strings = std::vector<std::string>;

// The mount points below the root as "point type", in table order.
Strings Mounted(const std::string& root) {
  Strings out;
  for (const auto& m : MountsBelow(root)) {
    if (m.point != root) out.push_back(m.point.substr(root.size() + 1) + " " + m.type);
  }
  return out;
}

void RequirePrograms() {
  for (const char* p : {"/usr/bin/mount", "/usr/sbin/blkid", "/usr/sbin/mkfs.ext4"}) {
    ASSERT_EQ(::access(p, X_OK), 0) << p << " is needed by these tests";
  }
}

// Two ext4 images on loop devices, not mounted, and a root with the
// directories the entries below use.
class FstabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) return;
    RequirePrograms();
    a_ = std::make_unique<testutil::LoopDevice>(r_.scratch("a.img"), uuid_a_,
                                                boottest::RandomLabel("orva"));
    b_ = std::make_unique<testutil::LoopDevice>(r_.scratch("b.img"), boottest::RandomUuid(),
                                                label_b_);
    Build(r_.path(),
          "d etc\nd data1\nd data2\nd tmp\nd srcdir\nf srcdir/in 1\nf srcfile s\nf tgtfile t\n"
          "d tgtdir\nd linktgt\nl srclink -> srcdir\np srcfifo\nd again\nd done\nd busy\n"
          "d bad\nd after\nd missing-tgt\nd fifo-tgt\nd gone\n");
  }
  void MakeCharDevice() {
    ASSERT_EQ(::mknod((r_ / "srcdev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  }
  std::string Fstab(const std::string& body) {
    WriteFile(r_ / "etc/fstab", body);
    return r_ / "etc/fstab";
  }

  TempRoot r_;
  testutil::PrivateBlkidCache blkid_cache_{r_.scratch("blkid.tab")};
  // Unique for this test, so that tests running at the same time never
  // resolve each other's devices.
  const std::string uuid_a_ = boottest::RandomUuid();
  const std::string label_b_ = boottest::RandomLabel("orvb");
  std::unique_ptr<testutil::LoopDevice> a_, b_;
};

TEST_F(FstabTest, EveryKindOfEntryWithFailuresIgnored) {
  ORVANE_REQUIRE_ROOT();
  testutil::MountTmpfs(r_ / "busy");
  MakeCharDevice();
  const std::string fstab =
      Fstab(std::string("# comment\n") +
            "UUID=00000000-0000-0000-0000-000000000000 none swap sw 0 0\n"
            "UUID=" +
            uuid_a_ + " /data1 ext4 defaults 0 2\n" + "LABEL=" + label_b_ +
            " /data2 ext4 defaults 0 2\n" + "tmpfs /tmp tmpfs mode=1777 0 0\n" +
            "/srcdir /tgtdir none bind 0 0\n" + "/srcfile /tgtfile none bind 0 0\n" +
            "/absent /missing-tgt none bind 0 0\n" + "/srclink /linktgt none rbind 0 0\n" +
            "/srcfifo /fifo-tgt none bind 0 0\n" + "/srcdev /fifo-tgt none bind 0 0\n" +
            "LABEL=" + label_b_ + " /again ext4 defaults 0 2\n" +
            "tmpfs /busy tmpfs defaults 0 0\n" + "tmpfs /bad nosuchfs defaults 0 0\n" +
            "LABEL=no-such-label /gone ext4 defaults 0 0\n" + "tmpfs /after tmpfs defaults 0 0\n");
  testutil::StderrCapture cap(/*verbose=*/true);
  auto st = MountFstab(fstab, true);
  const std::string err = cap.Finish();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Mounted(r_.path()), (Strings{"busy tmpfs", "data1 ext4", "data2 ext4", "tmp tmpfs",
                                         "tgtdir tmpfs", "tgtfile tmpfs", "after tmpfs"}))
      << err;
  // Bind mounts show the source's file system: the root's tmpfs.
  EXPECT_EQ(ReadFile(r_ / "tgtdir/in"), "1");
  EXPECT_EQ(ReadFile(r_ / "tgtfile"), "s");
  EXPECT_TRUE(std::filesystem::exists(r_ / "data1/lost+found"));
  // The swap entry never reached blkid, the skips of mounted devices and
  // targets are silent, the rest is one warning each.
  EXPECT_EQ(err.find("00000000-0000"), std::string::npos) << err;
  EXPECT_EQ(err.find("/again"), std::string::npos) << err;
  EXPECT_EQ(err.find("/busy"), std::string::npos) << err;
  for (const std::string& want : {
           "Cannot mount bind mount point " + (r_ / "absent") + ": not exist",
           "Cannot mount bind mount point " + (r_ / "srclink") +
               ": not a directory or regular file",
           "Cannot mount bind mount point " + (r_ / "srcfifo") +
               ": not a directory or regular file",
           "Cannot mount bind mount point " + (r_ / "srcdev") + ": not a directory or regular file",
           "Ignore error: failed to mount tmpfs to " + (r_ / "bad") +
               ": command { /usr/bin/mount -t nosuchfs -o defaults tmpfs " + (r_ / "bad") +
               " } failed, error: exit status 32, stderr: ",
           std::string("Ignore error: failed to get device from blkid LABEL=no-such-label: "
                       "failed to get block devices: command { /usr/sbin/blkid -l -o device -t "
                       "LABEL=no-such-label } failed, error: exit status 2, no stderr"),
       }) {
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n---\n" << err;
  }
}

TEST_F(FstabTest, FailuresReturnedWhenNotIgnored) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // prefix of the returned error
    Strings mounted;    // what is mounted afterwards
  } cases[] = {
      {"unknown label",
       "tmpfs /data1 tmpfs defaults 0 0\nLABEL=no-such /data2 ext4 defaults 0 0\n"
       "tmpfs /after tmpfs defaults 0 0\n",
       "failed to get block devices: command { /usr/sbin/blkid -l -o device -t LABEL=no-such }",
       {"data1 tmpfs"}},
      {"mount program fails",
       "tmpfs /bad nosuchfs defaults 0 0\ntmpfs /after tmpfs defaults 0 0\n",
       "command { /usr/bin/mount -t nosuchfs -o defaults tmpfs ",
       {}},
      {"missing bind source is still only a warning",
       "/absent /tgtdir none bind 0 0\ntmpfs /after tmpfs defaults 0 0\n",
       "",
       {"after tmpfs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = MountFstab(Fstab(c.body), false);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    }
    EXPECT_EQ(Mounted(r_.path()), c.mounted);
    boottest::UnmountBelow(r_.path());
  }
}

// A deployment's fstab cannot reach outside its root: ".." stops at the
// root, absolute links are read inside it, and no field becomes an option of
// the mount program.
TEST_F(FstabTest, NothingOutsideTheRootIsMountedOrExposed) {
  ORVANE_REQUIRE_ROOT();
  // Beside the root: a directory a tmpfs could land on, a secret file and
  // another table the mount program could be pointed at.
  const std::string outside = r_.scratch("outside");
  const std::string secret = r_.scratch("secret");
  const std::string other = r_.scratch("other-fstab");
  Build(outside, "f mine 1");
  WriteFile(secret, "s3cret");
  WriteFile(other, "tmpfs " + (r_ / "tgtdir") + " tmpfs defaults 0 0\n");
  // Inside the root: the places those entries resolve to instead.
  Build(r_.path(), "d outside\nf secret inner\nd tgt2\nd tgt3\nd tgt4");
  ASSERT_EQ(::symlink(r_.scratch("").c_str(), (r_ / "up").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (r_ / "secretlink").c_str()), 0);
  struct Case {
    const char* name;
    std::string line;
    Strings mounted;  // below the root afterwards
    std::string warning;
  } cases[] = {
      {"mount point with ..", "tmpfs /../outside tmpfs defaults 0 0", {"outside tmpfs"}, ""},
      {"mount point through an absolute link",
       "tmpfs /up/outside tmpfs defaults 0 0",
       {},
       "Ignore error: failed to mount tmpfs to " + (r_ / "up/outside") + ": "},
      {"bind source with ..", "/../secret /tgtfile none bind 0 0", {"tgtfile tmpfs"}, ""},
      {"bind source through an absolute link",
       "/up/secret /tgtfile none bind 0 0",
       {},
       "Cannot mount bind mount point " + (r_ / "up/secret") + ": not exist"},
      {"bind source an absolute link to a file",
       "/secretlink /tgtfile none bind 0 0",
       {},
       "Cannot mount bind mount point " + (r_ / "secretlink") +
           ": not a directory or regular file"},
      {"source starting with -",
       "--fstab=" + other + " /tgtdir none defaults 0 0",
       {},
       "Cannot mount \"--fstab=" + other +
           "\" on \"/tgtdir\": a source or mount point must "
           "not start with \"-\""},
      {"mount point starting with -",
       "tmpfs -tgt2 tmpfs defaults 0 0",
       {},
       "Cannot mount \"tmpfs\" on \"-tgt2\": a source or mount point must not start with \"-\""},
      {"bind source starting with -",
       "-x /tgt3 none bind 0 0",
       {},
       "Cannot mount \"-x\" on \"/tgt3\": a source or mount point must not start with \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::StderrCapture cap(/*verbose=*/true);
    auto st = MountFstab(Fstab(c.line + "\n"), true);
    const std::string err = cap.Finish();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Mounted(r_.path()), c.mounted) << err;
    EXPECT_TRUE(MountsBelow(outside).empty()) << err;
    EXPECT_EQ(boottest::Names(outside), Strings{"mine"});
    EXPECT_EQ(ReadFile(r_ / "tgtfile"), c.mounted == Strings{"tgtfile tmpfs"} ? "inner" : "t");
    if (!c.warning.empty()) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
    boottest::UnmountBelow(r_.path());
  }
}

// A loop file is a path inside the root like any other source; one reached
// through a link that leads out is never used, and a mount point that is
// missing is made inside the root.
TEST_F(FstabTest, LoopFilesAndMissingMountPointsStayInTheRoot) {
  ORVANE_REQUIRE_ROOT();
  const std::string outside = r_.scratch("outside");
  Build(outside, "d img");
  std::string out, err;
  for (const std::string& image : {r_ / "disk.img", outside + "/img/disk.img"}) {
    ASSERT_EQ(testutil::RunShell(
                  "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "'", &out, &err),
              0)
        << err;
  }
  ASSERT_EQ(::symlink(outside.c_str(), (r_ / "out").c_str()), 0);
  const std::string before = testutil::DumpTree(outside);
  testutil::StderrCapture cap(/*verbose=*/true);
  auto st = MountFstab(Fstab("/disk.img /data1 ext4 loop 0 0\n"
                             "/out/img/disk.img /data2 ext4 loop 0 0\n"
                             "tmpfs /made tmpfs defaults 0 0\n"),
                       true);
  const std::string log = cap.Finish();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Mounted(r_.path()), (Strings{"data1 ext4", "made tmpfs"})) << log;
  EXPECT_NE(log.find("Cannot mount bind mount point " + (r_ / "out/img/disk.img") + ": not exist"),
            std::string::npos)
      << log;
  EXPECT_EQ(testutil::DumpTree(outside), before);
  boottest::UnmountBelow(r_.path());
}

TEST_F(FstabTest, PrefixAndUnreadableFile) {
  ORVANE_REQUIRE_ROOT();
  // A path not ending in /etc/fstab is itself the prefix of every target.
  Build(r_.path(), "d alt");
  WriteFile(r_ / "alt/fstab", "tmpfs /t tmpfs defaults 0 0\n");
  testutil::StderrCapture cap(/*verbose=*/true);
  auto st = MountFstab(r_ / "alt/fstab", true);
  const std::string err = cap.Finish();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(err.find("Ignore error: failed to mount tmpfs to " + (r_ / "alt/fstab/t") + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(Mounted(r_.path()), Strings{});

  st = MountFstab(r_ / "etc/none", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to read " + (r_ / "etc/none") + ": open " +
                                   (r_ / "etc/none") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane::subcmd::writable
