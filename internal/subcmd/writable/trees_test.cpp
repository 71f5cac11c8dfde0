// Writable trees on real file systems: tmpfs roots, ext4 images on loop
// devices for block mount points, real overlays.
#include "internal/subcmd/writable/trees.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/log/logger.h"
#include "tests/testutil/boot.h"
#include "tests/testutil/log_capture.h"

namespace orvane::subcmd::writable {
namespace {

// The mount point at `path`, opened.
file::Root At(const std::string& path) {
  // EXPECT is used because the ASSERT macros only work in functions returning void. A failed open
  // is recorded with its path, and the caller goes on with an empty Root.
  auto r = file::Root::Open(path);
  EXPECT_TRUE(r) << path;
  return r ? std::move(*r) : file::Root();
}

using boottest::Build;
using boottest::Exists;
using boottest::Names;
using boottest::TempRoot;
using testutil::DumpTree;
using testutil::ReadFile;
using testutil::WriteFile;

using Strings = std::vector<std::string>;

// Entries are matched by whole path components, so "/usrx/a" has nothing to do with "/usr"
// although the text begins alike. An entry inside the directory loses the directory's prefix
// ("/usr/share/fonts" becomes "share/fonts"). An entry equal to the directory or above it, "/"
// included, becomes ".". The result follows the order of the whitelist and is not sorted.
TEST(KeepListTest, Table) {
  struct Case {
    const char* name;
    std::string dir;
    Strings whitelist;
    Strings want;
  } cases[] = {
      {"inside", "/usr", {"/usr/share/fonts"}, {"share/fonts"}},
      {"equal", "/usr", {"/usr"}, {"."}},
      {"unrelated and prefix-alike", "/usr", {"/opt", "/usrx/a"}, {}},
      {"root keeps every layer", "/usr", {"/"}, {"."}},
      {"ancestor under a root directory", "/mnt/r/home/alice", {"/mnt/r/home"}, {"."}},
      {"order kept", "/usr", {"/usr/b", "/opt", "/usr/a"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepList(c.dir, c.whitelist), c.want) << c.name;
  }
}

// Each false case breaks one condition of the check while the others are left as close to a real
// block mount as possible. The path is matched as written, so "ext4/" with its trailing slash does
// not match the mount point "ext4".
TEST(IsBlockMountpointTest, KindsOfMounts) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  boottest::Ext4Mount ext4(r.scratch("a.img"), r / "ext4");
  ASSERT_TRUE(ext4.ok());
  std::filesystem::create_directories(r / "ext4/sub");
  std::filesystem::create_directories(r / "bound");
  // Binding a subdirectory gives a mount with the same type and the same block device as the ext4
  // mount. Only its root, "/sub" instead of "/", tells the two apart.
  ASSERT_EQ(::mount((r / "ext4/sub").c_str(), (r / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  testutil::MountTmpfs(r / "tmp");
  std::filesystem::create_directories(r / "plain");
  struct Case {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"ext4 on a loop device", r / "ext4", true},
      {"trailing slash", r / "ext4/", false},
      {"bind mount of a subdirectory", r / "bound", false},
      {"tmpfs", r / "tmp", false},
      {"plain directory", r / "plain", false},
      {"missing", r / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBlockMountpoint(c.path), c.want) << c.name;
}

// Checks how overlay directories are split into trees: which become nodes of the root's tree,
// which become trees of their own, and which whitelist entries go with each.
TEST(GetWritableTreesTest, PlainAndBlockDirectories) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr\nd opt\nd srv/home\nd persistent");
  boottest::Ext4Mount home(r.scratch("home.img"), r / "home");
  ASSERT_TRUE(home.ok());
  // Only real subdirectories may become nodes. The file, the link to a directory and the layer
  // store itself must all be left out, while the "lost+found" that comes with a new ext4 file
  // system does count.
  Build(r / "home", "d alice\nd bob\nf notes x\nl link -> alice\nd .orvane-writable");
  // A mount alone does not make a block directory. The tmpfs has no block device behind it, so
  // "persistent" is expected as an ordinary node of the root's tree, and its "data" gets no layer
  // of its own.
  testutil::MountTmpfs(r / "persistent");
  Build(r / "persistent", "d data");
  const Strings dirs = {r / "usr", r / "opt", r / "home", r / "persistent"};
  const Strings wl = {r / "usr/share/fonts", r / "home/alice/.config", r / "opt"};
  // The entry for "opt" equals the node's directory and so turns into ".", and
  // "home/alice/.config" turns into ".config" of the node "alice". The root's tree holds all three
  // entries in its own whitelist, as each lies inside the root, but the tree of "home" holds only
  // the one that relates to it.
  auto trees = getWritableTrees(r.path(), dirs, wl);
  std::vector<WritableTree> want = {
      {r.path(), {{"usr", {"share/fonts"}}, {"opt", {"."}}, {"persistent", {}}}, wl},
      {r / "home",
       {{"alice", {".config"}}, {"bob", {}}, {"lost+found", {}}},
       {r / "home/alice/.config"}},
  };
  EXPECT_EQ(trees, want);

  // A whitelist entry holding a whole block tree keeps every layer of it.
  trees = getWritableTrees(r.path(), {r / "home"}, {r / "home"});
  // The root's tree comes first even when it has no nodes, because the only overlay directory
  // given went to the block tree.
  want = {{r.path(), {}, {r / "home"}},
          {r / "home", {{"alice", {"."}}, {"bob", {"."}}, {"lost+found", {"."}}}, {r / "home"}}};
  EXPECT_EQ(trees, want);

  // Only <root>/home and <root>/persistent can be block directories.
  ASSERT_EQ(::mount((r / "home").c_str(), (r / "srv/home").c_str(), nullptr, MS_BIND, nullptr), 0);
  // The bind mount shows the whole ext4 file system, so its table entry looks like that of a block
  // mount. The place decides here: a mount at "srv/home" stays in the root's tree, and its
  // subdirectories are not listed as nodes.
  trees = getWritableTrees(r.path(), {r / "srv/home"}, {});
  want = {{r.path(), {{"home", {}}}, {}}};
  EXPECT_EQ(trees, want);
}

// Covers the form without an `unlisted` argument, where one block directory that cannot be listed
// costs the whole result.
TEST(GetWritableTreesTest, UnlistableBlockDirectoryIsAnErrorLine) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr");
  boottest::Ext4Mount home(r.scratch("home.img"), r / "home",
                           [](const std::string& image) { boottest::BreakExt4RootDir(image); });
  ASSERT_TRUE(home.ok());
  // Guards the set-up. A sound new ext4 would show at least "lost+found", so an empty result
  // confirms that the directory really cannot be read before the code under test is called.
  ASSERT_EQ(Names(r / "home"), Strings{});  // the listing fails
  testutil::StderrCapture cap(/*verbose=*/true);
  auto trees = getWritableTrees(r.path(), {r / "usr", r / "home"}, {});
  const std::string err = cap.Finish();
  // The node "usr" has nothing wrong with it, yet the root's tree is dropped too. A caller that
  // wants to keep the other trees has to pass `unlisted`.
  EXPECT_TRUE(trees.empty());
  EXPECT_NE(err.find("<error> "), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to list block directory " + (r / "home")), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// cleanDirs

TEST(CleanDirsTest, Table) {
  ORVANE_REQUIRE_ROOT();
  // Serves both as the tree built for each case and as the expected result of the case that keeps
  // everything, so a change here alters both.
  const std::string kUpper = R"(
    d share
    f share/top 1
    d share/fonts
    f share/fonts/a.ttf 1
    d share/fonts/sub
    f share/fonts/sub/b 1
    d share/doc
    f share/doc/d 1
    d lib
    f lib/os-release 1
    l lib/link -> ../share
    f x 1
  )";
  // A case names the kept paths and the tree that must remain. With "share/fonts" kept, "share"
  // stays only as the way there: "share/top" and "share/doc" go, and so do "lib" and "x". Only an
  // existing directory protects anything. Keeping the file "lib/os-release" therefore leaves
  // nothing, not even "lib".
  struct Case {
    const char* name;
    Strings kept;  // relative to the upper directory
    std::string want;
  } cases[] = {
      {"fonts kept whole, the way to it stripped", {"share/fonts"}, R"(
        d share
        d share/fonts
        f share/fonts/a.ttf 1
        d share/fonts/sub
        f share/fonts/sub/b 1
      )"},
      {"dot keeps everything", {"."}, kUpper},
      {"a kept file protects nothing", {"lib/os-release"}, ""},
      {"a kept link protects nothing", {"lib/link"}, ""},
      {"a missing kept path protects nothing", {"nothing/here"}, ""},
      {"an equal directory wins over a path inside it, either order",
       {"share/fonts", "share"},
       R"(
        d share
        f share/top 1
        d share/fonts
        f share/fonts/a.ttf 1
        d share/fonts/sub
        f share/fonts/sub/b 1
        d share/doc
        f share/doc/d 1
      )"},
      {"two kept paths", {"share/doc", "lib"}, R"(
        d share
        d share/doc
        f share/doc/d 1
        d lib
        f lib/os-release 1
        l lib/link -> ../share
      )"},
  };
  for (const auto& c : cases) {
    TempRoot r;
    const std::string upper = r / "upper";
    // Built anew for each case, since cleaning destroys the tree that the next case would need.
    Build(upper, kUpper);
    Strings kept;
    // cleanDirs takes kept paths in the same form as the directory itself, not relative to it. "."
    // therefore becomes the upper directory's own path, and "share/fonts" becomes that path
    // followed by "/share/fonts".
    for (const auto& k : c.kept) kept.push_back(k == "." ? upper : upper + "/" + k);
    auto st = cleanDirs(upper, kept);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(DumpTree(upper), testutil::CanonicalTree(c.want)) << c.name;
  }
}

// A directory that does not exist is already as empty as asked, so cleaning it succeeds.
TEST(CleanDirsTest, MissingDirectoryIsNothingToDo) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  EXPECT_TRUE(cleanDirs(r / "missing", {}));
}

TEST(CleanDirsTest, NeverCrossesIntoAnotherFileSystem) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  const std::string upper = r / "upper";
  // "keepme" is an ordinary file that later serves as the place for a file bind mount. "a/b/file"
  // is not mounted over and must be removed, which shows that cleaning still works right beside a
  // mount.
  Build(upper, "d mnt\nd a/b\nf a/b/file 1\nf keepme 1");
  Build(r / "data", "f precious 1\nd deep\nf deep/more 1");
  // A separate file system, and a bind mount of a directory and of a file
  // of the same file system, all inside the layer being cleaned.
  testutil::MountTmpfs(upper + "/mnt");
  Build(upper + "/mnt", "f disk 1");
  // The source of this bind mount is on the same file system as the layer, so both have the same
  // device number. Comparing device numbers would find the tmpfs but not this mount, and
  // "precious" would be deleted through it.
  std::filesystem::create_directories(upper + "/a/b/bound");
  ASSERT_EQ(
      ::mount((r / "data").c_str(), (upper + "/a/b/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((r / "data/precious").c_str(), (upper + "/keepme").c_str(), nullptr, MS_BIND,
                    nullptr),
            0);
  testutil::StderrCapture cap(/*verbose=*/true);
  // Nothing is kept by request, so whatever survives does so only because of the mounts. Leaving
  // them in place must not count as a failure.
  auto st = cleanDirs(upper, {});
  const std::string err = cap.Finish();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Names(upper + "/mnt"), Strings{"disk"});
  EXPECT_EQ(DumpTree(r / "data"), testutil::CanonicalTree("f precious 1\nd deep\nf deep/more 1"));
  // "a" is no mount itself, but it cannot go while "a/b/bound" is mounted below it.
  EXPECT_EQ(Names(upper), (Strings{"a", "keepme", "mnt"}));
  EXPECT_EQ(Names(upper + "/a/b"), Strings{"bound"});  // the way to the mount stays
  EXPECT_NE(err.find(upper + "/mnt is on another file system"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// File lists and the cleaning of a tree

TEST(FileListTest, ContentAndOutput) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  // Created out of order on purpose: the list and the printed lines are both expected sorted by
  // name, with ".orvane-writable" first because "." sorts before letters.
  Build(r.path(), "d usr\nd b\nf a 1\nl link -> usr");
  WritableTree tree{r.path(), {}, {}};
  testing::internal::CaptureStdout();
  auto st = tree.FlushfileList(At(tree.MountPoint));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  // The store did not exist beforehand, yet it is in the list, because it is created before the
  // names are read. That entry matters: Clean takes a list without it as damaged. Names are
  // separated by newlines with none after the last, and the link is listed under its own name like
  // any other entry.
  EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), ".orvane-writable\na\nb\nlink\nusr");
  EXPECT_EQ(out, "Processing directory: " + r.path() + "/.orvane-writable\nProcessing directory: " +
                     r.path() + "/a\nProcessing directory: " + r.path() +
                     "/b\nProcessing directory: " + r.path() +
                     "/link\nProcessing directory: " + r.path() + "/usr\n");
  struct stat s;
  ASSERT_EQ(::stat((r / ".orvane-writable/.files").c_str(), &s), 0);
  // The file's mode obeys the umask of the process: with 022 it is 0644, with 077 it is 0600.
  EXPECT_EQ(s.st_mode & 07777, 0644u & ~boottest::CurrentUmask());
  EXPECT_EQ(Names(r / ".orvane-writable"), Strings{".files"});  // no temporary left
}

TEST(FileListTest, ReplacedNotRewrittenInPlace) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr\nd .orvane-writable\nf .orvane-writable/.files old");
  // A second name of the old list keeps the old bytes only when the list is
  // replaced by a new file, never truncated and rewritten.
  ASSERT_EQ(::link((r / ".orvane-writable/.files").c_str(), (r / "old-list").c_str()), 0);
  WritableTree tree{r.path(), {}, {}};
  testing::internal::CaptureStdout();
  auto st = tree.FlushfileList(At(tree.MountPoint));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  // The hard link still leads to the old file, so its content shows that the new list went into a
  // different file.
  EXPECT_EQ(ReadFile(r / "old-list"), "old");
  // "old-list" lies at the top level and is therefore recorded like the other entries.
  EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), ".orvane-writable\nold-list\nusr");
}

