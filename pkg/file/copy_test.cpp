/*
 * Checks the copying of single files and the linking or copying of whole trees against real file
 * systems, for which the tests need root. A tree holding many kinds of entry is built, processed,
 * and dumped as text on both sides; the source's dump, less what is not meant to travel, is the
 * expected result. Further tests cover single outcomes: refused destinations, links in place of
 * directories, links across devices, and exact error texts. Small helpers look at entries with
 * lstat, so a symbolic link is judged as itself and not by its target.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "pkg/file/file.h"
#include "pkg/xattrutil/xattrutil.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::CapValue;
using testfs::Fs;
using testfs::SetX;
using testutil::TempDir;

// On failure the test is marked failed but goes on with a zeroed status, so later checks on it
// fail too instead of reading garbage.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// True for a dangling symbolic link as well. Any lstat error, not just a missing name, reads as
// false.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// One line per entry below `root`: relative path, type, mode, owner, link
// target or content, and the attributes other than security labels.
std::string DumpTree(const std::string& root) {
  std::string out;
  auto st = Walk(root, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.err != nullptr) return Fail(*e.err);
    const struct stat& s = *e.st;
    char line[128];
    // The octal mode includes the type bits, so a pipe of mode 0600 prints as 10600 and a
    // character device of mode 0666 as 20666. Tree relies on this form when it removes such lines.
    std::snprintf(line, sizeof(line), "%s %o %u:%u", std::string(e.rel).c_str(), s.st_mode,
                  s.st_uid, s.st_gid);
    out += line;
    if (S_ISLNK(s.st_mode)) {
      char buf[256];
      // readlink adds no terminator, so the string is built from the returned length.
      ssize_t n = ::readlink(e.path.c_str(), buf, sizeof(buf));
      out += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(s.st_mode)) {
      out += " [" + testutil::ReadFile(e.path) + "]";
    }
    auto names = xattrutil::ListXAttrs(e.path);
    // The map sorts attributes by name, so two dumps agree even if the file systems list them in
    // different orders.
    std::map<std::string, std::string> attrs;
    if (names) {
      for (const auto& n : *names) {
        if (n.starts_with("security.selinux")) continue;
        auto v = xattrutil::GetXAttr(e.path, n);
        // An attribute that is listed but cannot be read stays visible as "?" instead of vanishing
        // from the dump.
        attrs[n] = v ? *v : "?";
      }
    }
    // The capability value is binary, so only its presence is shown; its bytes are compared in the
    // LCopyFile test.
    for (const auto& [n, v] : attrs)
      out += " " + n + "=" + (n == "security.capability" ? "cap" : v);
    out += "\n";
    return WalkAction::kContinue;
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

// A small tree with every kind of entry, odd owners and modes, attributes
// (overlay ones included) and a hard link.
void BuildTree(const std::string& root) {
  ASSERT_FALSE(Exists(root)) << root;
  testutil::BuildTree(root, R"(
d dir mode=01777 trusted.overlay.opaque=y trusted.overlay.origin=o
f dir/suid "payload" mode=04755 owner=1234:5678 user.a=1 trusted.overlay.metacopy=""
l dir/link -> ../plain owner=7:8
f plain "text"
p fifo mode=0600
c null 1:3 mode=0666
d empty
)");
  // The capability is set last: a change of owner would drop it.
  SetX(root + "/dir/suid", "security.capability", CapValue());
  // Gives one inode two names in different directories, which a linked tree keeps and a copied one
  // splits.
  ASSERT_EQ(::link((root + "/plain").c_str(), (root + "/dir/hard").c_str()), 0);
  // Mode, owner and attribute of the root are set by hand, as the description above covers only
  // what lies below it.
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  ASSERT_EQ(::chown(root.c_str(), 10, 20), 0);
  SetX(root, "user.root", "r");
}

TEST(LCopyFileTest, RegularFileKeepsOwnerModeAndAttributes) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  for (Fs fs : {Fs::kDisk, Fs::kTmpfs, Fs::kXfs}) {
    SCOPED_TRACE(testfs::Name(fs));
    std::string dir = testfs::Make(tmp, fs);
    std::string src = tmp / "src", dst = dir + "/dst";
    // The source is made in the first round only and stays in the temporary directory, so the
    // tmpfs and xfs rounds copy from one file system to another.
    if (!Exists(src)) {
      testutil::WriteFile(src, std::string(100000, 'p'));
      // The order matters: a change of owner clears the set-user-ID and set-group-ID bits and
      // drops a file capability, so the owner comes first, then the mode, then the attributes.
      ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
      ASSERT_EQ(::chmod(src.c_str(), 06755), 0);
      SetX(src, "security.capability", CapValue());
      SetX(src, "user.a", "1");
      SetX(src, "trusted.overlay.origin", "o");
    }
    // With this mask a newly created file gets no group or other bits, so the full 06755 below can
    // only come from setting the mode explicitly. The mask belongs to the whole process and is put
    // back before an assertion can leave the test.
    mode_t old = ::umask(077);
    auto st = LCopyFile(src, dst);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().Text();
    struct stat s = LStat(dst);
    EXPECT_EQ(s.st_mode, S_IFREG | 06755u);
    EXPECT_EQ(s.st_uid, 1234u);
    EXPECT_EQ(s.st_gid, 5678u);
    EXPECT_EQ(testutil::ReadFile(dst), std::string(100000, 'p'));
    EXPECT_EQ(*xattrutil::GetXAttr(dst, "security.capability"), CapValue());
    EXPECT_EQ(*xattrutil::GetXAttr(dst, "user.a"), "1");
    // Overlay attributes describe a file's place in its layer and must not follow the copy.
    EXPECT_FALSE(xattrutil::GetXAttr(dst, "trusted.overlay.origin"));
  }
}

TEST(LCopyFileTest, Outcomes) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string ramfs = testfs::Make(tmp, Fs::kRamfs);
  std::string s = tmp / "s";
  ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((s + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((s + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::mkdir((s + "/dir").c_str(), 0755), 0);
  testutil::WriteFile(s + "/file", "new");
  testutil::WriteFile(s + "/capfile", "cap");
  SetX(s + "/capfile", "security.capability", CapValue());
  ASSERT_EQ(::symlink("somewhere", (s + "/link").c_str()), 0);
  // lchown changes the link itself; the odd owner 3:4 is looked for on the copy below.
  ASSERT_EQ(::lchown((s + "/link").c_str(), 3, 4), 0);
  testutil::WriteFile(tmp / "taken", "old");
  testutil::WriteFile(tmp / "outside", "outside");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "linkdst").c_str()), 0);
  {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (s + "/sock").c_str());
    // Binding creates the socket's name in the directory, and it remains after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }

  // Pipes, devices, directories and sockets count as success with nothing created. A name already
  // taken, even by a link, is refused for files and symbolic links alike. A copy that fails
  // halfway, here on an attribute ramfs does not take, must leave no file behind.
  struct Case {
    const char* name;
    std::string src, dst;
    std::string err;  // empty: success
    bool dst_exists_after;
  } cases[] = {
      {"named pipe", s + "/fifo", tmp / "o-fifo", "", false},
      {"char device", s + "/chr", tmp / "o-chr", "", false},
      {"directory", s + "/dir", tmp / "o-dir", "", false},
      {"socket", s + "/sock", tmp / "o-sock", "", false},
      {"symlink", s + "/link", tmp / "o-link", "", true},
      {"symlink onto existing", s + "/link", tmp / "taken",
       "symlink somewhere " + (tmp / "taken") + ": file exists", true},
      {"file onto existing", s + "/file", tmp / "taken",
       "open " + (tmp / "taken") + ": file exists", true},
      {"file onto a link", s + "/file", tmp / "linkdst",
       "open " + (tmp / "linkdst") + ": file exists", true},
      {"missing source", s + "/none", tmp / "o-none",
       "lstat " + s + "/none: no such file or directory", false},
      {"refused capability removes the copy", s + "/capfile", ramfs + "/cap",
       "failed to set xattr security.capability for " + ramfs + "/cap: fsetxattr " + ramfs +
           "/cap: operation not supported",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = LCopyFile(c.src, c.dst);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    }
    // Checked after failures too: the taken names must still be there, and the half-made copy must
    // be gone.
    EXPECT_EQ(Exists(c.dst), c.dst_exists_after);
  }
  struct stat l = LStat(tmp / "o-link");
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  EXPECT_EQ(l.st_uid, 3u);
  EXPECT_EQ(l.st_gid, 4u);
  // The refused copies must not have touched the old file, nor written through the link "linkdst"
  // into its target.
  EXPECT_EQ(testutil::ReadFile(tmp / "taken"), "old");
  EXPECT_EQ(testutil::ReadFile(tmp / "outside"), "outside");
}

// The parameters are whether to hard-link instead of copy, and the file system that holds both
// source and destination.
class LinkOrCopyDirTest : public ::testing::TestWithParam<std::tuple<bool, Fs>> {};

TEST_P(LinkOrCopyDirTest, Tree) {
  ORVANE_REQUIRE_ROOT();
  auto [hard_link, fs] = GetParam();
  TempDir tmp;
  std::string dir = testfs::Make(tmp, fs);
  std::string src = dir + "/src", dst = dir + "/dst";
  BuildTree(src);
  auto st = LinkOrCopyDir(src, dst, hard_link);
  ASSERT_TRUE(st) << st.error().Text();

  std::string want = DumpTree(src);
  // Overlay attributes of files do not travel, a directory's opaque marker
  // does; a copy leaves out devices and pipes.
  auto erase = [&](const std::string& what) {
    // Only the first match is removed, and text that is not found fails the test, so an
    // expectation cannot go stale unnoticed. The assertion leaves just the lambda, not the test.
    size_t at = want.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    want.erase(at, what.size());
  };
  // Directories are created anew in both modes, so this one is gone even from a linked tree, while
  // the opaque marker beside it stays.
  erase(" trusted.overlay.origin=o");
  if (!hard_link) {
    // In a linked tree the file is the same inode and keeps all its attributes; only a copy loses
    // this one.
    erase(" trusted.overlay.metacopy=");
    erase("fifo 10600 0:0\n");
    erase("null 20666 0:0\n");
  }
  EXPECT_EQ(DumpTree(dst), want);
  // Both trees lie on one file system, so inode numbers can be compared without the device.
  EXPECT_EQ(LStat(dst + "/dir/suid").st_ino == LStat(src + "/dir/suid").st_ino, hard_link);
  if (!hard_link) {
    // The two names of the hard link become two files.
    EXPECT_NE(LStat(dst + "/plain").st_ino, LStat(dst + "/dir/hard").st_ino);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkOrCopyDirTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Fs::kDisk, Fs::kTmpfs, Fs::kXfs)),
                         [](const auto& info) {
                           // Gives names such as "link_" or "copy_" followed by the file system.
                           // GoogleTest requires them to be unique and made of letters, digits and
                           // underscores.
                           return std::string(std::get<0>(info.param) ? "link_" : "copy_") +
                                  testfs::Name(std::get<1>(info.param));
                         });

TEST(LinkOrCopyDirEdgeTest, CrossDeviceLinkFails) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // The source gets a mount of its own, so a hard link from it into the temporary directory fails
  // with EXDEV.
  std::string t = testfs::Make(tmp, Fs::kTmpfs);
  std::string src = t + "/src", dst = tmp / "dst";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  testutil::WriteFile(src + "/a", "a");
  testutil::WriteFile(src + "/b", "b");
  auto st = LinkOrCopyDir(src, dst, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to link file from " + src + "/a to " + dst + "/a: link " +
                                   src + "/a " + dst + "/a: invalid cross-device link");
  // The errno must survive the layers of text wrapped around it, so that callers can tell this
  // failure from others.
  EXPECT_TRUE(st.error().HasErrno(EXDEV));
  // Linking does not fall back to copying. The destination directory made before the failure
  // stays, and the run stops at "a", so "b" is never reached; the test counts on "a" being handled
  // first.
  EXPECT_TRUE(S_ISDIR(LStat(dst).st_mode));
  EXPECT_FALSE(Exists(dst + "/b"));
}

// LinkOrCopyDir looks at its source with lstat, so a link to a directory is no directory: the link
// itself is hard-linked or copied, and "real" is not entered.
TEST(LinkOrCopyDirEdgeTest, SourceIsASymlink) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (tmp / "src").c_str()), 0);
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard);
    std::string dst = tmp / (hard ? "linked" : "copied");
    ASSERT_TRUE(LinkOrCopyDir(tmp / "src", dst, hard));
    struct stat s = LStat(dst);
    EXPECT_TRUE(S_ISLNK(s.st_mode));
    EXPECT_EQ(s.st_ino == LStat(tmp / "src").st_ino, hard);
  }
}

// A destination directory that already exists is accepted. It takes on the source's mode, owner
// and attributes of the same name, and keeps attributes the source lacks.
TEST(LinkOrCopyDirEdgeTest, ExistingDestinationGetsSourceMetadata) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::chown(src.c_str(), 5, 6), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0710), 0);
  SetX(src, "user.a", "src");
  ASSERT_EQ(::mkdir(dst.c_str(), 0777), 0);
  SetX(dst, "user.a", "dst");
  SetX(dst, "user.extra", "stays");
  ASSERT_TRUE(LinkOrCopyDir(src, dst, false));
  struct stat s = LStat(dst);
  EXPECT_EQ(s.st_mode & 07777, 0710u);
  EXPECT_EQ(s.st_uid, 5u);
  EXPECT_EQ(*xattrutil::GetXAttr(dst, "user.a"), "src");
  EXPECT_EQ(*xattrutil::GetXAttr(dst, "user.extra"), "stays");
}

// A symbolic link to a real directory stands where "sub" belongs. Following it would pour the
// source's files and metadata into "outside", so both modes must stop with an error instead.
TEST(LinkOrCopyDirEdgeTest, LinkWhereADirectoryIsExpectedIsNeverFollowed) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string outside = tmp / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  std::string src = tmp / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0777), 0);
  // Owner 99, mode 0777 and the attribute differ from those of "outside", so any of them turning
  // up there would show that the link was followed.
  ASSERT_EQ(::chown((src + "/sub").c_str(), 99, 99), 0);
  SetX(src + "/sub", "user.x", "1");
  testutil::WriteFile(src + "/sub/file", "x");
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard);
    std::string dst = tmp / (hard ? "dl" : "dc");
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dst + "/sub").c_str()), 0);
    auto st = LinkOrCopyDir(src, dst, hard);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to process directory " + src +
                                     "/sub: failed to create directory " + dst + "/sub: mkdir " +
                                     dst + "/sub: not a directory");
    // The path-based form refuses the same way.
    struct stat sub = LStat(src + "/sub");
    // mkdir fails with EEXIST, then lstat finds a link and not a directory, which is reported as
    // ENOTDIR under the name of mkdir.
    auto single = copyDirectoryEntry(src + "/sub", dst + "/sub", sub);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().Text(),
              "failed to create directory " + dst + "/sub: mkdir " + dst + "/sub: not a directory");
  }
  // Looked at after both modes have run: mode, owner, content and attributes must be as they were
  // made.
  struct stat o = LStat(outside);
  EXPECT_EQ(o.st_mode & 07777, 0700u);
  EXPECT_EQ(o.st_uid, 0u);
  EXPECT_FALSE(Exists(outside + "/file"));
  EXPECT_FALSE(xattrutil::GetXAttr(outside, "user.x"));
}

TEST(LinkOrCopyDirEdgeTest, Messages) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  std::string none = tmp / "none";
  auto st = LinkOrCopyDir(none, tmp / "dst", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to stat src directory " + none + ": lstat " + none +
                                   ": no such file or directory");

  // A destination below a file cannot be created.
  ASSERT_EQ(::mkdir((tmp / "src").c_str(), 0755), 0);
  testutil::WriteFile(tmp / "file", "");
  // Opening the parent "file" as a directory fails with ENOTDIR. LinkOrCopyDir does not stop there
  // but hands the errno down, and it comes out as the error of the mkdir that needed the parent.
  std::string dst = tmp / "file/dst";
  st = LinkOrCopyDir(tmp / "src", dst, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to process directory " + (tmp / "src") +
                                   ": failed to create directory " + dst + ": mkdir " + dst +
                                   ": not a directory");

  // copyDirectoryEntry with metadata the destination refuses.
  std::string ramfs = testfs::Make(tmp, Fs::kRamfs);
  // The attribute is what makes the next call fail: ramfs can create the directory but refuses
  // user attributes.
  SetX(tmp / "src", "user.a", "1");
  struct stat s = LStat(tmp / "src");
  auto c = copyDirectoryEntry(tmp / "src", ramfs + "/d", s);
  ASSERT_FALSE(c);
  // Each layer adds its own words, from the directory sync down to the system call. The call is
  // lsetxattr because this form works by path, where the file copy above reports fsetxattr.
  EXPECT_EQ(c.error().Text(), "failed to sync directory metadata from " + (tmp / "src") + " to " +
                                  ramfs + "/d: failed to sync xattrs for " + ramfs +
                                  "/d: failed to set xattrs for " + ramfs +
                                  "/d: failed to set xattr user.a for " + ramfs + "/d: lsetxattr " +
                                  ramfs + "/d: operation not supported");
}

}  // namespace
}  // namespace orvane::file
