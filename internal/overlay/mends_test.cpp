// Safety properties of the merge that go beyond the plain rules: exclusive
// creation, no link followed on either side, deep trees, moves that never
// replace a directory. Whole merges under faults are rows of
// merge_scenario_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/open_dir.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

using testutil::OpenDir;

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
  testutil::BuildTree(t / "c", "f x payload mode=4755");
  testutil::BuildTree(t / "victim", "f passwd root");
  testutil::BuildTree(t / "b", "l x -> " + t / "victim/passwd");
  OpenDir c(t / "c"), b(t / "b");
  file::Context ctx = file::Context::ForProcess();
  auto s = CopyFile(ctx, c.At("x"), b.At("x"), DstState{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(EEXIST)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "failed to open destination path " + t / "b/x" + ": open " +
                                  t / "b/x" + ": file exists");
  EXPECT_EQ(testutil::ReadFile(t / "victim/passwd"), "root");
  EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("l x -> " + t / "victim/passwd"));
}

TEST(MendTest, SourceIsOpenedWithoutFollowingALink) {
  ORVANE_REQUIRE_ROOT();
  // The entry was a file when classified and is a link to a set-user-ID
  // program by the time it is copied: nothing may be created from the
  // link's target.
  testutil::TempDir t;
  testutil::BuildTree(t / "other", "f su secret owner=0:0 mode=4755");
  testutil::BuildTree(t / "c", "l x -> " + t / "other/su");
  testutil::BuildTree(t / "b", "");
  OpenDir c(t / "c"), b(t / "b");
  file::Context ctx = file::Context::ForProcess();
  auto s = CopyFile(ctx, c.At("x"), b.At("x"), DstState{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(ELOOP)) << s.error().Text();
  EXPECT_EQ(testutil::BriefDump(t / "b"), "");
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
  testutil::BuildTree(t / "c", "");
  testutil::BuildTree(t / "b", "");
  const std::string name(100, 'd');
  const int depth = 45;  // 45 * 101 bytes: past PATH_MAX
  {
    OpenDir c(t / "c");
    MakeDeep(c.fd.get(), name, depth);
  }
  for (MergeMode mode : {MergeMode::Copy, MergeMode::HardLink, MergeMode::Move}) {
    SCOPED_TRACE(ToString(mode));
    testutil::BuildTree(t / "b", "");
    testutil::StderrCapture log(/*verbose=*/true);
    uint64_t skipped = 0;
    ASSERT_TRUE(RunMerge("", t / "b", t / "c", mode, &skipped));
    EXPECT_EQ(skipped, 0u) << log.Text();
    OpenDir b(t / "b");
    EXPECT_EQ(ReadDeep(b.fd.get(), name, depth), "deep");
  }
}

TEST(MendTest, MovesRefuseAnEmptyDirectory) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "c", "d dir\nf dir/x\nf file new\nf file2 new2");
  testutil::BuildTree(t / "b", "d dir\nd file\nf file2 old");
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
  EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("d dir\nd file\nf file2 new2"));
  EXPECT_EQ(testutil::BriefDump(t / "c"), testutil::BriefTree("d dir\nf dir/x\nf file new"));
}

}  // namespace
}  // namespace orvane::overlay