TEST(TreeCleanTest, RemovesOnlyWhatAppearedSinceTheList) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr\nf old 1\nd olddir");
  WritableTree tree{r.path(), {{"usr", {}}}, {}};
  testing::internal::CaptureStdout();
  // The list has to be written before the new entries are made, as it defines what counts as old:
  // here the store, "old", "olddir" and "usr".
  ASSERT_TRUE(tree.FlushfileList(At(tree.MountPoint)));
  testing::internal::GetCapturedStdout();
  // One new entry of each kind. The directory is not empty, so removal has to go down into it, and
  // the link points at "/", so the link itself must be removed without being followed.
  Build(r.path(), "f new 1\nd newdir/x\nl newlink -> /\n");
  Build(r / ".orvane-writable/usr/upper", "f changed 1");
  testing::internal::CaptureStdout();
  auto st = tree.Clean(At(tree.MountPoint));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  // Only the three entries missing from the list are gone. "usr" stays and has its upper directory
  // emptied instead, because its node has no whitelist.
  EXPECT_EQ(Names(r.path()), (Strings{".orvane-writable", "old", "olddir", "usr"}));
  EXPECT_EQ(out, "Removing directory: " + (r / "new") + "\nRemoving directory: " + (r / "newdir") +
                     "\nRemoving directory: " + (r / "newlink") + "\n");
  EXPECT_EQ(Names(r / ".orvane-writable/usr/upper"), Strings{});
  // The same list again: nothing new, nothing removed.
  testing::internal::CaptureStdout();
  // Cleaning does not use up the list, so a second run finds nothing new and prints nothing.
  ASSERT_TRUE(tree.Clean(At(tree.MountPoint)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TreeCleanTest, WhitelistedNewEntriesStay) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr");
  // The two entries relate to the top level in different ways: "srv" holds a whitelisted path,
  // while "data" is one itself. Neither exists when the list is written, so only the whitelist can
  // save them.
  WritableTree tree{r.path(), {}, {r / "srv/keep", r / "data"}};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tree.FlushfileList(At(tree.MountPoint)));
  testing::internal::GetCapturedStdout();
  // "data2" shares its first letters with the whitelisted "data" but is a different name, so it
  // must be removed along with "junk".
  Build(r.path(), "d srv/keep\nf srv/keep/k 1\nf srv/other 1\nd data/x\nd junk\nf data2 1");
  testing::internal::CaptureStdout();
  auto st = tree.Clean(At(tree.MountPoint));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(
      out, "Removing directory: " + (r / "data2") + "\nRemoving directory: " + (r / "junk") + "\n");
  EXPECT_EQ(Names(r.path()), (Strings{".orvane-writable", "data", "srv", "usr"}));
  // The top level is judged entry by entry. Once "srv" is spared for the sake of "srv/keep" it
  // stays whole, including "srv/other", which no whitelist entry covers.
  EXPECT_EQ(Names(r / "srv"), (Strings{"keep", "other"}));
}

