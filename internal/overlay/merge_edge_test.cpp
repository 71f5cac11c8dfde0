// Merges at the edges: missing or odd layers, the working directory, walk
// failures, and layers on two different file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/testloc.h"
#include "internal/overlay/testlog.h"
#include "internal/overlay/testtree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

Result<uint64_t> RunMerge(const std::string& a, const std::string& b, const std::string& c,
                          MergeMode mode) {
  auto m = NewMerger(a, b, c, mode);
  if (!m) return Fail(m.error());
  if (auto s = m->Merge(); !s) return Fail(s.error());
  return m->Skipped();
}

TEST(MergeEdgeTest, LayerCEmptyMissingOrASymlink) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "b", "f keep = k");
  testtree::Build(t / "empty", "");
  testtree::Build(t / "real", "f x = 1\nw keep");
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  testutil::WriteFile(t / "file", "f");
  for (const char* c : {"empty", "missing", "link", "file"}) {
    SCOPED_TRACE(c);
    std::string before = Cwd();
    auto n = RunMerge("", t / "b", t / c, MergeMode::Copy);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(testtree::Dump(t / "b"), "f keep =k\n");
    EXPECT_EQ(Cwd(), before);
  }
}

TEST(MergeEdgeTest, LayerBMissing) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "c", "f x");
  std::string before = Cwd();
  auto n = RunMerge("", t / "nob", t / "c", MergeMode::Copy);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "failed to change directory to " + t / "nob" + ": chdir " +
                                  t / "nob" + ": no such file or directory");
  EXPECT_TRUE(n.error().HasErrno(ENOENT));
  EXPECT_EQ(Cwd(), before);
}

TEST(MergeEdgeTest, WorkingDirectoryIsLayerBDuringTheMerge) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "b", "");
  testtree::Build(t / "c", "d deep/er\ns deep/er/sock\nf z");
  std::string before = Cwd();
  ASSERT_TRUE(RunMerge("", t / "b", t / "c", MergeMode::Copy));
  EXPECT_EQ(Cwd(), before);
  EXPECT_EQ(testtree::Dump(t / "b"), "d deep\nd deep/er\ns deep/er/sock\nf z\n");
}

