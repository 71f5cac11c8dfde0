/*
 * Checks the path test, the deploy ID splitter, the commit ID rules, the duplicate filter and the
 * system checks against fixed expectations. Larger tests walk a table of cases and stream the
 * case's name into each failure, so one loop serves them all. The file tests build their files and
 * links in a temporary directory. The loop device test is apart from the others because it needs
 * root.
 */
#include "pkg/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/testutil/loop_device.h"
#include "tests/testutil/testutil.h"

namespace orvane::utils {
namespace {

// Exactly 64 digits of both letter cases. The tests derive bad input from it: substr(1) leaves 63
// characters, and one more character brings it back to 64.
const std::string kCommit = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// Expected values follow from cleaning both paths first. "/a/b/../../c" becomes "/c", which is not
// below "/a", while "/a/../b" becomes "/b", the parent of "/b/c". An empty parent cleans to "."
// and "./x" cleans to "x", which does not start with "./", so "." has no children here.
TEST(IsChild, StrictlyBelowTextually) {
  struct Case {
    const char* name;
    const char* parent;
    const char* child;
    bool want;
  } cases[] = {
      {"same path", "/a", "/a", false},
      {"same with trailing slash", "/a", "/a/", false},
      {"name prefix is not a parent", "/a", "/ab", false},
      {"root parent", "/", "/x", true},
      {"root is not its own child", "/", "/", false},
      {"dot-dot in parent", "/a/../b", "/b/c", true},
      {"relative", "a", "a/b", true},
      {"deep child", "/usr", "/usr/share/fonts", true},
      {"dot-dot in child climbs out", "/a", "/a/b/../../c", false},
      {"dot-dot above root stays at root", "/", "/../x", true},
      {"repeated slashes", "//a//", "/a///b", true},
      {"parent below child", "/a/b", "/a", false},
      {"relative against absolute", "a", "/a/b", false},
      {"empty parent is dot", "", "x", false},
      {"dot parent", ".", "./x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsChild(c.parent, c.child), c.want) << c.name;
  }
}

// Without a dot the whole input is blamed for its format; with one, the error tells whether the
// commit or the index is at fault. The index must fit a signed 64-bit integer: 9223372036854775807
// passes and one more fails. It comes back as text, so "007" and "+4" keep their form.
TEST(SplitDeployID, CommitAndIndex) {
  struct Case {
    const char* name;
    std::string in;
    std::string commit;  // empty: an error is expected
    std::string index;
    std::string error;
  } cases[] = {
      {"commit alone", kCommit, kCommit, "0", ""},
      {"with index", kCommit + ".3", kCommit, "3", ""},
      {"index as written", kCommit + ".007", kCommit, "007", ""},
      {"negative index", kCommit + ".-1", kCommit, "-1", ""},
      {"plus sign", kCommit + ".+4", kCommit, "+4", ""},
      {"largest index", kCommit + ".9223372036854775807", kCommit, "9223372036854775807", ""},
      {"lone dot", kCommit + ".", "", "", "invalid index in deploy ID: \"" + kCommit + ".\""},
      {"two dots", kCommit + ".1.2", "", "", "invalid index in deploy ID: \"" + kCommit + ".1.2\""},
      {"index overflows", kCommit + ".9223372036854775808", "", "",
       "invalid index in deploy ID: \"" + kCommit + ".9223372036854775808\""},
      {"sign alone", kCommit + ".-", "", "", "invalid index in deploy ID: \"" + kCommit + ".-\""},
      {"index with space", kCommit + ". 1", "", "",
       "invalid index in deploy ID: \"" + kCommit + ". 1\""},
      {"short commit with index", kCommit.substr(1) + ".1", "", "",
       "invalid commitID in deploy ID: \"" + kCommit.substr(1) + ".1\""},
      {"non-hex commit", kCommit.substr(1) + "g", "", "",
       "invalid commitID format: \"" + kCommit.substr(1) + "g\""},
      {"empty", "", "", "", "invalid commitID format: \"\""},
      {"quoted with escapes", "a\nb", "", "", "invalid commitID format: \"a\\nb\""},
  };
  for (const Case& c : cases) {
    auto got = SplitDeployID(c.in);
    if (c.commit.empty()) {
      // ASSERT leaves the whole test at the first mismatch, so error() is not read from a
      // successful result; the cases after it do not run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->CommitID, c.commit) << c.name;
      EXPECT_EQ(got->Index, c.index) << c.name;
    }
  }
}

TEST(IsValidCommitID, LengthThenHexDigits) {
  EXPECT_TRUE(IsValidCommitID(kCommit));
  EXPECT_FALSE(IsValidCommitID(kCommit + "0"));
  EXPECT_FALSE(IsValidCommitID(kCommit.substr(1)));
  // Still 64 characters long, so only the digit rule can reject it.
  EXPECT_FALSE(IsValidCommitID(kCommit.substr(1) + "G"));
  EXPECT_FALSE(IsValidCommitID(""));
  // The empty string passes the digit check alone, so it is the length rule that keeps it from
  // being a commit ID.
  EXPECT_TRUE(IsHexString(""));
  EXPECT_TRUE(IsHexString("09afAF"));
  EXPECT_FALSE(IsHexString("0x1"));
  EXPECT_FALSE(IsHexString("g"));
}

TEST(UniqueSliceString, FirstOccurrenceKeptInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UniqueSliceString({}), V{});
  // Strings are compared as they are, without path cleaning, so "/b/" stays beside "/b".
  EXPECT_EQ(UniqueSliceString({"/b", "/a", "/b", "/c", "/a", "/b/"}), (V{"/b", "/a", "/c", "/b/"}));
  EXPECT_EQ(UniqueSliceString({"", ""}), V{""});
}

// Compared with the live user ID, so the test holds with or without root.
TEST(IsRoot, EffectiveUser) { EXPECT_EQ(IsRoot(), geteuid() == 0); }

TEST(IsBlockDevice, KindsOfFiles) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  // The check follows links, so this one is judged as the character device it leads to.
  ASSERT_EQ(symlink("/dev/null", (dir / "to-null").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"regular file", dir / "file", false},
      {"directory", dir.path(), false},
      {"character device", "/dev/null", false},
      {"link to character device", dir / "to-null", false},
  };
  for (const Case& c : cases) {
    auto got = IsBlockDevice(c.path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A path that does not exist is an error and not a plain false, and the errno stays readable
  // through the wrapped error.
  auto missing = IsBlockDevice(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
  EXPECT_EQ(missing.error().Text(), "stat " + (dir / "missing") + ": no such file or directory");
}

TEST(IsBlockDevice, LoopDeviceDirectlyAndThroughALink) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir dir;
  testutil::LoopDevice loop(dir / "img", "6c1c3c4e-7f57-4c0e-9b59-3f3c1d0a2b11", "orvblk");
  // An empty name means no device was attached; stopping here keeps the link below from being made
  // to nothing.
  ASSERT_FALSE(loop.device().empty());
  ASSERT_EQ(symlink(loop.device().c_str(), (dir / "by-uuid").c_str()), 0);
  for (const std::string& p : {loop.device(), dir / "by-uuid"}) {
    auto got = IsBlockDevice(p);
    ASSERT_TRUE(got) << p << ": " << got.error().Text();
    EXPECT_TRUE(*got) << p;
  }
}

}  // namespace
}  // namespace orvane::utils