// If such a list were believed, every entry it fails to name would look new. With the empty one
// that would mean "usr", "var", "home" and "data" all being removed.
TEST(TreeCleanTest, DamagedListRemovesNothingAtTheTopLevel) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {
      {"empty", ""},
      {"without the store's name", "usr\nvar"},
      {"cut short", "usr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot r;
    Build(r.path(), "d usr\nd var\nd home\nf data 1\nd .orvane-writable");
    WriteFile(r / ".orvane-writable/.files", c.list);
    Build(r / ".orvane-writable/usr/upper", "f changed 1");
    WritableTree tree{r.path(), {{"usr", {}}}, {}};
    testutil::StderrCapture cap(/*verbose=*/true);
    testing::internal::CaptureStdout();
    // Damage is not reported as a failure of Clean. The caller gets success, and only the error
    // line in the log tells of it.
    auto st = tree.Clean(At(tree.MountPoint));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = cap.Finish();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Names(r.path()), (Strings{".orvane-writable", "data", "home", "usr", "var"}));
    EXPECT_EQ(out.find("Removing"), std::string::npos) << out;
    EXPECT_NE(err.find("<error> "), std::string::npos) << err;
    EXPECT_NE(err.find("is damaged"), std::string::npos) << err;
    // A fresh, complete list for the next boot; the layers are still cleaned.
    EXPECT_EQ(ReadFile(r / ".orvane-writable/.files"), ".orvane-writable\ndata\nhome\nusr\nvar");
    EXPECT_EQ(Names(r / ".orvane-writable/usr/upper"), Strings{});
  }
}