TEST(MergeEdgeTest, SocketWithLongRelativePath) {
  ORVANE_REQUIRE_ROOT();
  // 120 bytes below B, more in absolute terms: only the last element has to
  // fit a socket address.
  testutil::TempDir t;
  std::string dir = std::string(58, 'a') + "/" + std::string(56, 'b');
  std::string rel = dir + "/sock";
  ASSERT_EQ(rel.size(), 120u);
  testtree::Build(t / "c", "s " + rel + "\nm " + rel + " 0600");
  testtree::Build(t / "b", "");
  auto n = RunMerge("", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  struct stat st;
  ASSERT_EQ(::lstat((t / "b/" + rel).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(MergeEdgeTest, EntryFailuresAreSkippedWithAWarning) {
  ORVANE_REQUIRE_ROOT();
  // B's "x" is an immutable directory that C replaces by a file: the entry
  // fails alone, B's directory stays as it was, and the merge goes on with
  // the next entries.
  testutil::TempDir t;
  testtree::Build(t / "c", "f a = 1\nf x = 2\nf z = 3");
  testutil::MountTmpfs(t / "b");
  testtree::Build(t / "b", "d x\nf x/keep = k");
  int fd = ::open((t / "b/x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
  testlog::Capture log("internal/overlay");
  auto n = RunMerge("", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(log.Count("warning: "), 1u) << log.All();
  EXPECT_EQ(log.Count("Failed to merge file x: failed to replace " + t / "b/x" + ": rename " +
                      t / "b/x" + ": operation not permitted"),
            1u)
      << log.All();
  EXPECT_EQ(testtree::Dump(t / "b"), "f a =1\nd x\nf x/keep =k\nf z =3\n");
}

// Runs `fn` in a child process without the capabilities that let root read
// any directory; returns what the child wrote.
std::string WithoutDacOverride(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capget, &hdr, data);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    std::string out = ::syscall(SYS_capset, &hdr, data) == 0 ? fn() : "capset failed";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(MergeEdgeTest, UnreadableDirectoryOfCEndsTheMerge) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "c", "f a = 1\nd locked\nf locked/x\nm locked 0000\nf z = 2");
  testtree::Build(t / "b", "");
  std::string out = WithoutDacOverride([&] {
    std::string before = Cwd();
    auto n = RunMerge("", t / "b", t / "c", MergeMode::Copy);
    std::string s = n ? "ok" : n.error().Text();
    return s + "|" + (Cwd() == before ? "cwd restored" : "cwd changed");
  });
  EXPECT_EQ(out, "walk error for " + t / "c/locked" + ": open " + t / "c/locked" +
                     ": permission denied|cwd restored");
  // Entries before the failure were merged; nothing after it.
  EXPECT_EQ(testtree::Dump(t / "b"), "f a =1\n");
}

TEST(MergeEdgeTest, OpaqueDirectoryRuleFailureStillDescends) {
  ORVANE_REQUIRE_ROOT();
  // A metadata-only copy inside C's opaque directory cannot be copied: the
  // opaque rule fails and leaves B's entry as it was, and the walk merges the
  // directory's entries one by one.
  testutil::TempDir t;
  testtree::Build(t / "b", "d ro\nd ro/x\nf ro/x/old = old");
  testtree::Build(
      t / "c", "d ro\no ro/x\nf ro/x/in = 1\nf ro/x/meta\nx ro/x/meta trusted.overlay.metacopy=");
  testlog::Capture log("internal/overlay");
  auto n = RunMerge("", t / "b", t / "c", MergeMode::Copy);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(log.Count("Failed to merge file ro/x: failed to merge opaque directory " +
                      t / "c/ro/x" + ": failed to copy directory from "),
            1u)
      << log.All();
  EXPECT_EQ(log.Count("Failed to merge file ro/x/meta: "), 1u) << log.All();
  EXPECT_EQ(log.Count(t / "c/ro/x/meta" + " is a metadata-only copy (trusted.overlay.metacopy)"),
            2u)
      << log.All();
  EXPECT_EQ(log.Count("Failed to merge file ro/x/meta: "), 1u) << log.All();
  EXPECT_EQ(testtree::Dump(t / "b"), "d ro\nd ro/x\nf ro/x/in =1\nf ro/x/old =old\n");
}

TEST(CopyPrimitiveTest, VanishedSourceIsAWarningAndSuccess) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "c", "f notalink");
  testtree::Build(t / "b", "d existing");
  testloc::OpenDir c(t / "c"), b(t / "b");
  OpContext ctx = OpContext::ForProcess();
  testlog::Capture log("internal/overlay");
  struct Row {
    const char* name;
    FileType type;
    const char* src;
    std::string warning;
  } rows[] = {
      {"file", FileType::Regular, "gone", "Source path " + t / "c/gone" + " does not exist"},
      {"symlink", FileType::Symlink, "gone", "Source path " + t / "c/gone" + " does not exist"},
      {"not-a-symlink", FileType::Symlink, "notalink",
       "Source path " + t / "c/notalink" + " is not a symlink"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = CopyEntry(ctx, c.At(r.src), b.At("dst"), r.type, nullptr, DstState{});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(log.Count("warning: "), 1u) << log.All();
    EXPECT_EQ(log.Count(r.warning), 1u) << log.All();
    EXPECT_EQ(testtree::Dump(t / "b"), "d existing\n");
    log.Clear();
  }
  // Classes that are not copied succeed without doing anything.
  EXPECT_TRUE(
      CopyEntry(ctx, c.At("notalink"), b.At("dst"), FileType::Unknown, nullptr, DstState{}));
  EXPECT_TRUE(CreateDirectory(b.At("existing")));
  EXPECT_EQ(testtree::Dump(t / "b"), "d existing\n");
}

class CrossDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) GTEST_SKIP() << testutil::RootSkipReason();
    testutil::MountTmpfs(t_ / "b", "size=16m");
  }
  testutil::TempDir t_;
};

TEST_F(CrossDeviceTest, HardLinkFallsBackToCopy) {
  testtree::Build(t_ / "b", "f old = o\nd dir\nf dir/gone");
  testtree::Build(t_ / "c", "f x = 1\nu x 5:5\nd dir\nf dir/y = 2\nw dir/gone\nl l -> x");
  testlog::Capture log("internal/overlay");
  auto n = RunMerge("", t_ / "b", t_ / "c", MergeMode::HardLink);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(log.Count(", fallback to copy"), 3u) << log.All();
  EXPECT_EQ(
      log.Count("Failed to link file from " + t_ / "c/x" + " to " + t_ / "b/x" +
                ": failed to link file from " + t_ / "c/x" + " to " + t_ / "b/x" + ": link " +
                t_ / "c/x" + " " + t_ / "b/x" + ": invalid cross-device link, fallback to copy"),
      1u)
      << log.All();
  EXPECT_EQ(testtree::Dump(t_ / "b"), "d dir\nf dir/y =2\nl l -> x\nf old =o\nf x u5:5 =1\n");
}

TEST_F(CrossDeviceTest, HardLinkOpaqueDirectoryFallsBackToCopy) {
  // Links across file systems fail: the opaque directory is copied whole,
  // its special files included, as single files are, and nothing is skipped.
  testtree::Build(t_ / "b", "d o\nf o/old");
  testtree::Build(t_ / "c",
                  "o o\nd o/sub\nf o/sub/a = 1\nf o/z = 2\np o/fifo\nm o/fifo 0600\nc o/tty 4:64\n"
                  "w o/wh\nl o/l -> z");
  testlog::Capture log("internal/overlay");
  auto n = RunMerge("", t_ / "b", t_ / "c", MergeMode::HardLink);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u) << log.All();
  EXPECT_EQ(log.Count("Failed to link directory from " + t_ / "c/o" + " to " + t_ / "b/o" +
                      ": failed to link file from " + t_ / "c/o/fifo" + " to " + t_ / "b/o/fifo" +
                      ": link "),
            1u)
      << log.All();
  EXPECT_EQ(log.Count(", fallback to copy"), 1u) << log.All();
  EXPECT_EQ(
      testtree::Dump(t_ / "b"),
      "o o\np o/fifo m0600\nl o/l -> z\nd o/sub\nf o/sub/a =1\nc o/tty 4:64\nw o/wh\nf o/z =2\n");
}

