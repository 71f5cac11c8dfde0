/*
 * Runs the guard over a file and a directory, dismissed and not, and checks what is left on disk.
 */
#include "pkg/sys/guards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace orvane::sys {
namespace {

// lstat does not follow a symbolic link, so a dangling one still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(RemoveOnFailureTest, RemovesUnlessDismissed) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    bool dir;
    bool dismiss;
  } cases[] = {
      {"file removed", false, false},
      {"file kept", false, true},
      {"directory removed", true, false},
      {"directory kept", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block because the guard keeps only the pointer to the name.
    std::string p = tmp / c.name;
    if (c.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    } else {
      testutil::WriteFile(p, "x");
    }
    {
      // unlinkat refuses a directory unless AT_REMOVEDIR is given. The guard acts at the end of
      // this block, before the checks.
      RemoveOnFailure guard(AT_FDCWD, p.c_str(), c.dir ? AT_REMOVEDIR : 0);
      errno = EIO;
      if (c.dismiss) guard.Dismiss();
    }
    EXPECT_EQ(errno, EIO) << "errno kept";
    EXPECT_EQ(Exists(p), c.dismiss);
  }
}

}  // namespace
}  // namespace orvane::sys