// A file system mounted after the list was written makes its mount point look like a new entry.
// Clean must succeed and leave the content of that file system alone.
TEST(TreeCleanTest, NewMountPointAtTheTopLevelIsNotEmptied) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr");
  WritableTree tree{r.path(), {}, {}};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tree.FlushfileList(At(tree.MountPoint)));
  testing::internal::GetCapturedStdout();
  boottest::Ext4Mount data(r.scratch("data.img"), r / "data");
  ASSERT_TRUE(data.ok());
  Build(r / "data", "f precious 1");
  testing::internal::CaptureStdout();
  auto st = tree.Clean(At(tree.MountPoint));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(r / "data/precious"), "1");
}

// A link in place of the store or of the list must stop Clean before either half removes anything,
// both below the mount point and at the place the link leads to.
TEST(TreeCleanTest, LinkedStoreOrListIsAnErrorAndCleansNothing) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool link_store;
  } cases[] = {{"store is a link", true}, {"file list is a link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot r;
    // The place a link would lead to: a list naming only the store, and a
    // layer with data.
    const std::string elsewhere = r.scratch("elsewhere");
    // This list names the store, so it would pass as undamaged if it were read through the link.
    // "usr" and "new" would then count as new entries and be removed.
    Build(elsewhere, "d usr/upper\nf usr/upper/data 1\nf .files .orvane-writable\nf victim 1");
    Build(r.path(), "d usr\nd new");
    if (c.link_store) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), (r / ".orvane-writable").c_str()), 0);
    } else {
      // Here the store and its layer are real and only the list is a link, so the data in the
      // upper directory shows whether the layers were cleaned after the list had failed.
      Build(r.path(), "d .orvane-writable/usr/upper\nf .orvane-writable/usr/upper/data 1");
      ASSERT_EQ(::symlink((elsewhere + "/.files").c_str(), (r / ".orvane-writable/.files").c_str()),
                0);
    }
    WritableTree tree{r.path(), {{"usr", {}}}, {}};
    testing::internal::CaptureStdout();
    auto st = tree.Clean(At(tree.MountPoint));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    // Searching from position 0 and expecting 0 makes this a prefix test. The prefix ends at the
    // store's name so that it fits both cases: the path that failed is either the store itself or
    // the list inside it.
    EXPECT_EQ(st.error().Text().rfind("failed to read file: open " + (r / ".orvane-writable"), 0),
              0u)
        << st.error().Text();
    EXPECT_TRUE(Exists(r / "new"));
    EXPECT_TRUE(Exists(elsewhere + "/usr/upper/data"));
    // In the linked case this path leads through the link to the data elsewhere; in the other it
    // is the real layer. Both must survive, since a list that cannot be read ends Clean before the
    // layers are reached.
    EXPECT_TRUE(Exists(r / ".orvane-writable/usr/upper/data"));
    // The node alone refuses too when the store is a link.
    if (c.link_store) {
      // Clean of the tree stops at the list and does not get as far as the node, so the node's own
      // refusal has to be tested directly. The same goes for mounting, writing the list and
      // cleaning the whole store.
      auto node = WritableNode{"usr", {}}.Clean(At(r.path()));
      ASSERT_FALSE(node);
      EXPECT_TRUE(Exists(elsewhere + "/usr/upper/data"));
      EXPECT_FALSE((WritableNode{"usr", {}}.Mount(At(r.path()))));
      testing::internal::CaptureStdout();
      EXPECT_FALSE(tree.FlushfileList(At(tree.MountPoint)));
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(ReadFile(elsewhere + "/.files"), ".orvane-writable");
      EXPECT_FALSE(cleanAllDirs(r / ".orvane-writable"));
      EXPECT_TRUE(Exists(elsewhere + "/usr/upper/data"));
    }
  }
}

