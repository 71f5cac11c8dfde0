/*
 * Exercises guarded tree removal, copies of files and trees, and two renames on real directories.
 * Each test runs a table of cases: it builds entries with plain system calls, performs the
 * operation, then checks what is left on disk by names, contents, inodes or ACL attributes.
 * KeepGuard feeds refusals to the removal, and Acls reduces an entry's ACLs to a short string that
 * a table can hold.
 */
#include "pkg/file/entry_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "pkg/file/file.h"
#include "pkg/file/names.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::Names;
using testutil::TempDir;

// Keeps every entry named "keep", and refuses to enter one named "stop".
class KeepGuard : public TreeGuard {
 public:
  // Gives an error for "stop", which ends the removal, false for "keep", and true for other names
  // because strcmp is then nonzero. The error carries the path passed in, so a test can tell which
  // entry was asked about.
  Result<bool> MayRemove(int, const char* name, std::string_view path) const override {
    if (std::strcmp(name, "stop") == 0) return Fail(Error::New("refused " + std::string(path)));
    return std::strcmp(name, "keep") != 0;
  }
};

TEST(RemoveTreeAtTest, GuardsAndLinks) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool guarded;
    bool all_gone;
    std::set<std::string> left;  // names left in the top directory
    std::string err;
  } cases[] = {
      {"unguarded", false, true, {"outside"}, ""},
      {"kept entries keep their directories", true, false, {"outside", "t"}, ""},
  };
  // Both cases build the same tree: t holds d, e and link, and d holds keep and x. Unguarded, t
  // goes as a whole; guarded, keep holds back d and t, while x, e and link still go.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string t = tmp / "t";
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "outside").c_str(), 0755), 0);
    testutil::WriteFile(tmp / "outside/f", "stays");
    testutil::WriteFile(t + "/d/keep", "k");
    testutil::WriteFile(t + "/d/x", "x");
    testutil::WriteFile(t + "/e", "e");
    // A removal that followed this link would delete outside/f, which is read back below.
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (t + "/link").c_str()), 0);
    sys::UniqueFd top(::open(tmp.path().c_str(), kDirOpenFlags));
    KeepGuard guard;
    std::string path = t;
    // The entry is looked up by name in the open top directory; path serves messages and the
    // guard. DT_UNKNOWN leaves the removal to find out that t is a directory.
    auto gone = RemoveTreeAt(top.get(), "t", DT_UNKNOWN, path, c.guarded ? &guard : nullptr);
    ASSERT_TRUE(gone) << gone.error().Text();
    EXPECT_EQ(*gone, c.all_gone);
    EXPECT_EQ(path, t) << "the path is restored";
    EXPECT_EQ(Names(tmp.path()), c.left);
    EXPECT_EQ(testutil::ReadFile(tmp / "outside/f"), "stays");
    if (!c.all_gone) {
      EXPECT_EQ(Names(t), std::set<std::string>{"d"});
      EXPECT_EQ(Names(t + "/d"), std::set<std::string>{"keep"});
    }
  }
  // A guard's error stops the removal and is returned unchanged.
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
  testutil::WriteFile(tmp / "d/stop", "");
  std::string path = tmp / "d";
  KeepGuard guard;
  auto r = RemoveTreeAt(AT_FDCWD, path.c_str(), DT_DIR, path, &guard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused " + (tmp / "d/stop"));
  // A missing entry is success.
  EXPECT_TRUE(RemoveTreeAt(AT_FDCWD, (tmp / "none").c_str(), DT_UNKNOWN, path));
}

// The ACL attributes of `path`: "access default", "access", "default" or "".
std::string Acls(const std::string& path) {
  std::string out;
  for (const char* name : {xattrutil::kAclAccessXattr, xattrutil::kAclDefaultXattr}) {
    // A zero-size query returns the value's length without reading it, so only presence counts.
    // Any failure, a missing path included, is taken as the attribute being absent.
    if (::lgetxattr(path.c_str(), name, nullptr, 0) < 0) continue;
    if (!out.empty()) out += " ";
    // Compares pointers, not text, which works because name was copied from this same constant in
    // the list above.
    out += name == xattrutil::kAclAccessXattr ? "access" : "default";
  }
  return out;
}

