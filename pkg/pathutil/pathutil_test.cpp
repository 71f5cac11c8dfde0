#include "pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::pathutil {
namespace {

TEST(Clean, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"/a/b/../../..", "/"},
      {"/a/../b/c", "/b/c"},
      {"abc/./../def", "def"},
      {"/a/b/", "/a/b"},
      {"a/b/c/../d", "a/b/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Join, Table) {
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("/a/", "/b/"), "/a/b");
  EXPECT_EQ(Join("/a", "."), "/a");
  EXPECT_EQ(Join("/a", "../x"), "/x");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join({"/root", "/etc/orvane-ctl/orvane-ctl.conf"}),
            "/root/etc/orvane-ctl/orvane-ctl.conf");
}

TEST(BaseDir, Table) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"/usr/bin/orvane-writable", "orvane-writable", "/usr/bin"},
      {"orvane-init", "orvane-init", "."},
      {"./orvane-init/", "orvane-init", "orvane-init"},
      {"/a", "a", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

TEST(Rel, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  } cases[] = {
      {"/a", "/a", "."},      {"/a", "/a/b/c", "b/c"}, {"/a/b", "/a/c", "../c"},
      {"/", "/x/y", "x/y"},   {"a", "a/b", "b"},       {"/a", "b", nullptr},
      {"../a", "b", nullptr}, {"a/b", "a", ".."},      {".", "x", "x"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(Abs, AgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Abs("x/./y/"), Join(cwd, "x/y"));
  EXPECT_EQ(*Abs("/p/../q"), "/q");
}

}  // namespace
}  // namespace orvane::pathutil
