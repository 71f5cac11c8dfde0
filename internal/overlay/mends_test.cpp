// Safety properties of the merge that go beyond the plain rules: private and
// exclusive creation, no link followed on either side, deep trees, moves that
// never replace a directory, socket names taken literally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/testloc.h"
#include "internal/overlay/testlog.h"
#include "internal/overlay/testtree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

using testloc::OpenDir;

// Makes the directory `path` immutable: nothing in it can be created,
// renamed or removed.
void SetImmutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  ::close(fd);
}

Status RunMerge(const std::string& a, const std::string& b, const std::string& c, MergeMode mode,
                uint64_t* skipped = nullptr) {
  auto m = NewMerger(a, b, c, mode);
  if (!m) return Fail(m.error());
  Status s = m->Merge();
  if (skipped != nullptr) *skipped = m->Skipped();
  return s;
}

TEST(MendTest, CopyCreatesExclusivelyAndNeverThroughALink) {
  ORVANE_REQUIRE_ROOT();
  // A symbolic link standing at the destination (put there after B's entry
  // was removed) must not lead the copy into its target.
  testutil::TempDir t;
  testtree::Build(t / "c", "f x = payload\nm x 4755");
  testtree::Build(t / "victim", "f passwd = root");
  testtree::Build(t / "b", "l x -> " + t / "victim/passwd");
  OpenDir c(t / "c"), b(t / "b");
  OpContext ctx = OpContext::ForProcess();
  auto s = CopyFile(ctx, c.At("x"), b.At("x"), DstState{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(EEXIST)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "failed to open destination path " + t / "b/x" + ": open " +
                                  t / "b/x" + ": file exists");
  EXPECT_EQ(testutil::ReadFile(t / "victim/passwd"), "root");
  EXPECT_EQ(testtree::Dump(t / "b"), "l x -> " + t / "victim/passwd" + "\n");
}

TEST(MendTest, SourceIsOpenedWithoutFollowingALink) {
  ORVANE_REQUIRE_ROOT();
  // The entry was a file when classified and is a link to a set-user-ID
  // program by the time it is copied: nothing may be created from the
  // link's target.
  testutil::TempDir t;
  testtree::Build(t / "other", "f su = secret\nu su 0:0\nm su 4755");
  testtree::Build(t / "c", "l x -> " + t / "other/su");
  testtree::Build(t / "b", "");
  OpenDir c(t / "c"), b(t / "b");
  OpContext ctx = OpContext::ForProcess();
  auto s = CopyFile(ctx, c.At("x"), b.At("x"), DstState{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(ELOOP)) << s.error().Text();
  EXPECT_EQ(testtree::Dump(t / "b"), "");
}

TEST(MendTest, FailedCopyRemovesItsDestination) {
  ORVANE_REQUIRE_ROOT();
  // A full file system stops the merge; the half-made copy goes.
  testutil::TempDir t;
  testtree::Build(t / "c", "f small = s");
  testutil::WriteFile(t / "c/big", std::string(1 << 20, 'x'));
  testutil::MountTmpfs(t / "b", "size=256k");
  testlog::Capture log("internal/overlay");
  uint64_t skipped = 0;
  auto s = RunMerge("", t / "b", t / "c", MergeMode::Copy, &skipped);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(ENOSPC)) << s.error().Text();
  EXPECT_EQ(s.error().Text().rfind("failed to merge file big: failed to copy from " + t / "c/big" +
                                       " to " + t / "b/big" + ": failed to copy file from ",
                                   0),
            0u)
      << s.error().Text();
  EXPECT_EQ(log.Count("warning: "), 0u) << log.All();
  EXPECT_EQ(testtree::Dump(t / "b"), "");
}

TEST(MendTest, FailedNodeCopiesRemoveTheirDestination) {
  ORVANE_REQUIRE_ROOT();
  // ramfs keeps no extended attributes: each copy fails at its last step,
  // after the destination was created, and must take it away again.
  testutil::TempDir t;
  testtree::Build(t / "c", R"(
    f file = 1
    c dev 4:64
    p fifo
    l link -> file
  )");
  for (const char* name : {"file", "dev", "fifo", "link"}) {
    ASSERT_EQ(::lsetxattr((t / "c/" + name).c_str(), "trusted.x", "1", 1, 0), 0) << name;
  }
  testtree::Build(t / "b", "");
  ASSERT_EQ(::mount("ramfs", (t / "b").c_str(), "ramfs", 0, nullptr), 0);
  testlog::Capture log("internal/overlay");
  uint64_t skipped = 0;
  ASSERT_TRUE(RunMerge("", t / "b", t / "c", MergeMode::Copy, &skipped));
  EXPECT_EQ(skipped, 4u) << log.All();
  EXPECT_EQ(log.Count("failed to sync file metadata for " + t / "b/dev" +
                      ": failed to sync xattrs for " + t / "b/dev"),
            1u)
      << log.All();
  EXPECT_EQ(testtree::Dump(t / "b"), "");
}

TEST(MendTest, SetUserIdCopyNeverForeignOwned) {
  ORVANE_REQUIRE_ROOT();
  // The final state: the source's owner, then its mode with set-user-ID.
  testutil::TempDir t;
  testtree::Build(t / "c", "f tool = x\nu tool 1234:1235\nm tool 4755\nf root = r\nm root 6711");
  testtree::Build(t / "b", "");
  ASSERT_TRUE(RunMerge("", t / "b", t / "c", MergeMode::Copy));
  EXPECT_EQ(testtree::Dump(t / "b"), "f root m6711 =r\nf tool m4755 u1234:1235 =x\n");
}

TEST(MendTest, LayerBParentSymlinkIsNeverFollowed) {
  ORVANE_REQUIRE_ROOT();
  // B's "sub" is a link out of B and cannot be replaced (B's root is immutable), so
  // the directory rule fails; the entries below must not land in the link's
  // target.
  testutil::TempDir t;
  testtree::Build(t / "outside", "f existing = e");
  testutil::MountTmpfs(t / "b");
  testtree::Build(t / "b", "l sub -> " + t / "outside");
  testtree::Build(t / "c", "d sub\nf sub/new = n\nw sub/existing\nd sub/dir");
  SetImmutable(t / "b");
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    SCOPED_TRACE(ToString(mode));
    testlog::Capture log("internal/overlay");
    uint64_t skipped = 0;
    ASSERT_TRUE(RunMerge("", t / "b", t / "c", mode, &skipped));
    EXPECT_EQ(skipped, 3u) << log.All();
    EXPECT_EQ(testtree::Dump(t / "outside"), "f existing =e\n");
  }
}

