/*
 * Checks how sockets are created, bound and copied, above all where a path does not fit sun_path,
 * a name starts with "@", or something is missing or in the way. The tests go from calls that take
 * a whole path to calls that work relative to an open directory. The working directory belongs to
 * the whole process and binding a long path can involve changing it, so several tests record it
 * first and compare it afterwards. Tests that change it themselves go back at their end.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/file/names.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/file_systems.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testfs::Names;
using testutil::TempDir;

// Gives an empty string when getcwd fails. The conditional yields a pointer into the local buffer,
// which is copied into the returned string before the buffer goes away.
std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

// Uses lstat, so a symbolic link to a socket does not count as one; a missing path gives false.
bool IsSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A directory below `tmp` whose path is exactly `len` bytes long.
std::string DirOfLength(const TempDir& tmp, size_t len) {
  std::string p = tmp.path();
  while (p.size() < len) {
    // The 1 subtracted is the slash. From a 20-byte path to 150 bytes, two rounds add 51 each (71,
    // then 122), and the last takes n = 27 to add 28. Each round makes its directory at once,
    // since mkdir creates one level only.
    size_t n = std::min<size_t>(len - p.size() - 1, 50);
    if (n == 0) n = 1;
    p += "/" + std::string(n, 'd');
    ::mkdir(p.c_str(), 0755);
  }
  // Fails when tmp's own path is already longer than `len`, or when one byte was left to fill,
  // because a slash and a letter take two.
  EXPECT_EQ(p.size(), len);
  return p;
}

TEST(SocketTest, ReplacesATreeWithASocket) {
  TempDir tmp;
  std::string p = tmp / "sock";
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  // With a nested directory and a file inside, neither unlink nor a plain rmdir of the path could
  // clear the way.
  ASSERT_EQ(::mkdir((p + "/sub").c_str(), 0755), 0);
  testutil::WriteFile(p + "/sub/f", "x");
  auto st = CreateSocket(p);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(IsSocket(p));
  // Again over the socket itself.
  ASSERT_TRUE(CreateSocket(p));
  EXPECT_TRUE(IsSocket(p));
}

TEST(SocketTest, LongPathThroughTheParentDirectory) {
  TempDir tmp;
  std::string before = Cwd();
  // 190 bytes plus the 11 of "/short.sock" make 201, well past the 108 bytes of sun_path, while
  // the last element alone fits easily.
  std::string dir = DirOfLength(tmp, 190);
  std::string p = dir + "/short.sock";
  ASSERT_GE(p.size(), 200u);
  auto st = CreateSocket(p);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(IsSocket(p));
  EXPECT_EQ(Cwd(), before);

  // A relative path below the working directory, as the merger passes it.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string rel = p.substr(tmp.path().size() + 1);
  std::string rel2 = rel + "2";
  // rel2 is 201 bytes minus the length of tmp's path, so tmp's path may have at most 93. With a
  // longer one the relative path would fit sun_path and the long route would go untested.
  ASSERT_GE(rel2.size(), 108u);
  st = CreateSocket(rel2);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(IsSocket(p + "2"));
  EXPECT_EQ(Cwd(), tmp.path());
  // Later tests run in the same process and must not start inside a temporary directory.
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(SocketTest, NameTooLong) {
  TempDir tmp;
  std::string before = Cwd();
  // sun_path has 108 bytes including the terminating NUL, which leaves 107 for a name. With tmp's
  // path in front even the 107-byte name is over the limit, so its success shows that the last
  // element is what counts.
  struct Case {
    size_t name_len;
    bool ok;
  } cases[] = {{107, true}, {108, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_len);
    std::string name(c.name_len, 'n');
    std::string p = tmp / name;
    // Each case needs a new socket, because a Unix socket that is already bound cannot be bound
    // again.
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    auto st = bindUnixSocket(fd.get(), p);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(IsSocket(p));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrSocketPathTooLong()));
    EXPECT_EQ(st.error().Text(), "unix socket path exceeds sun_path limit: socket file name \"" +
                                     name + "\" exceeds 107 bytes");
    EXPECT_NE(::access(p.c_str(), F_OK), 0);
    EXPECT_EQ(Cwd(), before);

    // The sentinel stays recognisable through CreateSocket's wrapping.
    auto cs = CreateSocket(p);
    ASSERT_FALSE(cs);
    EXPECT_TRUE(cs.error().Is(ErrSocketPathTooLong()));
    EXPECT_TRUE(cs.error().Text().starts_with("failed to bind socket: unix socket path exceeds"));
  }
}

TEST(SocketTest, LeadingAtSign) {
  TempDir tmp;
  std::string before = Cwd();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // "./@name" names a file; a bare "@name" is an abstract socket, no file.
  ASSERT_TRUE(CreateSocket("./@file"));
  EXPECT_TRUE(IsSocket(tmp / "@file"));
  // Abstract names are shared by the whole network namespace, so the process id keeps parallel
  // runs apart.
  std::string abstract = "@orvane-test-" + std::to_string(::getpid());
  ASSERT_TRUE(CreateSocket(abstract));
  EXPECT_NE(::access(abstract.c_str(), F_OK), 0);
  // A long path whose last element starts with "@" still makes a file.
  std::string dir = DirOfLength(tmp, 150);
  // At 156 bytes this path does not fit whole, and its last element on its own, "@long", would be
  // read as an abstract name.
  ASSERT_TRUE(CreateSocket(dir + "/@long"));
  EXPECT_TRUE(IsSocket(dir + "/@long"));
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(SocketTest, Errors) {
  TempDir tmp;
  std::string missing = tmp / "missing/sock";
  auto st = CreateSocket(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to bind socket: bind " + missing + ": no such file or directory");

  std::string long_missing = DirOfLength(tmp, 150) + "/missing/sock";
  st = CreateSocket(long_missing);
  ASSERT_FALSE(st);
  // Cuts the five bytes of "/sock". At 163 bytes the path is bound through its parent, so the
  // missing directory shows up as a failed chdir, not as a failed bind like the short path above.
  std::string parent = long_missing.substr(0, long_missing.size() - 5);
  EXPECT_EQ(st.error().Text(),
            "failed to bind socket: failed to change directory to socket parent " + parent +
                ": chdir " + parent + ": no such file or directory");
}

TEST(BindSocketAtTest, NamesOfEveryLengthWithoutChangingTheWorkingDirectory) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string entry;
    std::string err;  // empty: a socket is made
  } cases[] = {
      {"short", "s", ""},
      {"leading at sign is a file", "@s", ""},
      // Too long for "/proc/self/fd/N/" in front: bound from inside the
      // directory.
      {"long", std::string(100, 'l'), ""},
      {"longest", std::string(kMaxSocketNameLen, 'm'), ""},
      {"too long", std::string(kMaxSocketNameLen + 1, 'n'),
       "failed to bind socket: unix socket path exceeds sun_path limit: socket file name \"" +
           std::string(kMaxSocketNameLen + 1, 'n') + "\" exceeds 107 bytes"},
  };
  TempDir tmp;
  sys::UniqueFd dir(::open(tmp.path().c_str(), kDirOpenFlags));
  ASSERT_TRUE(dir.valid());
  std::string before = Cwd();
  // Both routes must give the same sockets and the same error texts for every name in the table.
  for (bool proc : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (proc ? " through /proc" : " by changing directory"));
      auto s = BindSocketAt(dir.get(), c.entry.c_str(), c.entry, proc, tmp.path());
      // Compared before the outcome is looked at, so it covers failed calls as well.
      EXPECT_EQ(Cwd(), before);
      struct stat st;
      if (c.err.empty()) {
        ASSERT_TRUE(s) << s.error().Text();
        ASSERT_EQ(::fstatat(dir.get(), c.entry.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Frees the name for the second pass over the same table and leaves the directory empty
        // for the check below.
        ASSERT_EQ(::unlinkat(dir.get(), c.entry.c_str(), 0), 0);
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Text(), c.err);
        EXPECT_TRUE(s.error().Is(ErrSocketPathTooLong()));
      }
      EXPECT_EQ(Names(tmp.path()), std::set<std::string>{}) << "nothing left behind";
    }
  }
  // A name that is taken stays what it is.
  testutil::WriteFile(tmp / "taken", "x");
  // bind reports EADDRINUSE for an existing file of any kind, not just for a socket.
  auto s = BindSocketAt(dir.get(), "taken", "taken", true, tmp.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to bind socket: bind taken: address already in use");
  EXPECT_EQ(testutil::ReadFile(tmp / "taken"), "x");
}

// The copy of a socket: the source's mode, owner and attributes but the
// overlay's own, never refused as a metadata-only copy, no inherited access
// ACL the source lacks; an attribute the destination refuses fails the copy
// with the refused call, and nothing stays.
TEST(CopySocketAtTest, AttributesAndTheirFailures) {
  ORVANE_REQUIRE_ROOT();
  TempDir tmp;
  // trusted.a has to arrive at the copy and the overlay attribute must stay behind. Reaching
  // trusted.* attributes takes CAP_SYS_ADMIN, which is one need for root here.
  testutil::BuildTree(tmp / "src",
                      "s sock mode=0640 owner=12:34 trusted.a=1 trusted.overlay.metacopy=x");
  const std::string disk = tmp / "disk", acl = tmp / "acl";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(acl.c_str(), 0755), 0);
  // A default ACL on the directory gives new entries an access ACL, which the source socket does
  // not have.
  testfs::SetX(acl, xattrutil::kAclDefaultXattr, testfs::AclValue(1000, 6));
  const std::string ramfs = testfs::Make(tmp, testfs::Fs::kRamfs);
  struct Case {
    const char* name;
    std::string into;
    bool inherits_acls;
    std::string err;  // "$D": the destination; empty: copied
  } cases[] = {
      {"plain", disk, false, ""},
      {"inherited ACL removed", acl, true, ""},
      {"attributes refused", ramfs, false,
       "failed to apply attributes for $D: lsetxattr $D: operation not supported"},
  };
  sys::UniqueFd from(::open((tmp / "src").c_str(), kDirOpenFlags));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::UniqueFd to(::open(c.into.c_str(), kDirOpenFlags));
    Context ctx = Context::ForProcess();
    // The source carries the metacopy attribute, so this setting would refuse it if sockets were
    // treated like regular files.
    ctx.refuse_metacopy = true;
    const std::string d = c.into + "/sock";
    auto s = CopySocketAt(ctx, {from.get(), ENOENT, "sock", tmp / "src", "sock", -1},
                          {to.get(), ENOENT, "sock", c.into, "sock", -1}, "sock",
                          {.inherits_acls = c.inherits_acls});
    EXPECT_TRUE(ctx.refuse_metacopy) << "the context's setting is kept";
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      std::string want = c.err;
      // Fills in the destination at each "$D"; the ramfs case has two.
      for (size_t at; (at = want.find("$D")) != std::string::npos;) want.replace(at, 2, d);
      EXPECT_EQ(s.error().Text(), want);
      EXPECT_EQ(Names(c.into), std::set<std::string>{});
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    struct stat st;
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    // Compares the whole mode, file type included.
    EXPECT_EQ(st.st_mode, S_IFSOCK | 0640u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    char v[8];
    EXPECT_EQ(::lgetxattr(d.c_str(), "trusted.a", v, sizeof(v)), 1);
    EXPECT_EQ(v[0], '1');
    // A null buffer of size 0 only asks for the attribute's length, so -1 here means it could not
    // be found.
    EXPECT_EQ(::lgetxattr(d.c_str(), "trusted.overlay.metacopy", nullptr, 0), -1);
    EXPECT_EQ(::lgetxattr(d.c_str(), xattrutil::kAclAccessXattr, nullptr, 0), -1);
  }
}

}  // namespace
}  // namespace orvane::file