// ---------------------------------------------------------------------------
// Mounting

TEST(NodeMountTest, UpperTakesOwnerGroupAndModeOfTheTarget) {
  ORVANE_REQUIRE_ROOT();
  // The modes include the sticky and set-group-ID bits, which a copy of only the lower nine
  // permission bits would lose.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"private home", 0700, 1000, 1000},
      {"shared", 0755, 0, 0},
      {"sticky", 01777, 0, 0},
      {"group", 02750, 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot r;
    Build(r.path(), "d home/alice\nf home/alice/secret 1");
    ASSERT_EQ(::chown((r / "home/alice").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod((r / "home/alice").c_str(), c.mode), 0);
    // The mount point passed here is "home", so the layer store appears inside "home" and not at
    // the top of the root.
    auto st = WritableNode{"alice", {}}.Mount(At(r / "home"));
    ASSERT_TRUE(st) << st.error().Text();
    // The same attributes are read in two places: from the upper directory in the layer store, and
    // from the target path, which by now shows the overlay.
    struct stat upper, seen;
    ASSERT_EQ(::stat((r / "home/.orvane-writable/alice/upper").c_str(), &upper), 0);
    ASSERT_EQ(::stat((r / "home/alice").c_str(), &seen), 0);
    EXPECT_EQ(upper.st_uid, c.uid);
    EXPECT_EQ(upper.st_gid, c.gid);
    EXPECT_EQ(upper.st_mode & 07777, c.mode);
    EXPECT_EQ(seen.st_mode & 07777, c.mode);  // what users see once mounted
    EXPECT_EQ(boottest::MountPointsBelow(r.path()), Strings{"home/alice"});
    // Writes land in the upper directory.
    WriteFile(r / "home/alice/new", "n");
    EXPECT_EQ(ReadFile(r / "home/.orvane-writable/alice/upper/new"), "n");
  }
}

// A directory of the layer that cannot be made: the message names the layer
// directory asked for, its cause the component that failed.
TEST(NodeMountTest, UnmakeableLayerDirectoryNamesTheLayer) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* tree;  // below the mount point, beside "d usr"
    const char* failing;
  } cases[] = {
      {"store is a regular file", "f .orvane-writable x", ".orvane-writable"},
      {"layer is a regular file", "f .orvane-writable/usr x", ".orvane-writable/usr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot r;
    Build(r.path(), std::string("d usr\n") + c.tree);
    auto st = WritableNode{"usr", {}}.Mount(At(r.path()));
    ASSERT_FALSE(st);
    // Both cases quote the same layer path and differ only in the cause. When the store is the
    // regular file, the cause ends in ".orvane-writable", and when the layer is, it ends in
    // ".orvane-writable/usr".
    EXPECT_EQ(st.error().Text(), "failed to create directory \"" + (r / ".orvane-writable/usr") +
                                     "\": open " + (r / c.failing) + ": not a directory");
    EXPECT_TRUE(boottest::MountPointsBelow(r.path()).empty());
  }
}