TEST_F(CrossDeviceTest, CopyOpaqueDirectory) {
  testtree::Build(t_ / "b", "d o\nf o/old");
  testtree::Build(t_ / "c", "o o\nd o/sub\nf o/sub/a = 1\nm o/sub 0700");
  auto n = RunMerge("", t_ / "b", t_ / "c", MergeMode::Copy);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(testtree::Dump(t_ / "b"), "o o\nd o/sub m0700\nf o/sub/a =1\n");
}

TEST_F(CrossDeviceTest, MoveFailsAndNothingLeavesC) {
  testtree::Build(t_ / "b", "");
  testtree::Build(t_ / "c", "f x = 1\nd dir\nm dir 0700\nf dir/y\no opq\nf opq/z\nw wh");
  std::string c_before = testtree::Dump(t_ / "c");
  testlog::Capture log("internal/overlay");
  auto n = RunMerge("", t_ / "b", t_ / "c", MergeMode::Move);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // x, dir/y, opq, opq/z fail; the whiteout is simply removed from C.
  EXPECT_EQ(*n, 4u) << log.All();
  EXPECT_EQ(log.Count("Failed to merge file x: failed to move file from " + t_ / "c/x" + " to " +
                      t_ / "b/x" + ": rename " + t_ / "c/x" + " " + t_ / "b/x" +
                      ": invalid cross-device link"),
            1u)
      << log.All();
  EXPECT_EQ(log.Count("Failed to merge file opq: failed to merge opaque directory " + t_ / "c/opq" +
                      ": failed to move directory from "),
            1u)
      << log.All();
  EXPECT_EQ(testtree::Dump(t_ / "b"), "d dir m0700\n");
  EXPECT_EQ(testtree::Dump(t_ / "c"), "d dir m0700\nf dir/y\no opq\nf opq/z\nf x =1\n");
}

TEST_F(CrossDeviceTest, LinkFileNamesBothPaths) {
  testtree::Build(t_ / "c", "f x");
  testloc::OpenDir c(t_ / "c"), b(t_ / "b");
  auto s = LinkFile(c.At("x"), b.At("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(EXDEV));
  EXPECT_EQ(s.error().Text(), "failed to link file from " + t_ / "c/x" + " to " + t_ / "b/x" +
                                  ": link " + t_ / "c/x" + " " + t_ / "b/x" +
                                  ": invalid cross-device link");
}

}  // namespace
}  // namespace orvane::overlay