// Copies made into a directory with a default ACL end with exactly the
// source's ACL attributes, whichever copy made them.
// The two renames that keep what stands at the new name: every kind of
// entry there, and a free name.
// The hook before naming sees the destination's name still free, and its
// error leaves the name free and comes back unchanged; a plain file and a
// further name of a copied file with several links alike.
TEST(CopyLeafAtTest, AskedBeforeARegularFileIsNamed) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool second_link;  // the source is a further name of an already copied file
    bool refuse;
  } cases[] = {
      {"named once allowed", false, false},
      {"refused", false, true},
      {"link to the first copy allowed", true, false},
      {"link to the first copy refused", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "dst").c_str(), 0755), 0);
    testutil::WriteFile(tmp / "src/f", "content");
    // f and g are one inode with two links in all four cases. Where second_link is false the map
    // of copies stays empty, so g gets a copy of its own.
    ASSERT_EQ(::link((tmp / "src/f").c_str(), (tmp / "src/g").c_str()), 0);
    sys::UniqueFd src(::open((tmp / "src").c_str(), kDirOpenFlags));
    sys::UniqueFd dst(::open((tmp / "dst").c_str(), kDirOpenFlags));
    Context ctx = Context::ForProcess();
    Context::LinkMap links;
    // Holds the address of links, so an entry added after the first copy is visible to the second.
    const LinkedCopies copies[] = {{&links, dst.get()}};
    const std::function<Status()>* ask = nullptr;
    // Captures ask by reference: it is still null during the preparatory copy of f and points to
    // the hook for g, so asked counts the second copy alone.
    auto Copy = [&](const Entry& from, const Entry& to) {
      return CopyLeafAt(ctx, from, from.Path(), to, to.Path(),
                        {.type = S_IFREG, .unnamed = true, .links = copies, .before_naming = ask});
    };
    if (c.second_link) {
      auto first = Copy(Entry{src.get(), ENOENT, "f", tmp.path(), "src/f"},
                        Entry{dst.get(), ENOENT, "f", tmp.path(), "dst/f"});
      ASSERT_TRUE(first && first->multi);
      // CopyLeafAt sees the map as const, so the caller records the copy, under the device and
      // inode that f and g share. The path "f" is relative to dst, the root given in copies.
      links[first->key] = {"f", first->ino};
    }
    int asked = 0;
    const std::function<Status()> hook = [&]() -> Status {
      ++asked;
      struct stat st;
      // The lookup must fail, as success would mean that g already stood in dst when the question
      // came.
      EXPECT_NE(::fstatat(dst.get(), "g", &st, AT_SYMLINK_NOFOLLOW), 0) << "named before asked";
      if (c.refuse) return Fail(Error::New("not yet"));
      return {};
    };
    ask = &hook;
    auto r = Copy(Entry{src.get(), ENOENT, "g", tmp.path(), "src/g"},
                  Entry{dst.get(), ENOENT, "g", tmp.path(), "dst/g"});
    EXPECT_EQ(asked, 1);
    std::set<std::string> want =
        c.second_link ? std::set<std::string>{"f"} : std::set<std::string>{};
    if (c.refuse) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().cause.Text(), "not yet");
    } else {
      ASSERT_TRUE(r) << r.error().cause.Text();
      want.insert("g");
      EXPECT_EQ(testutil::ReadFile(tmp / "dst/g"), "content");
    }
    EXPECT_EQ(Names(tmp / "dst"), want);
    // Equal content would not tell a link from a second copy, so the inodes are compared.
    if (c.second_link && !c.refuse) {
      struct stat f, g;
      ASSERT_EQ(::stat((tmp / "dst/f").c_str(), &f), 0);
      ASSERT_EQ(::stat((tmp / "dst/g").c_str(), &g), 0);
      EXPECT_EQ(f.st_ino, g.st_ino) << "a further name of the copy";
    }
  }
}

