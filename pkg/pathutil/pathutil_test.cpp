/*
 * Tables of inputs and expected results for the lexical path functions, plus a check of Abs
 * against the process's real working directory. Apart from that last test nothing depends on the
 * environment, and the paths in the tables need not exist. The cases concentrate on the edges:
 * empty input, repeated slashes, the root, and ".." that climbs too far.
 */
#include "pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::pathutil {
namespace {

// ".." is covered in three situations: it removes a name, it is dropped at the root, and it stays
// at the front of a relative path. "a/../.." combines the first and the last: the name goes, then
// one ".." remains.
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

// The "/a" and "/ab" cases fail under a plain prefix test, since the match must end at a
// separator. The dot-dot cases show that both sides are cleaned before they are compared.
TEST(IsWithin, Table) {
  struct Case {
    const char* name;
    const char* outer;
    const char* inner;
    bool want;
  } cases[] = {
      {"equal", "/a", "/a", true},
      {"equal, trailing slashes", "/a/", "/a//", true},
      {"below", "/usr", "/usr/share/fonts", true},
      {"below, trailing slash on outer", "/a/", "/a/b", true},
      {"name prefix is not within", "/a", "/ab", false},
      {"name prefix, trailing slash", "/a/", "/ab/", false},
      {"outer below inner", "/a/b", "/a", false},
      {"root holds an absolute path", "/", "/x/y", true},
      {"root holds itself", "/", "/", true},
      {"root, repeated slashes", "//", "///x", true},
      {"root does not hold a relative path", "/", "x", false},
      {"dot-dot in inner climbs out", "/a", "/a/b/../../c", false},
      {"dot-dot in inner stays in", "/a", "/a/b/../c", true},
      {"dot-dot in outer", "/a/../b", "/b/c", true},
      {"dot-dot above root stays at root", "/", "/../x", true},
      {"relative", "a", "a/b", true},
      {"relative against absolute", "a", "/a/b", false},
      {"absolute against relative", "/a", "a/b", false},
      {"dot holds only itself", ".", "./", true},
      {"dot and a relative name", ".", "x", false},
      {"empty is dot", "", ".", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithin(c.outer, c.inner), c.want) << c.name;
}

TEST(Join, Table) {
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("/a/", "/b/"), "/a/b");
  EXPECT_EQ(Join("/a", "."), "/a");
  // The ".." in the second element removes the last element of the first.
  EXPECT_EQ(Join("/a", "../x"), "/x");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  // An absolute later element is appended below the first one and does not replace it.
  EXPECT_EQ(Join({"/root", "/etc/orvane-ctl/orvane-ctl.conf"}),
            "/root/etc/orvane-ctl/orvane-ctl.conf");
}

// Base ignores trailing slashes but Dir cuts at the last slash, so for "./orvane-init/" both give
// "orvane-init".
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

// The two error cases differ: "/a" to "b" mixes absolute and relative, while "../a" to "b" leaves
// a ".." in the base that cannot be undone.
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
      // Stops the test on a failed result, because the next line dereferences it.
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(Abs, AgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The expected value is built from the same working directory, so the test can run anywhere.
  EXPECT_EQ(*Abs("x/./y/"), Join(cwd, "x/y"));
  EXPECT_EQ(*Abs("/p/../q"), "/q");
}

}  // namespace
}  // namespace orvane::pathutil
