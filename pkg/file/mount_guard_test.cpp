#include "pkg/file/mount_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pkg/pathutil/pathutil.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::Names;
using testutil::TempDir;

enum class Kind { kTmpfs, kBindDir, kBindFile };

// Mounts at `at` (below `tmp`): a fresh tmpfs, or a bind mount of a
// directory or file of the file system `tmp` lies on.
void MountAt(const TempDir& tmp, Kind kind, const std::string& at) {
  if (kind == Kind::kTmpfs) {
    testutil::MountTmpfs(at);
    return;
  }
  const std::string src = tmp / ("src" + std::to_string(::getpid()) + "-" + pathutil::Base(at));
  if (kind == Kind::kBindDir) {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0) << src;
  } else {
    testutil::WriteFile(src, "");
  }
  ASSERT_EQ(::mount(src.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
      << at << ": " << std::strerror(errno);
}

// A guard of either reaction stops at a mount of another file system and at
// a bind mount of the same one, wherever it lies in the tree; what is on the
// guarded mount goes, what lies beyond stays as it was.
TEST(MountGuardTest, RemovalStopsAtEveryOtherMount) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    Kind kind;
    bool keep;         // the keeping reaction, else the refusing one
    const char* path;  // the mount point, relative to the tree's top
  } cases[] = {
      {"tmpfs, kept", Kind::kTmpfs, true, "d/m"},
      {"bind of the same file system, kept", Kind::kBindDir, true, "d/m"},
      {"bind of a file, kept", Kind::kBindFile, true, "d/m"},
      {"tmpfs, refused", Kind::kTmpfs, false, "d/m"},
      {"bind of the same file system, refused", Kind::kBindDir, false, "d/m"},
      {"bind of the same file system at the top, refused", Kind::kBindDir, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string t = tmp / "t";
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t + "/d").c_str(), 0755), 0);
    testutil::WriteFile(t + "/d/a", "a");
    testutil::WriteFile(t + "/z", "z");
    const std::string m = c.path[0] == '\0' ? t : t + "/" + c.path;
    if (m != t) {
      if (c.kind == Kind::kBindFile) {
        testutil::WriteFile(m, "");
      } else {
        ASSERT_EQ(::mkdir(m.c_str(), 0755), 0);
      }
    }
    MountAt(tmp, c.kind, m);
    if (c.kind != Kind::kBindFile) testutil::WriteFile(m + "/beyond", "b");

    sys::UniqueFd top(::open(tmp.path().c_str(), kDirOpenFlags));
    auto fs = FsIdentityAt(top.get(), "", tmp.path());
    ASSERT_TRUE(fs) << fs.error().Text();
    std::vector<std::string> kept;
    const MountGuard guard =
        c.keep ? MountGuard(*fs, [&](std::string_view p) { kept.emplace_back(p); })
               : MountGuard(*fs);
    std::string path = t;
    auto gone = RemoveTreeAt(top.get(), "t", DT_UNKNOWN, path, &guard);
    if (c.keep) {
      ASSERT_TRUE(gone) << gone.error().Text();
      EXPECT_FALSE(*gone);
      EXPECT_EQ(kept, std::vector<std::string>{m});
      // Only what leads to the mount point stays.
      EXPECT_EQ(Names(t), std::set<std::string>{"d"});
      EXPECT_EQ(Names(t + "/d"), std::set<std::string>{"m"});
    } else {
      ASSERT_FALSE(gone);
      EXPECT_TRUE(gone.error().HasErrno(EXDEV));
      EXPECT_EQ(gone.error().Text(), "openat " + m + ": invalid cross-device link");
    }
    if (c.kind != Kind::kBindFile) {
      EXPECT_EQ(testutil::ReadFile(m + "/beyond"), "b");
    }
    // The same answers one entry at a time.
    auto same = guard.Check(AT_FDCWD, m.c_str(), m);
    if (c.keep) {
      ASSERT_TRUE(same) << same.error().Text();
      EXPECT_FALSE(*same);
    } else {
      ASSERT_FALSE(same);
      EXPECT_TRUE(same.error().HasErrno(EXDEV));
    }
    ASSERT_EQ(::umount2(m.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_TRUE(guard.Check(AT_FDCWD, m.c_str(), m).value_or(false)) << "no mount there now";
  }
}

TEST(MountGuardTest, IdentityOfEntries) {
  TempDir tmp;
  testutil::WriteFile(tmp / "f", "");
  ASSERT_EQ(::symlink("/proc", (tmp / "l").c_str()), 0);
  sys::UniqueFd top(::open(tmp.path().c_str(), kDirOpenFlags));
  auto dir = FsIdentityAt(top.get(), "", tmp.path());
  ASSERT_TRUE(dir) << dir.error().Text();
  struct stat st;
  ASSERT_EQ(::fstat(top.get(), &st), 0);
  EXPECT_TRUE(FsIdentity::Of(st).SameMount(*dir));
  for (const char* name : {"f", "l"}) {  // a link is the entry itself, not /proc
    auto id = FsIdentityAt(top.get(), name, tmp / name);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_TRUE(id->SameMount(*dir)) << name;
  }
  auto proc = FsIdentityAt(AT_FDCWD, "/proc", "/proc");
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_FALSE(proc->SameMount(*dir));
  auto none = FsIdentityAt(top.get(), "none", tmp / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "statx " + (tmp / "none") + ": no such file or directory");
  // A keeping guard passes an entry that is gone.
  MountGuard guard(*dir, [](std::string_view) { ADD_FAILURE() << "nothing is kept"; });
  EXPECT_TRUE(guard.MayRemove(top.get(), "none", tmp / "none").value_or(false));
}

// The status read with the identity is the entry's own, as lstat gives it.
TEST(MountGuardTest, StatusWithTheIdentity) {
  TempDir tmp;
  testutil::WriteFile(tmp / "f", "12345");
  ASSERT_EQ(::symlink("/proc", (tmp / "l").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0750), 0);
  sys::UniqueFd top(::open(tmp.path().c_str(), kDirOpenFlags));
  auto dir = FsIdentityAt(top.get(), "", tmp.path());
  ASSERT_TRUE(dir) << dir.error().Text();
  for (const char* name : {"f", "l", "d"}) {
    SCOPED_TRACE(name);
    struct stat got, want;
    auto id = StatIdentityAt(top.get(), name, got);
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->SameMount(*dir));
    EXPECT_EQ(id->mnt_id, dir->mnt_id);
    ASSERT_EQ(::fstatat(top.get(), name, &want, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_nlink, want.st_nlink);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_blocks, want.st_blocks);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    EXPECT_EQ(got.st_ctim.tv_nsec, want.st_ctim.tv_nsec);
  }
  struct stat none;
  EXPECT_FALSE(StatIdentityAt(top.get(), "none", none));
}

}  // namespace
}  // namespace orvane::file