TEST(RenameTest, NoReplaceTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make_dst;  // null: the name is free
    int no_replace_err;                                // 0: renamed
    int no_dir_replace_err;
  } cases[] = {
      {"free name", nullptr, 0, 0},
      {"a file there", [](const std::string& p) { testutil::WriteFile(p, "old"); }, EEXIST, 0},
      {"an empty directory there", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, EEXIST,
       EEXIST},
      {"a dangling link there", [](const std::string& p) { (void)::symlink("none", p.c_str()); },
       EEXIST, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each form gets a fresh directory, because a successful rename uses up src and replaces dst.
    for (bool dir_form : {false, true}) {
      TempDir tmp;
      testutil::WriteFile(tmp / "src", "new");
      if (c.make_dst) c.make_dst(tmp / "dst");
      sys::UniqueFd d(::open(tmp.path().c_str(), kDirOpenFlags));
      ASSERT_TRUE(d);
      errno = 0;
      int r = dir_form ? RenameNoDirReplace(Entry{d.get(), ENOENT, "src", {}, {}, -1},
                                            Entry{d.get(), ENOENT, "dst", {}, {}, -1})
                       : RenameNoReplace(d.get(), "src", d.get(), "dst");
      int want = dir_form ? c.no_dir_replace_err : c.no_replace_err;
      // errno is read only after a failure, since a successful call need not reset it.
      EXPECT_EQ(r == 0 ? 0 : errno, want) << (dir_form ? "RenameNoDirReplace" : "RenameNoReplace");
      EXPECT_EQ(Names(tmp.path()).count("src"), want == 0 ? 0u : 1u);
      if (want == 0) {
        // For the dangling link this shows that the link itself was replaced: had it stayed, dst
        // would still lead to the name "none".
        EXPECT_EQ(testutil::ReadFile(tmp / "dst"), "new");
      }
    }
  }
}

TEST(InheritedAclTest, CopiesEndWithTheSourcesAcls) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", own = tmp / "own";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0755), 0);
  testutil::WriteFile(src + "/f", "f");
  testutil::WriteFile(own, "o");
  testfs::SetX(own, xattrutil::kAclAccessXattr, testfs::AclValue(2000, 4));
  std::string into = tmp / "into";
  ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
  std::string inherited = testfs::AclValue(1000, 6);
  // A default ACL affects only entries created in the directory afterwards, so it is set before
  // the probe and the copies.
  if (::lsetxattr(into.c_str(), xattrutil::kAclDefaultXattr, inherited.data(), inherited.size(),
                  0) != 0) {
    FAIL() << "no POSIX ACLs (a kernel feature this test needs) on " << into << ": "
           << std::strerror(errno);
  }
  // What the kernel gives any new entry there.
  testutil::WriteFile(into + "/probe", "");
  // Without proof that inheritance happens, the cases expecting an empty string would pass even if
  // no copy removed anything.
  ASSERT_EQ(Acls(into + "/probe"), "access");
  struct Case {
    const char* name;
    std::function<Status()> copy;
    std::map<std::string, std::string> acls;  // path below `into` -> Acls()
  } cases[] = {
      {"LCopyFile", [&] { return LCopyFile(src + "/f", into + "/f"); }, {{"f", ""}}},
      {"LCopyFile of a file with its own ACL",
       [&] { return LCopyFile(own, into + "/own"); },
       {{"own", "access"}}},
      {"LinkOrCopyDir",
       [&] { return LinkOrCopyDir(src, into + "/tree", false); },
       {{"tree", ""}, {"tree/f", ""}, {"tree/sub", ""}}},
      {"LinkOrCopyDir into an existing directory with a default ACL",
       [&]() -> Status {
         // This directory inherits the default ACL and passes it on to what is created inside it.
         // It is left out of the expected map, which names only the entries the copy makes.
         if (::mkdir((into + "/existing").c_str(), 0755) != 0) {
           return Fail(Error::Sys("mkdir", into + "/existing", errno));
         }
         return LinkOrCopyDir(src, into + "/existing", false);
       },
       {{"existing/f", ""}, {"existing/sub", ""}}},
      {"LinkOrCopyDirAt",
       [&]() -> Status {
         Context ctx = Context::ForProcess();
         sys::UniqueFd from(::open(src.c_str(), kDirOpenFlags));
         sys::UniqueFd to(::open(into.c_str(), kDirOpenFlags));
         auto made = LinkOrCopyDirAt(ctx, from.get(), Entry{-1, 0, nullptr, src, "", -1},
                                     Entry{to.get(), 0, "at", into, "at", -1},
                                     {.hard_link = false,
                                      .inherits_acls = true,
                                      .copy_special = false,
                                      .source_guard = nullptr});
         return made ? Status{} : Fail(made.error());
       },
       {{"at", ""}, {"at/f", ""}, {"at/sub", ""}}},
  };
  // The cases share into, so each writes under its own name, such as f, own or tree: LCopyFile
  // needs a destination that does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.copy();
    ASSERT_TRUE(s) << s.error().Text();
    for (const auto& [rel, want] : c.acls) EXPECT_EQ(Acls(into + "/" + rel), want) << rel;
  }
}

}  // namespace
}  // namespace orvane::file
