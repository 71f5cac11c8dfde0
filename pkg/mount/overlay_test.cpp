/*
 * Checks the option string for an overlay mount first as plain text, then through real mounts. The
 * string test needs no privileges; each of the others begins with ORVANE_REQUIRE_ROOT and builds
 * its directories in its own temporary directory. The mount tests compare what is visible at the
 * mount point with the layers below it, with the entries from GetCurrentMounts, or with statvfs
 * flags. Failures are compared by exact text, by the errno the error carries, or both, so a
 * changed message breaks these tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/mount/mount.h"
#include "tests/testutil/testutil.h"

namespace orvane::mount {
namespace {

namespace fs = std::filesystem;

// The expected strings fix the order: lowerdir, then either upperdir and workdir or a bare ro,
// then metacopy=off, then the caller's extra options. Escaping applies inside a path only, so the
// colon that joins two lower directories stays bare while the one in /c:d becomes \:.
TEST(OverlayOptions, OptionStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> lower;
    std::string upper, work;
    std::vector<std::string> extra;
    std::string want;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"read-only, two lowers", {"/a", "/b"}, "", "", {}, "lowerdir=/a:/b,ro,metacopy=off", ""},
      {"read-write", {"/t"}, "/u", "/w", {}, "lowerdir=/t,upperdir=/u,workdir=/w,metacopy=off", ""},
      {"extra options last",
       {"/t"},
       "/u",
       "/w",
       {"userxattr", "redirect_dir=off"},
       "lowerdir=/t,upperdir=/u,workdir=/w,metacopy=off,userxattr,redirect_dir=off",
       ""},
      {"separators escaped",
       {"/x,lowerdir=/other", "/c:d"},
       "/e\\f",
       "/w,x",
       {},
       "lowerdir=/x\\,lowerdir=/other:/c\\:d,upperdir=/e\\\\f,workdir=/w\\,x,metacopy=off",
       ""},
      {"no lower", {}, "/u", "/w", {}, "", "lowerDirs cannot be empty"},
      {"upper without work",
       {"/t"},
       "/u",
       "",
       {},
       "",
       "for read-write overlay, both upperDir and workDir must be non-empty"},
      {"work without upper",
       {"/t"},
       "",
       "/w",
       {},
       "",
       "for read-write overlay, both upperDir and workDir must be non-empty"},
  };
  for (const Case& c : cases) {
    auto got = OverlayOptions(c.lower, c.upper, c.work, c.extra);
    // A case fills either want or error; an empty want selects the failure branch.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Names directly inside `dir`, without "." and "..". The iterator gives no fixed order, so sorting
// is what lets callers compare against a literal list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed query is recorded as a test failure and returned as false. Without that record,
// EXPECT_FALSE(isMounted(...)) would pass when the mount state could not be read at all.
bool isMounted(const std::string& path) {
  auto m = IsMountPoint(path);
  EXPECT_TRUE(m) << m.error().Text();
  return m && *m;
}

TEST(MountOverlay, ReadOnlyThenLazyUnmount) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  fs::create_directories(dir / "top");
  fs::create_directories(dir / "bottom");
  fs::create_directories(dir / "mnt");
  // The name `shared` exists in both layers with different content, so reading it shows which
  // layer wins; `only` exists in the bottom layer and shows that the layers are merged.
  testutil::WriteFile(dir / "top/shared", "top");
  testutil::WriteFile(dir / "bottom/shared", "bottom");
  testutil::WriteFile(dir / "bottom/only", "b");

  // Empty upper and work directories select the read-only form.
  ASSERT_TRUE(MountOverlay({dir / "top", dir / "bottom"}, "", "", dir / "mnt"));
  auto mounts = GetCurrentMounts();
  ASSERT_TRUE(mounts);
  // Points into `mounts`, which must stay alive and unchanged while `e` is used. The loop does not
  // stop at a match, so the last entry for the directory is taken.
  const MountEntry* e = nullptr;
  for (const MountEntry& m : *mounts) {
    if (m.Dir == dir / "mnt") e = &m;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FsName, "overlay");
  EXPECT_EQ(e->Type, "overlay");
  // The comma in the prefix makes sure that ro is a whole option and not the start of a longer
  // one.
  EXPECT_TRUE(e->Options.starts_with("ro,")) << e->Options;
  EXPECT_EQ(testutil::ReadFile(dir / "mnt/shared"), "top") << "first lower is topmost";
  EXPECT_EQ(testutil::ReadFile(dir / "mnt/only"), "b");
  // Creating a file needs a writable mount, so open returns -1. The next line must read errno
  // before another call can change it.
  EXPECT_LT(open((dir / "mnt/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
  EXPECT_EQ(errno, EROFS);

  // Busy: a descriptor stays open across the lazy unmount.
  int fd = open((dir / "mnt/only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An ordinary unmount would be refused with EBUSY while `fd` is open; a lazy one takes the mount
  // out of the tree at once and leaves the rest until the last user is gone.
  ASSERT_TRUE(UmountLazy(dir / "mnt"));
  EXPECT_FALSE(isMounted(dir / "mnt"));
  // The path now leads to the plain directory that the overlay had covered, and nothing was ever
  // written there.
  EXPECT_TRUE(listDir(dir / "mnt").empty());
  char c = 0;
  // The open descriptor keeps the detached file system alive, so its content can still be read.
  EXPECT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'b');
  close(fd);

  // The directory still exists but is no longer a mount point, which the kernel answers with
  // EINVAL.
  auto again = UmountLazy(dir / "mnt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "lazy umount failed: invalid argument");
  EXPECT_TRUE(again.error().HasErrno(EINVAL));
}

TEST(MountOverlay, ReadWriteWithExtraOptions) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  // Upper and work share one temporary directory because overlayfs requires both to be on the same
  // file system.
  for (const char* d : {"lower", "upper", "work", "mnt"}) fs::create_directories(dir / d);
  testutil::WriteFile(dir / "lower/old", "old");
  ASSERT_TRUE(MountOverlayWithOptions({dir / "lower"}, dir / "upper", dir / "work", dir / "mnt",
                                      {"uuid=off"}));
  // A write through the mount must land in the upper directory, while `old` is still served from
  // the lower one.
  testutil::WriteFile(dir / "mnt/new", "new");
  EXPECT_EQ(testutil::ReadFile(dir / "upper/new"), "new");
  EXPECT_EQ(testutil::ReadFile(dir / "mnt/old"), "old");
  auto mounts = GetCurrentMounts();
  ASSERT_TRUE(mounts);
  bool found = false;
  for (const MountEntry& m : *mounts) {
    if (m.Dir != dir / "mnt") continue;
    found = true;
    // Searched for as substrings, because the position of an option and whatever else the kernel
    // lists do not matter.
    EXPECT_NE(m.Options.find("upperdir=" + (dir / "upper")), std::string::npos) << m.Options;
    EXPECT_NE(m.Options.find("uuid=off"), std::string::npos) << m.Options;
  }
  // Without this check the test would pass if no entry matched and the loop body never ran.
  EXPECT_TRUE(found);
  ASSERT_TRUE(UmountLazy(dir / "mnt"));
}

// Both calls break a rule on the arguments themselves, and the messages are the same as those of
// OverlayOptions, with no prefix for a failed mount.
TEST(MountOverlay, ArgumentErrorsMountNothing) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  for (const char* d : {"lower", "upper", "mnt"}) fs::create_directories(dir / d);
  auto no_work = MountOverlay({dir / "lower"}, dir / "upper", "", dir / "mnt");
  ASSERT_FALSE(no_work);
  EXPECT_EQ(no_work.error().Text(),
            "for read-write overlay, both upperDir and workDir must be non-empty");
  auto no_lower = MountOverlay({}, "", "", dir / "mnt");
  ASSERT_FALSE(no_lower);
  EXPECT_EQ(no_lower.error().Text(), "lowerDirs cannot be empty");
  // One look after both failures is enough: a mount left by either call would still be found.
  EXPECT_FALSE(isMounted(dir / "mnt"));
  EXPECT_TRUE(fs::is_empty(dir / "upper"));
}

// A missing lower directory satisfies the rules on empty arguments, so the failure comes from the
// mount step. The error adds a prefix to the text, yet the errno can still be queried.
TEST(MountOverlay, KernelFailureCarriesTheErrno) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  fs::create_directories(dir / "mnt");
  auto st = MountOverlay({dir / "missing"}, "", "", dir / "mnt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
  EXPECT_EQ(st.error().Text(), "failed to mount overlay filesystem: no such file or directory");
  EXPECT_FALSE(isMounted(dir / "mnt"));
}

// In overlay options a comma ends an option, a colon separates lower directories and a backslash
// escapes. Each layer directory has at least one of these in its name, so a missing escape would
// make the mount fail or use another path.
TEST(MountOverlay, DirectoryNamesWithSeparators) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::string top = dir / "a,b";
  std::string bottom = dir / "c:d";
  std::string upper = dir / "e\\f";
  std::string work = dir / "w,x:y\\z";
  std::string mnt = dir / "m";
  for (const std::string& d : {top, bottom, upper, work, mnt}) fs::create_directories(d);
  testutil::WriteFile(top + "/from-top", "1");
  testutil::WriteFile(bottom + "/from-bottom", "2");

  ASSERT_TRUE(MountOverlay({top, bottom}, upper, work, mnt));
  EXPECT_EQ(listDir(mnt), (std::vector<std::string>{"from-bottom", "from-top"}));
  testutil::WriteFile(mnt + "/written", "3");
  EXPECT_EQ(testutil::ReadFile(upper + "/written"), "3");
  // The first overlay is detached before its upper directory is reused as a lower layer.
  ASSERT_TRUE(UmountLazy(mnt));

  // The backslash directory as a read-only lower layer too.
  ASSERT_TRUE(MountOverlay({upper, bottom, top}, "", "", mnt));
  // `written` is visible because the first mount stored it in `upper`, which is now the topmost
  // lower layer.
  EXPECT_EQ(listDir(mnt), (std::vector<std::string>{"from-bottom", "from-top", "written"}));
  EXPECT_EQ(testutil::ReadFile(mnt + "/from-top"), "1");
  ASSERT_TRUE(UmountLazy(mnt));
}

TEST(MountOverlay, ADirectoryNameCannotInjectAnOption) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::string other = dir / "other";
  // A lower directory whose path reads "<dir>/x,lowerdir=<dir>/other".
  std::string lower = dir / ("x,lowerdir=" + other);
  std::string plain = dir / "plain";
  std::string mnt = dir / "m";
  // `other` is an absolute path, so `lower` contains slashes and becomes a chain of nested
  // directories below "x,lowerdir=".
  for (const std::string& d : {other, lower, plain, mnt}) fs::create_directories(d);
  testutil::WriteFile(other + "/evil", "e");
  testutil::WriteFile(lower + "/inside", "i");
  testutil::WriteFile(plain + "/base", "b");

  // A read-only overlay needs two lower layers.
  ASSERT_TRUE(MountOverlay({lower, plain}, "", "", mnt));
  // If the comma ended the option, the rest of the name would be read as a second lowerdir
  // pointing at `other`, and `inside` would not be listed. Seeing `inside` without `evil` shows
  // the path was taken as one name.
  EXPECT_EQ(listDir(mnt), (std::vector<std::string>{"base", "inside"}));
  ASSERT_TRUE(UmountLazy(mnt));
}

// A remount sets the mount's flags anew, so any flag not passed again is lost. The test starts
// with four flags and expects just the read-only one to go.
TEST(RemountRw, KeepsTheOtherProtections) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::string m = dir / "m";
  fs::create_directories(m);
  ASSERT_EQ(
      ::mount("tmpfs", m.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
      0)
      << strerror(errno);
  struct statvfs before;
  ASSERT_EQ(statvfs(m.c_str(), &before), 0);
  // Confirms the starting state; otherwise the check after RemountRw could pass without it having
  // changed anything.
  ASSERT_TRUE(before.f_flag & ST_RDONLY);

  ASSERT_TRUE(RemountRw(m));
  struct statvfs after;
  ASSERT_EQ(statvfs(m.c_str(), &after), 0);
  EXPECT_FALSE(after.f_flag & ST_RDONLY);
  EXPECT_TRUE(after.f_flag & ST_NOSUID);
  EXPECT_TRUE(after.f_flag & ST_NODEV);
  EXPECT_TRUE(after.f_flag & ST_NOEXEC);
  auto mounts = GetCurrentMounts();
  ASSERT_TRUE(mounts);
  // Stays empty when no entry matches, which makes the prefix check below fail.
  std::string options;
  for (const MountEntry& e : *mounts) {
    if (e.Dir == m) options = e.Options;
  }
  EXPECT_TRUE(options.starts_with("rw,nosuid,nodev,noexec")) << options;
  testutil::WriteFile(m + "/now-writable", "x");
  EXPECT_EQ(testutil::ReadFile(m + "/now-writable"), "x");
}

// Unlike the overlay calls, RemountRw adds no prefix: the text is the system's message alone.
TEST(RemountRw, FailureIsTheBareSystemError) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  auto missing = RemountRw(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such file or directory");
  // The temporary directory exists but is not itself a mount point, hence EINVAL and not ENOENT.
  auto not_mount = RemountRw(dir.path());
  ASSERT_FALSE(not_mount);
  EXPECT_EQ(not_mount.error().Text(), "invalid argument");
}

}  // namespace
}  // namespace orvane::mount
