/*
 * Runs the descriptor-based openers against real entries in a temporary directory: plain files, a
 * named pipe, directories, symbolic links and missing names. Each table row is one call by name
 * below the open directory, checked for its content or for the error it gives. The rows of the
 * second table share one tree, so the final access check can see whether any of them created
 * something through the link.
 */
#include "pkg/file/open_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/sys/entry.h"
#include "tests/testutil/testutil.h"

namespace orvane::file {
namespace {

using testutil::TempDir;

TEST(ReadRegularFileAtTest, OnlySmallRegularFiles) {
  TempDir tmp;
  testutil::WriteFile(tmp / "f", "abc");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);  // never waits for a writer
  ASSERT_EQ(::symlink("f", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
  // The limits 3 and 2 lie on either side of the three-byte file: 3 > 3 is false, so it is read
  // whole, while 3 > 2 is refused.
  struct Case {
    const char* name;
    size_t max;
    std::string want;  // the content, or the error text after the path
    bool ok;
  } cases[] = {
      {"f", 3, "abc", true},
      {"f", 2, "read $: larger than 2 bytes", false},
      {"fifo", 10, "open $: not a regular file", false},
      {"d", 10, "open $: not a regular file", false},
      {"link", 10, "open $: too many levels of symbolic links", false},
      {"none", 10, "open $: no such file or directory", false},
  };
  sys::UniqueFd dir(::open(tmp.path().c_str(), sys::kDirOpenFlags));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max));
    const std::string path = tmp / c.name;
    auto r = ReadRegularFileAt(dir.get(), c.name, path, c.max);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      std::string want = c.want;
      // Each failing row holds exactly one "$"; without one, find would give npos and replace
      // would throw.
      want.replace(want.find('$'), 1, path);
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

TEST(MakeDirNoFollowTest, MakesOrOpensButNeverFollows) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "old").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  testutil::WriteFile(tmp / "file", "");
  sys::UniqueFd dir(::open(tmp.path().c_str(), sys::kDirOpenFlags));
  struct Case {
    const char* name;
    bool ok;
    bool created;
    int err;
  } cases[] = {
      {"new", true, true, 0},
      {"old", true, false, 0},
      {"link", false, false, ELOOP},
      {"file", false, false, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.name;
    // Starts as the opposite of the expected value, so a call that never sets it fails the check.
    bool created = !c.created;
    auto fd = MakeDirNoFollow(dir.get(), c.name, path, 0750, &created);
    if (c.ok) {
      ASSERT_TRUE(fd) << fd.error().Text();
      EXPECT_EQ(created, c.created);
      struct stat st;
      ASSERT_EQ(::fstat(fd->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ASSERT_FALSE(fd);
      // O_DIRECTORY with O_NOFOLLOW reports a final link as either.
      EXPECT_TRUE(fd.error().HasErrno(c.err) || fd.error().HasErrno(ENOTDIR)) << fd.error().Text();
      // rfind from position 0 can match only at the start, which makes this a prefix test. The
      // rest of the text depends on which errno came back.
      EXPECT_EQ(fd.error().Text().rfind("open " + path + ": ", 0), 0u) << fd.error().Text();
    }
  }
  EXPECT_EQ(::access((tmp / "target/new").c_str(), F_OK), -1) << "nothing made behind the link";
  auto missing = OpenDir(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (tmp / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane::file