TEST(TreeMountTest, StopsAtTheFirstFailure) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  Build(r.path(), "d usr\nd opt");
  // The missing directory stands between two good ones, so the result shows both what happens to
  // the node before the failure and that the node after it is not tried.
  WritableTree tree{r.path(), {{"usr", {}}, {"missing", {}}, {"opt", {}}}, {}};
  auto st = tree.Mount(At(tree.MountPoint));
  ASSERT_FALSE(st);
  // The text is built from the outside in: the tree's prefix, then the node's message with the
  // quoted path, then the cause from the system.
  EXPECT_EQ(st.error().Text(), "failed to mount writable layer: failed to stat \"" +
                                   (r / "missing") + "\": stat " + (r / "missing") +
                                   ": no such file or directory");
  // "usr" stays mounted, as the tree does not undo earlier nodes. A caller that gives up after a
  // failure has to unmount them itself.
  EXPECT_EQ(boottest::MountPointsBelow(r.path()), Strings{"usr"});
}

TEST(CleanAllDirsTest, RemovesLayersKeepsFiles) {
  ORVANE_REQUIRE_ROOT();
  TempRoot r;
  const std::string store = r / ".orvane-writable";
  Build(store, "d usr/upper/a\nf usr/upper/a/b 1\nd usr/work\nd etc/upper\nf .files x\nf note 1");
  ASSERT_TRUE(cleanAllDirs(store));
  // Only directories are removed, whatever they hold. The file list survives because it is a
  // regular file, just as "note" does.
  EXPECT_EQ(Names(store), (Strings{".files", "note"}));
  // Unlike cleanDirs, which takes a missing directory as done, this function reports a missing
  // store as an error.
  auto missing = cleanAllDirs(r / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to read dir: open " + (r / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane::subcmd::writable
