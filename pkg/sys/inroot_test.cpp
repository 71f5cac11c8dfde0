/*
 * Builds a small tree with absolute, climbing and dangling symbolic links, then resolves and opens
 * paths in it to check that the root is never left. The fixture makes the tree afresh for each
 * test, with a real directory beside the root as the place an escape would reach. One test goes
 * through a table of paths and then adds a directory to turn a failing case into a resolving one;
 * another checks the flags that refuse links. The last test needs no fixture and checks that two
 * locks on one directory exclude each other.
 */
#include "pkg/sys/inroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/sys/lock.h"
#include "tests/testutil/testutil.h"

namespace orvane::sys {
namespace {

// root/
//   etc/ (real directory)  etc/abs -> /etc   etc/up -> ../../outside
//   link-to-etc -> /etc    file    dangling -> /nowhere
// outside/ (beside root)
class InRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    // Followed in the ordinary way, etc/up leads here, so a resolution that escaped would succeed
    // instead of failing.
    outside_ = tmp_ / "outside";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/etc").c_str(), 0755), 0);
    // A link stores its target as plain text: followed in the ordinary way this one reaches the
    // running system's /etc, so an escape would show as a result without the root_ prefix.
    ASSERT_EQ(::symlink("/etc", (root_ + "/etc/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside", (root_ + "/etc/up").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (root_ + "/link-to-etc").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", (root_ + "/dangling").c_str()), 0);
    int fd = ::open((root_ + "/file").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  testutil::TempDir tmp_;
  std::string root_, outside_;
};

TEST_F(InRootTest, ResolvesEveryPathInsideTheRoot) {
  struct Case {
    const char* name;
    const char* path;
    bool nofollow;
    bool allow_missing;
    const char* want;  // relative to the root; nullptr: an error
  } cases[] = {
      {"plain", "/etc", false, false, "/etc"},
      {"dot-dot stops at the root", "/../../etc", false, false, "/etc"},
      {"relative path", "etc/../file", false, false, "/file"},
      {"absolute link read inside the root", "/etc/abs", false, false, "/etc"},
      {"relative link climbing out stops at the root", "/etc/up", false, false, nullptr},
      {"link in the middle", "/link-to-etc/abs", false, false, "/etc"},
      {"final link kept with nofollow", "/link-to-etc", true, false, "/link-to-etc"},
      {"missing last element", "/etc/new", false, true, "/etc/new"},
      {"missing last element refused", "/etc/new", false, false, nullptr},
      {"missing last element under a link", "/link-to-etc/new", false, true, "/etc/new"},
      {"dangling link", "/dangling", false, false, nullptr},
  };
  for (const auto& c : cases) {
    // For "/link-to-etc/abs" the first link gives the root's /etc, and abs inside it again gives
    // the root's /etc, so the expected result is root_ + "/etc".
    auto got = ResolveInRoot(root_, c.path, c.nofollow, c.allow_missing);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, root_ + c.want) << c.name;
    }
  }
  // "/etc/up" resolves to the root's own "/outside", which does not exist:
  // never to the real one beside the root.
  ASSERT_EQ(::mkdir((root_ + "/outside").c_str(), 0755), 0);
  auto up = ResolveInRoot(root_, "/etc/up");
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(*up, root_ + "/outside");
}

TEST_F(InRootTest, OpenInRootRefusesFinalLinkWithNoFollowAndLinksWithNoSymlinks) {
  auto root = OpenRoot(root_);
  ASSERT_TRUE(root.has_value());
  // (With O_DIRECTORY as well the kernel reports ENOTDIR instead.)
  auto a = OpenInRoot(root->get(), "/link-to-etc", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().HasErrno(ELOOP)) << a.error().Text();
  // O_NOFOLLOW looks at the last element alone, while RESOLVE_NO_SYMLINKS refuses a link at any
  // position; here the first element is already one.
  auto b = OpenInRoot(root->get(), "/link-to-etc/abs", O_PATH, 0, RESOLVE_NO_SYMLINKS);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().HasErrno(ELOOP)) << b.error().Text();
  auto c = OpenInRoot(root->get(), "/etc/abs", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto path = FdPath(c->get());
  ASSERT_TRUE(path.has_value());
  // The kernel reports a path with its links resolved, so this equality also needs a temporary
  // directory whose own path contains no symbolic link.
  EXPECT_EQ(*path, root_ + "/etc");
}

TEST(TreeLockTest, ASecondLockOfTheSameTreeFailsUntilTheFirstIsGone) {
  testutil::TempDir tmp;
  {
    auto first = LockDir(tmp.path(), 0);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // With steps of 50 ms the lock is tried at 0, 50, 100 and 150; the last is the first count not
    // below 120, so the call gives up after about 150 ms. The two calls conflict within one
    // process because flock belongs to the open file description, and each call opens the
    // directory itself.
    auto second = LockDir(tmp.path(), 120);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().HasErrno(EWOULDBLOCK)) << second.error().Text();
  }
  // Leaving the block destroyed `first` and closed its descriptor, which released the lock, so a
  // timeout of 0 is enough.
  auto again = LockDir(tmp.path(), 0);
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace orvane::sys
