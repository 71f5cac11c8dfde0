// Single-entry calls at the edges: a source that vanished or changed its
// class, and a link across file systems. Whole merges at the edges are rows
// of merge_scenario_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/overlay/merger.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/testloc.h"
#include "internal/overlay/testlog.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

TEST(CopyPrimitiveTest, VanishedSourceIsAWarningAndSuccess) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "c", "f notalink");
  testutil::BuildTree(t / "b", "d existing");
  testloc::OpenDir c(t / "c"), b(t / "b");
  file::Context ctx = file::Context::ForProcess();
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
