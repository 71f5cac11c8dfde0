/*
 * Drives ReplaceFile through a table of small trees, each built afresh in its own temporary
 * directory with a "root" below it. A row prepares the tree, names the path and options, and
 * states either the error text or the file that must hold the new content with its mode and owner.
 * After every call, failed or not, the whole tree is searched for left-over temporaries and a file
 * outside the root is checked to be unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkg/file/file.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testutil::TempDir;

// Names in the tree below `dir` that look like a left-over temporary file.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

struct stat Lstat(const std::string& p) {
  // Zeroed first, so that after a failed lstat the caller compares against zeros rather than
  // indeterminate values.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ReplaceFileTest, Table) {
  ORVANE_REQUIRE_ROOT();
  // A fixed mask makes the expected modes computable: 0666 without the bits of 022 gives 0644,
  // while 0640 loses nothing.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    std::string rel;
    ReplaceOptions opts;
    // The tree before: run with the root's path.
    std::function<void(const std::string&)> setup;
    std::string err;  // expected error text, "ROOT" standing for the display name
    // The replaced file inside the root, its mode and owner afterwards.
    std::string written;
    // For rows that expect an error, mode and uid are not looked at.
    mode_t mode = 0;
    uid_t uid = 0;
  };
  auto file = [](const std::string& p, mode_t mode, uid_t uid) {
    testutil::WriteFile(p, "old");
    // The owner is set before the mode, because chown can clear the set-user-ID bit that the 04750
    // row depends on.
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"new file: the mode through the creation mask",
       "etc/conf",
       {.mode = 0666},
       [](const std::string&) {},
       "",
       "etc/conf",
       0644,
       0},
      {"owner and mode kept",
       "etc/conf",
       {.mode = 0644, .keep_owner = true, .keep_mode = true, .keep_link = false},
       [&](const std::string& r) { file(r + "/etc/conf", 04750, 1234); },
       "",
       "etc/conf",
       04750,
       1234},
      {"owner and mode not kept",
       "etc/conf",
       {.mode = 0640},
       [&](const std::string& r) { file(r + "/etc/conf", 0600, 1234); },
       "",
       "etc/conf",
       0640,
       0},
      {"an absolute link stays and leads inside the root",
       "etc/conf",
       {.keep_link = true},
       [&](const std::string& r) {
         // Inside the root the second ".." stays at the top, so the link leads to "real" in the
         // root. Resolved as root/data/../../real without that stop, it would hit the "real"
         // beside the root.
         ASSERT_EQ(::symlink("/data/../../real", (r + "/etc/conf").c_str()), 0);
         // The directory must exist, since ".." is resolved only after "data" has been entered.
         ASSERT_EQ(::mkdir((r + "/data").c_str(), 0755), 0);
       },
       "",
       "real",
       0644,
       0},
      {"a relative link chain stays",
       "etc/conf",
       {.mode = 0644, .keep_owner = true, .keep_mode = true, .keep_link = true},
       [&](const std::string& r) {
         // Each link is relative to its own directory: conf leads to etc/next, and that to
         // etc/../data/file, which is data/file in the root.
         ASSERT_EQ(::symlink("next", (r + "/etc/conf").c_str()), 0);
         ASSERT_EQ(::symlink("../data/file", (r + "/etc/next").c_str()), 0);
         ASSERT_EQ(::mkdir((r + "/data").c_str(), 0755), 0);
         file(r + "/data/file", 0600, 42);
       },
       "",
       "data/file",
       0600,
       42},
      {"without keep_link the link itself is replaced",
       "etc/conf",
       {.mode = 0644},
       [&](const std::string& r) { ASSERT_EQ(::symlink("/real", (r + "/etc/conf").c_str()), 0); },
       "",
       "etc/conf",
       0644,
       0},
      {"a directory at the target",
       "etc/conf",
       {.keep_link = true},
       [&](const std::string& r) { ASSERT_EQ(::mkdir((r + "/etc/conf").c_str(), 0755), 0); },
       "open ROOT/etc/conf: is a directory",
       "",
       0,
       0},
      {"a link loop",
       "etc/conf",
       {.keep_link = true},
       [&](const std::string& r) { ASSERT_EQ(::symlink("conf", (r + "/etc/conf").c_str()), 0); },
       "open ROOT/etc/conf: too many levels of symbolic links",
       "",
       0,
       0},
      {"a missing directory",
       "nodir/conf",
       {},
       [](const std::string&) {},
       "open ROOT/nodir: no such file or directory",
       "",
       0,
       0},
      {"the root itself",
       ".",
       {},
       [](const std::string&) {},
       "open ROOT: is a directory",
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
    // The bait for a resolution that leaves the root: its content must still be "outside" after
    // each row.
    testutil::WriteFile(tmp / "real", "outside");
    c.setup(root);
    sys::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    // Looked up before the call, because a replacement without keep_link turns the link into a
    // regular file.
    struct stat link_before {};
    const bool had_link =
        ::lstat((root + "/" + c.rel).c_str(), &link_before) == 0 && S_ISLNK(link_before.st_mode);
    auto r = ReplaceFile(root_fd.get(), "ROOT", c.rel, "new", c.opts);
    // These two checks come before the error branch so that failing rows are held to them as well.
    EXPECT_EQ(Temporaries(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(testutil::ReadFile(tmp / "real"), "outside");
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    const std::string written = root + "/" + c.written;
    EXPECT_EQ(testutil::ReadFile(written), "new");
    struct stat st = Lstat(written);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the set-user-ID bit in the comparison, which 0777 would drop.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    // The row without keep_link also starts from a link, but there the regular file at the same
    // path is the wanted result.
    if (had_link && c.opts.keep_link) {
      EXPECT_TRUE(S_ISLNK(Lstat(root + "/" + c.rel).st_mode)) << "the link stays";
    }
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace orvane::file
