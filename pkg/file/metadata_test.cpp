/*
 * Runs the path-based metadata functions on real files and compares the destination, or the exact
 * error text, with what was set on the source. Most cases need root, because they change owners,
 * mount file systems or write trusted attributes. Sources are prepared with direct system calls,
 * so that a fault in the code under test cannot hide in the setup, and results are read back
 * through LStat and GetX.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "pkg/file/file.h"
#include "pkg/xattrutil/xattrutil.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::CapValue;
using testfs::Fs;
using testfs::SetX;
using testutil::TempDir;

// A failed read becomes its error text in angle brackets, so a comparison shows the reason instead
// of reading a value that is not there.
std::string GetX(const std::string& path, const std::string& name) {
  auto v = xattrutil::GetXAttr(path, name);
  return v ? *v : "<" + v.error().Text() + ">";
}

// EXPECT is used because gtest's ASSERT macros return without a value, which a function with a
// result cannot do. After a failure the caller gets the zeroed record.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The lenient policy lets a file system refuse user and trusted attributes, but losing a security
// attribute has to fail the whole call.
TEST(SyncXattrTest, SecurityRefusalFailsOtherRefusalsDoNot) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src";
  testutil::WriteFile(src, "x");
  std::string ramfs = testfs::Make(tmp, Fs::kRamfs);
  std::string tmpfs = testfs::Make(tmp, Fs::kTmpfs);

  struct Case {
    const char* name;
    const char* attr;
    std::string value;
    std::string dst;  // where the write is refused
    bool fails;
  } cases[] = {
      // ramfs has no extended attributes at all.
      {"security refused", "security.capability", CapValue(), ramfs + "/a", true},
      {"user refused", "user.a", "1", ramfs + "/b", false},
      {"trusted refused", "trusted.a", "1", ramfs + "/c", false},
      // A symbolic link refuses user attributes but takes trusted ones.
      {"user refused by a link", "user.a", "1", tmpfs + "/link", false},
  };
  // Nothing named target is created, so the link dangles and can only be reached by calls that do
  // not follow it.
  ASSERT_EQ(::symlink("target", (tmpfs + "/link").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own source file carrying one attribute under test, so an attribute from an
    // earlier case cannot decide the result.
    std::string s = src + c.name;
    testutil::WriteFile(s, "x");
    SetX(s, c.attr, c.value);
    // The link already exists, and writing through it would create its target.
    if (c.dst.find("link") == std::string::npos) testutil::WriteFile(c.dst, "");
    auto st = SyncXattr(s, c.dst, {"trusted.overlay."});
    if (c.fails) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), std::string("failed to set xattr ") + c.attr + " for " + c.dst +
                                       ": lsetxattr " + c.dst + ": operation not supported");
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
}

TEST(SyncXattrTest, CopiesInListingOrderSkippingExcluded) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src, "x");
  testutil::WriteFile(dst, "");
  SetX(src, "user.a", "1");
  SetX(src, "trusted.overlay.opaque", "y");
  SetX(src, "trusted.keep", "k");
  SetX(src, "security.capability", CapValue());
  // Set on the destination alone, to show that a sync leaves attributes the source does not have.
  SetX(dst, "user.extra", "e");
  ASSERT_TRUE(SyncXattr(src, dst, {"trusted.overlay."}));
  EXPECT_EQ(GetX(dst, "user.a"), "1");
  EXPECT_EQ(GetX(dst, "trusted.keep"), "k");
  EXPECT_EQ(GetX(dst, "security.capability"), CapValue());
  EXPECT_EQ(GetX(dst, "user.extra"), "e");  // nothing removed
  EXPECT_FALSE(xattrutil::GetXAttr(dst, "trusted.overlay.opaque"));

  std::string missing = tmp / "missing";
  // The lenient policy covers refused writes, not a source that cannot be listed.
  auto st = SyncXattr(missing, dst, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to list xattrs for " + missing + ": llistxattr " + missing +
                                   ": no such file or directory");
}

TEST(AttributesTest, GetThenApply) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src, "x");
  testutil::WriteFile(dst, "");
  ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
  // Set after the chown, which would otherwise clear the set-group-ID bit: 02751 has group
  // execute, and for such a file Linux drops 02000 when the owner changes.
  ASSERT_EQ(::chmod(src.c_str(), 02751), 0);
  const struct timespec times[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  SetX(src, "user.a", "1");
  SetX(src, "trusted.overlay.origin", "o");

  auto a = GetAttributes(src, {"trusted.overlay."});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Name, src);
  // The record keeps the file type beside the permission bits; ApplyAttributes masks it off later.
  EXPECT_EQ(a->Mode, S_IFREG | 02751u);
  EXPECT_EQ(a->Uid, 1234u);
  EXPECT_EQ(a->Gid, 5678u);
  EXPECT_EQ(a->AccessTime.tv_sec, 1000);
  EXPECT_EQ(a->AccessTime.tv_nsec, 111);
  EXPECT_EQ(a->ModifyTime.tv_nsec, 222);
  ASSERT_EQ(a->ExtendAttrs.size(), 1u);
  EXPECT_EQ(a->ExtendAttrs[0].Name, "user.a");

  // Since 02751 & 06000 is 02000, this also goes through the second chmod in ApplyAttributes.
  // Without it the destination would end up as 0751.
  ASSERT_TRUE(ApplyAttributes(dst, *a));
  struct stat st = LStat(dst);
  EXPECT_EQ(st.st_mode & 07777, 02751u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  EXPECT_EQ(GetX(dst, "user.a"), "1");

  auto missing = GetAttributes(tmp / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "lstat " + (tmp / "none") + ": no such file or directory");
}

// No attribute can be collected on ramfs, yet the call has to succeed with the fields that lstat
// gave.
TEST(AttributesTest, NoAttributeSupportStillGivesTheRecord) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string root = testfs::Make(tmp, Fs::kRamfs);
  std::string f = root + "/f";
  testutil::WriteFile(f, "abc");
  auto a = GetAttributes(f, {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(S_ISREG(a->Mode));
  EXPECT_TRUE(a->ExtendAttrs.empty());
}

// With the two steps swapped, the change of owner to 1000 would strip 04000 from the new mode and
// leave 0755.
TEST(SyncFileMetadataTest, OwnerBeforeModeKeepsSetUid) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src, "x");
  testutil::WriteFile(dst, "");
  ASSERT_EQ(::chown(src.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(src.c_str(), 04755), 0);
  SetX(src, "user.a", "1");
  SetX(src, "trusted.overlay.opaque", "y");
  struct stat st = LStat(src);
  // The flags are ignoreNotExist, removeExtra and keepOpaque. With the last one false, the overlay
  // filter holds back the opaque mark.
  ASSERT_TRUE(SyncFileMetadata(st, src, dst, true, false, false));
  struct stat got = LStat(dst);
  EXPECT_EQ(got.st_mode & 07777, 04755u);
  EXPECT_EQ(got.st_uid, 1000u);
  EXPECT_EQ(GetX(dst, "user.a"), "1");
  EXPECT_FALSE(xattrutil::GetXAttr(dst, "trusted.overlay.opaque"));
}

TEST(SyncFileMetadataTest, SymlinkGetsOwnerAndNoModeChange) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string target = tmp / "target", src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("target", src.c_str()), 0);
  // Both links name the same target, so a call that followed either one would show up as a changed
  // owner or mode on that file.
  ASSERT_EQ(::symlink("target", dst.c_str()), 0);
  ASSERT_EQ(::lchown(src.c_str(), 42, 43), 0);
  struct stat st = LStat(src);
  ASSERT_TRUE(SyncFileMetadata(st, src, dst, true, false, false));
  EXPECT_EQ(LStat(dst).st_uid, 42u);
  EXPECT_EQ(LStat(dst).st_gid, 43u);
  struct stat t = LStat(target);
  // Still root's, as created: 42 here would mean that the chown went through the link.
  EXPECT_EQ(t.st_uid, 0u);
  EXPECT_EQ(t.st_mode & 07777, 0600u);
}

// The source is a regular file, so the mode step does run and meets a link at the destination. It
// has to fail there, or 04777 would land on the file outside.
TEST(SyncFileMetadataTest, ModeNeverFollowsALinkAtTheDestination) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string outside = tmp / "outside", src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(outside, "x");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  testutil::WriteFile(src, "x");
  ASSERT_EQ(::chmod(src.c_str(), 04777), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dst.c_str()), 0);
  auto r = SyncFileMetadata(LStat(src), src, dst, true, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to sync mode for " + dst + ": chmod " + dst + ": operation not supported");
  // The owner step came first and changed the link itself, so the untouched mode of the outside
  // file is what counts.
  EXPECT_EQ(LStat(outside).st_mode & 07777, 0600u);
}

TEST(SyncFileMetadataTest, Messages) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst", none = tmp / "none";
  testutil::WriteFile(src, "x");
  testutil::WriteFile(dst, "");
  // Taken once while the source exists. The vanished cases pass this record with a path that is
  // not there, so owner and mode succeed and only the attribute step meets the missing source.
  struct stat st = LStat(src);
  struct Case {
    const char* name;
    std::string src, dst;
    bool ignore;
    std::string want;  // empty: success
  } cases[] = {
      {"missing destination", src, none, false,
       "failed to sync owner for " + none + ": lchown " + none + ": no such file or directory"},
      {"vanished source tolerated", none, dst, true, ""},
      {"vanished source", none, dst, false,
       "failed to sync xattrs for " + dst + ": failed to get xattrs for " + none +
           ": failed to list xattrs for " + none + ": llistxattr " + none +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one destination, which is harmless because each applies the same record.
    auto r = SyncFileMetadata(st, c.src, c.dst, c.ignore, false, false);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvane::file