TEST(MendTest, LayerBSymlinkParentIsNotExistWhenClassifying) {
  ORVANE_REQUIRE_ROOT();
  // Two layers, B's root immutable: C's whiteout below "sub" would remove the file
  // in the link's target if B's "sub/existing" were looked up through it.
  testutil::TempDir t;
  testtree::Build(t / "outside", "f existing = e");
  testutil::MountTmpfs(t / "b");
  testtree::Build(t / "b", "l sub -> " + t / "outside");
  testtree::Build(t / "c", "w sub/existing");
  SetImmutable(t / "b");
  ASSERT_TRUE(RunMerge("", t / "b", t / "c", MergeMode::Copy));
  EXPECT_EQ(testtree::Dump(t / "outside"), "f existing =e\n");
}

TEST(MendTest, LayerASymlinkParentIsNotFollowed) {
  ORVANE_REQUIRE_ROOT();
  // A's "lib" points into the running system. Looking up "lib/libc.so" in A
  // through it would find a file and make the merge create a whiteout that
  // the overlay never showed.
  testutil::TempDir t;
  testtree::Build(t / "sys", "f libc.so = c");
  testtree::Build(t / "a", "l lib -> " + t / "sys");
  testtree::Build(t / "b", "");
  testtree::Build(t / "c", "d lib\nw lib/libc.so\nf lib/new = n");
  ASSERT_TRUE(RunMerge(t / "a", t / "b", t / "c", MergeMode::Copy));
  EXPECT_EQ(testtree::Dump(t / "b"), "d lib\nf lib/new =n\n");
}

