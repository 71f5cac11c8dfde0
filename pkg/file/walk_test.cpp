/*
 * Runs the tree walk over small real trees and compares the entries its callback receives, in
 * order, with fixed lists. Covered are the sorting, the way the root and its children are named,
 * what each callback result does to the rest of the walk, and entries that are missing or vanish
 * midway. Several tests share one tree description, so a change to it alters their expected lists
 * too. The last test goes past PATH_MAX and also copies, links and measures the deep tree.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testutil::TempDir;

// ASSERT_EQ needs a function returning void, and a failure ends only this helper; the calling test
// carries on.
void Mkdir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }

// Both lists grow together, so an index means the same entry in each.
struct Seen {
  std::vector<std::string> rels;
  std::vector<std::string> paths;
};

// The names are picked for their order. "B" sorts before "a" and the bytes of "\xc3\xa9" after all
// ASCII. "a.b" comes after everything below "a", though a sort of full paths would put it first,
// since '.' is less than '/'.
constexpr const char kTree[] =
    "d a\nf a/z x\nd a/sub\nf a/sub/1 x\nf a.b x\n"
    "f B x\nf \xc3\xa9 x\nl link -> a\nd e\nf e/x x\n";

TEST(WalkTest, ByteOrderDirectoryFirstLinksNotFollowed) {
  TempDir tmp;
  std::string root = tmp / "root";
  Mkdir(root);
  testutil::BuildTree(root, kTree);
  for (bool stat_all : {true, false}) {
    SCOPED_TRACE(stat_all);
    Seen seen;
    auto st = Walk(
        root,
        [&](const WalkEntry& e) -> Result<WalkAction> {
          EXPECT_EQ(e.err, nullptr);
          // Must work in both modes: without stat_all a file may arrive with no status, and Stat
          // then fetches it relative to the directory's descriptor.
          auto s = e.Stat();
          EXPECT_TRUE(s);
          if (s) {
            EXPECT_EQ((*s)->st_mode & S_IFMT, e.type) << e.path;
          }
          if (e.type == S_IFDIR) {
            EXPECT_GE(e.fd, 0);
          }
          // The reverse is not checked, because a file's status is also read when the directory
          // entry does not tell its type.
          if (stat_all || e.type == S_IFDIR) {
            EXPECT_NE(e.st, nullptr);
          }
          seen.rels.emplace_back(e.rel);
          seen.paths.push_back(e.path);
          return WalkAction::kContinue;
        },
        WalkOptions{.stat_all = stat_all});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(seen.rels, (std::vector<std::string>{".", "B", "a", "a/sub", "a/sub/1", "a/z", "a.b",
                                                   "e", "e/x", "link", "\xc3\xa9"}));
    EXPECT_EQ(seen.paths[0], root);
    EXPECT_EQ(seen.paths[4], root + "/a/sub/1");
  }
}

// WalkAt starts from an entry of an open directory: a link in the path
// shown, or at the entry itself, is never followed.
TEST(WalkTest, FromADirectoryDescriptor) {
  TempDir tmp;
  Mkdir(tmp / "root");
  testutil::BuildTree(tmp / "root", kTree);
  // As the starting entry this link is reported once, as ".", and the tree behind it is not
  // entered.
  ASSERT_EQ(::symlink("root", (tmp / "alias").c_str()), 0);
  sys::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::vector<std::string> rels;  // "!" for an entry reported with an error
  } cases[] = {
      {"root", {".", "B", "a", "a/sub", "a/sub/1", "a/z", "a.b", "e", "e/x", "link", "\xc3\xa9"}},
      {"alias", {"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rels;
    // The "/shown/" path is only a label for what is reported; the entries are reached through the
    // descriptor.
    auto st = WalkAt(dir.get(), c.name, "/shown/" + std::string(c.name),
                     [&](const WalkEntry& e) -> Result<WalkAction> {
                       EXPECT_EQ(e.err, nullptr);
                       if (e.depth == 0) {
                         EXPECT_EQ(e.path, "/shown/" + std::string(c.name));
                       }
                       rels.emplace_back(e.rel);
                       return WalkAction::kContinue;
                     });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rels, c.rels);
  }
}

// The root is reported exactly as given, while its children are named from the cleaned form.
// "r/./" below tmp is itself reported with the "/./", but its child as "r/x"; the child of "." is
// plain "x".
TEST(WalkTest, RootForms) {
  TempDir tmp;
  testutil::BuildTree(tmp.path(), "d r\nf r/x x");
  struct Case {
    std::string root, want_child;
    std::string cwd;
  } cases[] = {
      {tmp / "r/", tmp / "r/x", ""},
      {tmp / "r/./", tmp / "r/x", ""},
      {".", "x", tmp / "r"},
      {"r", "r/x", tmp.path()},
  };
  // The returned buffer comes from malloc, so it is copied into a string and then freed.
  char* cwd = get_current_dir_name();
  std::string before = cwd;
  free(cwd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    if (!c.cwd.empty()) {
      ASSERT_EQ(::chdir(c.cwd.c_str()), 0);
    }
    std::vector<std::string> paths;
    ASSERT_TRUE(Walk(c.root, [&](const WalkEntry& e) -> Result<WalkAction> {
      paths.push_back(e.path);
      return WalkAction::kContinue;
    }));
    EXPECT_EQ(paths, (std::vector<std::string>{c.root, c.want_child}));
    // Goes back after each case, so that no later case or test depends on the directory this one
    // chose.
    ASSERT_EQ(::chdir(before.c_str()), 0);
  }
}

TEST(WalkTest, CallbackResults) {
  TempDir tmp;
  std::string root = tmp / "root";
  Mkdir(root);
  testutil::BuildTree(root, kTree);
  // `at` is the relative path whose callback gives `result`; other entries continue. In both cases
  // that skip from a file, that file is the last sorted name in its directory ("1" in "a/sub", "z"
  // after "sub" in "a"), so no sibling is left to drop and the whole tree is expected.
  struct Case {
    const char* name;
    std::string at;
    Result<WalkAction> result;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"skip a directory",
       "a",
       WalkAction::kSkipDir,
       {".", "B", "a", "a.b", "e", "e/x", "link", "\xc3\xa9"},
       ""},
      {"skip from a file skips its siblings",
       "a/sub/1",
       WalkAction::kSkipDir,
       {".", "B", "a", "a/sub", "a/sub/1", "a/z", "a.b", "e", "e/x", "link", "\xc3\xa9"},
       ""},
      {"skip from a first file",
       "a/z",
       WalkAction::kSkipDir,
       {".", "B", "a", "a/sub", "a/sub/1", "a/z", "a.b", "e", "e/x", "link", "\xc3\xa9"},
       ""},
      {"skip the root", ".", WalkAction::kSkipDir, {"."}, ""},
      {"stop", "a/sub", WalkAction::kStop, {".", "B", "a", "a/sub"}, ""},
      {"error",
       "a.b",
       Fail(Error::New("boom")),
       {".", "B", "a", "a/sub", "a/sub/1", "a/z", "a.b"},
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    auto st = Walk(root, [&](const WalkEntry& e) -> Result<WalkAction> {
      // Recorded before the result is returned, so the entry that skips, stops or fails still
      // appears in the expected list.
      seen.emplace_back(e.rel);
      if (e.rel == c.at) return c.result;
      return WalkAction::kContinue;
    });
    EXPECT_EQ(seen, c.want);
    // Stopping counts as success, just like a full walk; only an error returned by the callback
    // makes the walk fail, with its text unchanged.
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(WalkTest, MissingRootAndVanishingEntries) {
  TempDir tmp;
  std::string missing = tmp / "missing";
  std::vector<std::string> errs;
  // A missing root is handed to the callback as an entry with an error. Whether the walk fails is
  // then up to the callback, and continuing makes it succeed.
  auto st = Walk(missing, [&](const WalkEntry& e) -> Result<WalkAction> {
    EXPECT_EQ(e.st, nullptr);
    errs.push_back(e.err != nullptr ? e.err->Text() : "");
    return WalkAction::kContinue;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(errs, std::vector<std::string>{"lstat " + missing + ": no such file or directory"});

  std::string root = tmp / "root";
  Mkdir(root);
  testutil::BuildTree(root, "f a x\nd b\nf b/x x\nf c x");
  for (bool stat_all : {true, false}) {
    SCOPED_TRACE(stat_all);
    // Puts back "d" and "e", which the previous pass removed.
    testutil::BuildTree(root, "d d\nf d/x x\nf e x");
    std::vector<std::string> seen;
    st = Walk(
        root,
        [&](const WalkEntry& e) -> Result<WalkAction> {
          // The root's names were all read before "a" is reported, so "d" and "e" are still
          // visited after they are gone.
          if (e.rel == "a") {  // remove later siblings after their names were read
            ::unlink((root + "/d/x").c_str());
            ::rmdir((root + "/d").c_str());
            ::unlink((root + "/e").c_str());
          }
          seen.push_back(std::string(e.rel) +
                         (e.err != nullptr && e.err->HasErrno(ENOENT) ? " ENOENT" : ""));
          return WalkAction::kContinue;
        },
        WalkOptions{.stat_all = stat_all});
    EXPECT_TRUE(st);
    // A vanished directory is always noticed; a vanished file only when its
    // status is read.
    std::vector<std::string> want = {
        ".", "a", "b", "b/x", "c", "d ENOENT", stat_all ? "e ENOENT" : "e"};
    EXPECT_EQ(seen, want);
  }
}

TEST(WalkTest, DeeperThanThePathLimit) {
  TempDir tmp;
  std::string root = tmp / "deep";
  Mkdir(root);
  // Create the chain relative to descriptors: its full path is far longer
  // than PATH_MAX.
  std::string name(200, 'n');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 40 levels of 201 bytes each, slash included, add 8040 bytes to the root's path, against a
  // PATH_MAX of 4096. A single name of 200 bytes stays within the 255 allowed.
  const int kDepth = 40;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // One check covers both calls, since close fails on the -1 of a failed openat.
  ASSERT_EQ(::close(::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
  ::close(fd);

  int dirs = 0, files = 0;
  size_t longest = 0;
  auto st = Walk(root, [&](const WalkEntry& e) -> Result<WalkAction> {
    // Turns a reported error into a failed walk, so trouble at any depth shows up in the check
    // below.
    if (e.err != nullptr) return Fail(*e.err);
    (e.type == S_IFDIR ? dirs : files)++;
    longest = std::max(longest, e.path.size());
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(st) << st.error().Text();
  // The root counts as a directory as well, which makes 41.
  EXPECT_EQ(dirs, kDepth + 1);
  EXPECT_EQ(files, 1);
  EXPECT_GT(longest, size_t{PATH_MAX});

  // Copying it works the same way, and so does measuring it.
  ASSERT_TRUE(LinkOrCopyDir(root, tmp / "copy", false));
  ASSERT_TRUE(LinkOrCopyDir(root, tmp / "link", true));
  auto a = CalculateDiskUsage(tmp / "copy", 0);
  ASSERT_TRUE(a) << a.error().Text();
  // Clean up with a shell: the test's own removal uses full paths.
  EXPECT_EQ(testutil::RunShell("rm -rf " + tmp.path() + "/deep " + tmp.path() + "/copy " +
                               tmp.path() + "/link"),
            0);
}

}  // namespace
}  // namespace orvane::file
