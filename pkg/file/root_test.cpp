#include "pkg/file/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "pkg/sys/inroot.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testutil::TempDir;

// A root with links that lead out of it, absolute and relative, and a tree
// beside it that must never be touched.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_ / "root/in/deep");
    std::filesystem::create_directories(base_ / "outside/x");
    testutil::WriteFile(base_ / "outside/x/f", "1");
    testutil::WriteFile(base_ / "root/in/f", "1");
    const std::string out = base_ / "outside";
    ASSERT_EQ(::symlink(out.c_str(), (root_path() + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../../../../../../../../outside", (root_path() + "/in/rel").c_str()), 0);
    ASSERT_EQ(::symlink("/in", (root_path() + "/inlink").c_str()), 0);
    auto r = Root::Open(root_path());
    ASSERT_TRUE(r) << r.error().Text();
    root_ = std::move(*r);
  }
  std::string root_path() const { return base_ / "root"; }
  std::string outside() const { return base_ / "outside"; }

  TempDir base_;
  Root root_;
};

TEST_F(RootTest, OpensOnlyBelowTheRoot) {
  struct Case {
    const char* rel;
    int err;  // 0: opens, and lies below the root
  } cases[] = {
      {"in/f", 0},         {"inlink/f", 0},        {"/in/../in/f", 0},  {"../../in/f", 0},
      {"abs/x/f", ENOENT}, {"in/rel/x/f", ENOENT}, {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = root_.Open(c.rel, O_RDONLY);
    if (c.err != 0) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().HasErrno(c.err)) << fd.error().Text();
      EXPECT_EQ(fd.error().Text().rfind("open " + root_.Show(c.rel) + ": ", 0), 0u)
          << fd.error().Text();
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Text();
    auto real = sys::FdPath(fd->get());
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->starts_with(root_path() + "/")) << *real;
  }
}

TEST_F(RootTest, MakeDirsCreatesInsideTheRoot) {
  struct Case {
    const char* rel;
    const char* made;  // where the last directory appears, below the root
  } cases[] = {
      {"a/b/c", "a/b/c"},
      {"inlink/new", "in/new"},
      {"in/deep/../up", "in/up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = root_.MakeDirs(c.rel, 0755);
    ASSERT_TRUE(fd) << fd.error().Text();
    EXPECT_TRUE(std::filesystem::is_directory(root_path() + "/" + c.made));
  }
  // Through a link whose target lies outside: refused, nothing made there.
  for (const char* rel : {"abs/new", "in/rel/new"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(root_.MakeDirs(rel, 0755));
  }
  EXPECT_FALSE(std::filesystem::exists(outside() + "/new"));
}

TEST_F(RootTest, RemoveTreeNeverFollowsALink) {
  // Links are removed as links; a path through one is resolved inside the
  // root, where nothing lies.
  for (const char* rel : {"abs/x", "in/rel/x", "abs", "in/rel"}) {
    SCOPED_TRACE(rel);
    auto gone = root_.RemoveTree(rel);
    ASSERT_TRUE(gone) << gone.error().Text();
  }
  EXPECT_EQ(testutil::ReadFile(outside() + "/x/f"), "1");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_path() + "/abs")));
  auto gone = root_.RemoveTree("inlink/deep");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE(std::filesystem::exists(root_path() + "/in/deep"));
  EXPECT_FALSE(root_.RemoveTree("/"));
}

}  // namespace
}  // namespace orvane::file