// Creates a chain of `depth` directories named by `name` below `dir_fd` and
// a file "leaf" at the bottom, all through descriptors.
void MakeDeep(int dir_fd, const std::string& name, int depth) {
  sys::UniqueFd cur(::dup(dir_fd));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
    sys::UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next.valid());
    cur = std::move(next);
  }
  int fd = ::openat(cur.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "deep", 4), 4);
  ::close(fd);
}

std::string ReadDeep(int dir_fd, const std::string& name, int depth) {
  sys::UniqueFd cur(::dup(dir_fd));
  for (int i = 0; i < depth; ++i) {
    cur.Reset(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cur) return "missing level " + std::to_string(i);
  }
  sys::UniqueFd f(::openat(cur.get(), "leaf", O_RDONLY | O_CLOEXEC));
  char buf[16];
  ssize_t n = f ? ::read(f.get(), buf, sizeof(buf)) : -1;
  return n < 0 ? "missing leaf" : std::string(buf, static_cast<size_t>(n));
}

TEST(MendTest, TreeDeeperThanThePathLimit) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "c", "");
  testtree::Build(t / "b", "");
  const std::string name(100, 'd');
  const int depth = 45;  // 45 * 101 bytes: past PATH_MAX
  {
    OpenDir c(t / "c");
    MakeDeep(c.fd.get(), name, depth);
  }
  for (MergeMode mode : {MergeMode::Copy, MergeMode::HardLink, MergeMode::Move}) {
    SCOPED_TRACE(ToString(mode));
    testtree::Build(t / "b", "");
    testlog::Capture log("internal/overlay");
    uint64_t skipped = 0;
    ASSERT_TRUE(RunMerge("", t / "b", t / "c", mode, &skipped));
    EXPECT_EQ(skipped, 0u) << log.All();
    OpenDir b(t / "b");
    EXPECT_EQ(ReadDeep(b.fd.get(), name, depth), "deep");
  }
}

TEST(MendTest, MovesRefuseAnEmptyDirectory) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testtree::Build(t / "c", "d dir\nf dir/x\nf file = new\nf file2 = new2");
  testtree::Build(t / "b", "d dir\nd file\nf file2 = old");
  OpenDir c(t / "c"), b(t / "b");

  auto d = MoveDirectory(c.At("dir"), b.At("dir"));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().HasErrno(EEXIST)) << d.error().Text();
  EXPECT_EQ(d.error().Text(), "failed to move directory from " + t / "c/dir" + " to " +
                                  t / "b/dir" + ": rename " + t / "c/dir" + " " + t / "b/dir" +
                                  ": file exists");
  auto f = MoveFile(c.At("file"), b.At("file"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().HasErrno(EEXIST)) << f.error().Text();
  // A file at the destination is replaced as rename always does.
  ASSERT_TRUE(MoveFile(c.At("file2"), b.At("file2")));
  EXPECT_EQ(testtree::Dump(t / "b"), "d dir\nd file\nf file2 =new2\n");
  EXPECT_EQ(testtree::Dump(t / "c"), "d dir\nf dir/x\nf file =new\n");
}

TEST(MendTest, SocketNamesAreFileNames) {
  ORVANE_REQUIRE_ROOT();
  // "@name" is a file in B, never an abstract socket address.
  testutil::TempDir t;
  testtree::Build(t / "c", "s @ctl\nd run\ns run/@x");
  testtree::Build(t / "b", "");
  ASSERT_TRUE(RunMerge("", t / "b", t / "c", MergeMode::Copy));
  EXPECT_EQ(testtree::Dump(t / "b"), "s @ctl\nd run\ns run/@x\n");
}

}  // namespace
}  // namespace orvane::overlay
