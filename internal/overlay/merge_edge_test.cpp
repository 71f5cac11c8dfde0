// Single-entry calls at the edges: a source that vanished or changed its
// class, and a link across file systems. Whole merges at the edges are rows
// of merge_scenario_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/overlay/merge_run.h"
#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/open_dir.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

TEST(CopyPrimitiveTest, VanishedSourceIsAWarningAndSuccess) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "c", "f notalink");
  testutil::BuildTree(t / "b", "d existing");
  testutil::OpenDir c(t / "c"), b(t / "b");
  file::Context ctx = file::Context::ForProcess();
  testutil::StderrCapture log(/*verbose=*/true);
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
    EXPECT_EQ(log.Count("<warning> "), 1u) << log.Text();
    EXPECT_EQ(log.Count(r.warning), 1u) << log.Text();
    EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("d existing"));
    log.Clear();
  }
  // Classes that are not copied succeed without doing anything.
  EXPECT_TRUE(
      CopyEntry(ctx, c.At("notalink"), b.At("dst"), FileType::Unknown, nullptr, DstState{}));
  EXPECT_TRUE(CreateDirectory(b.At("existing")));
  EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("d existing"));
}

// A merge run again after a kill finds B's name already a name of C's file
// (or of its earlier link): replacing it leaves one name and nothing under a
// temporary name, in every mode.
TEST(MergeEdgeTest, ReplacingANameOfCsOwnFileLeavesNoTemporary) {
  ORVANE_REQUIRE_ROOT();
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    testutil::TempDir t;
    testutil::BuildTree(t / "c", "f x new\nf y other");
    testutil::BuildTree(t / "b", "f keep k");
    ASSERT_EQ(::link((t / "c/x").c_str(), (t / "b/x").c_str()), 0);
    ASSERT_EQ(::link((t / "c/y").c_str(), (t / "b/y").c_str()), 0);
    auto merger = NewMerger("", t / "b", t / "c", mode);
    ASSERT_TRUE(merger) << merger.error().Text();
    auto s = merger->Merge();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree("f keep k\nf x new\nf y other"));
  }
}

// The check before the walk keeps the listings of C's directories for it up
// to a bound; the walk reads those it did not keep itself, opaque markers
// included, and merges the same.
TEST(MergeEdgeTest, ListingsNotKeptAreReadByTheWalk) {
  ORVANE_REQUIRE_ROOT();
  const char* kA = "d d\nf d/a1 a\nd d/sub\nf d/sub/a2 a\nd o\nf o/hidden h\nf top t";
  const char* kC =
      "d d\nf d/new n\nw d/a1\nd d/sub\nf d/sub/c c\nd d/sub/deep\nf d/sub/deep/x x\n"
      "o o\nf o/only o\nd fresh\nd fresh/in\nf fresh/in/f f\nw top";
  const char* kWant =
      "d d\nf d/new n\nw d/a1\nd d/sub\nf d/sub/a2 a\nf d/sub/c c\nd d/sub/deep\n"
      "f d/sub/deep/x x\no o\nf o/only o\nd fresh\nd fresh/in\nf fresh/in/f f\nw top";
  for (MergeMode mode : {MergeMode::HardLink, MergeMode::Copy}) {
    for (size_t keep : {size_t{0}, size_t{400}, MergeRun::kKeepListingBytes}) {
      SCOPED_TRACE(std::string(ToString(mode)) + ", keep " + std::to_string(keep));
      testutil::TempDir t;
      testutil::BuildTree(t / "a", kA);
      testutil::BuildTree(t / "b", kA);
      testutil::BuildTree(t / "c", kC);
      sys::UniqueFd b(::open((t / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(b);
      const std::string la = t / "a", lb = t / "b", lc = t / "c";
      MergeRun run(la, lb, lc, mode, b.get(), 0, keep);
      auto s = run.Prepare();
      ASSERT_TRUE(s) << s.error().Text();
      s = run.Run();
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(testutil::BriefDump(t / "b"), testutil::BriefTree(kWant));
    }
  }
}

class CrossDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HavePrivateRootNamespace()) GTEST_SKIP() << testutil::RootSkipReason();
    testutil::MountTmpfs(t_ / "b", "size=16m");
  }
  testutil::TempDir t_;
};

TEST_F(CrossDeviceTest, LinkFileNamesBothPaths) {
  testutil::BuildTree(t_ / "c", "f x");
  testutil::OpenDir c(t_ / "c"), b(t_ / "b");
  auto s = LinkFile(c.At("x"), b.At("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().HasErrno(EXDEV));
  EXPECT_EQ(s.error().Text(), "failed to link file from " + t_ / "c/x" + " to " + t_ / "b/x" +
                                  ": link " + t_ / "c/x" + " " + t_ / "b/x" +
                                  ": invalid cross-device link");
}

}  // namespace
}  // namespace orvane::overlay
