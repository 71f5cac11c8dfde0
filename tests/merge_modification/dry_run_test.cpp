// `merge-modification --dry-run` through the executable: it prints each
// sub-tree's changes and swaps, changes no tree (names, data, metadata,
// attributes, inode times), leaves no mount, and fails with the error of the
// run it stands for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/subcmd/init/merge_modification.h"
#include "tests/merge_modification/fixture.h"
#include "tests/testutil/layertree.h"

namespace orvane::mmtest {
namespace {

using testutil::TempDir;

// Everything below `root` with its inode and times, one line per entry.
std::string Inodes(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << e.path().string() << " ino=" << st.st_ino << " mtime=" << st.st_mtim.tv_sec << "."
         << st.st_mtim.tv_nsec << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The whole deployment (not the runner's link to the binary): contents,
// metadata and attributes, then inodes.
std::string State(const std::string& root) {
  std::string out;
  for (const char* dir : {"sysroot", "overlay", "data", "sys"}) {
    const std::string p = root + "/" + dir;
    out += testutil::DumpTree(p, {.opaque_as_kind = false}) + Inodes(p);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

class MergeModificationDryRun : public RunDirTest {};

TEST_F(MergeModificationDryRun, ListsTheChangesAndSwapsAndChangesNothing) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* flags;
    bool swaps;
    const char* verb;
  } rows[] = {
      {"link", "--dry-run", true, "link"},
      {"copy", "-n -m copy", true, "copy"},
      {"move", "--dry-run --mode move", true, "link"},
      {"only merge", "--dry-run -o", false, "link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    Deployment d(t.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    const std::string before = State(t.path());
    const std::string args = d.Args();
    Outcome r = RunMergeModification(t.path(), std::string(row.flags) + " " + args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(State(t.path()), before) << "the dry run changed a tree";
    EXPECT_FALSE(OverlayLeftMounted());
    std::vector<std::string> expected = {
        "replace file usr/bin/ls",
        "remove file usr/bin/gone",
        "add file usr/bin/new",
        "opaque dir usr/share",
        "replace file etc/passwd",
        "remove file etc/hosts",
        std::string("6 changes: 1 add, 2 replace, 2 remove, 0 whiteout, 1 opaque, 0 metadata, 0 "
                    "rename; 17 bytes to ") +
            row.verb,
    };
    if (row.swaps) {
      for (const auto& [name, lower, upper] :
           {std::tuple{"usr", d.usrLower, d.usrUpper}, {"etc", d.etcLower, d.etcUpper}}) {
        const std::string s = std::string("swap ") + name + ": ";
        expected.push_back(s + "exchange " + lower + ".bak with " + lower);
        expected.push_back(s + "rename " + lower + ".bak to " + lower + ".trash");
        expected.push_back(s + "exchange " + upper + " with a new empty directory");
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Lines(r.out), expected) << r.out;
    // The real run then makes the swaps the dry run announced.
    Outcome real = RunMergeModification(t.path(), args);
    ASSERT_EQ(real.status, 0) << real.err;
  }
}

TEST_F(MergeModificationDryRun, FailsAsTheRunWould) {
  ORVANE_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* flags;
    std::function<void(const Deployment&)> spoil;
  } rows[] = {
      {"no prepared etc copy", "",
       [](const Deployment& d) { std::filesystem::remove_all(d.etcLower + ".bak"); }},
      {"bad merge mode", "-m fold", [](const Deployment&) {}},
      // A run stopped after its exchange of usr left the old tree under the
      // backup name: the dry run does not move it to the trash.
      {"interrupted swap", "",
       [](const Deployment& d) {
         ASSERT_TRUE(subcmd::init::MarkRetiredLower(d.usrLower, d.usrLower + ".bak"));
         ASSERT_EQ(::renameat2(AT_FDCWD, d.usrLower.c_str(), AT_FDCWD,
                               (d.usrLower + ".bak").c_str(), RENAME_EXCHANGE),
                   0);
       }},
      {"upper is a link", "",
       [](const Deployment& d) {
         std::filesystem::rename(d.etcUpper, d.etcUpper + ".real");
         std::filesystem::create_directory_symlink(d.etcUpper + ".real", d.etcUpper);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    Deployment d(t.path());
    d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
    row.spoil(d);
    const std::string before = State(t.path());
    const std::string args = std::string(row.flags) + " " + d.Args();
    Outcome dry = RunMergeModification(t.path(), "--dry-run " + args);
    EXPECT_EQ(State(t.path()), before) << "the dry run changed a tree";
    Outcome real = RunMergeModification(t.path(), args);
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.status, real.status);
    // The error line, and nothing of a plan before it.
    EXPECT_TRUE(dry.out.starts_with("Execute failed: ")) << dry.out;
    EXPECT_EQ(dry.out, real.out);
  }
}

TEST_F(MergeModificationDryRun, UpperOfAMountedOverlayIsRefused) {
  ORVANE_REQUIRE_ROOT();
  // After the swap the overlay would go on writing into the trash: the run
  // and its dry run refuse before anything changes.
  TempDir t;
  Deployment d(t.path());
  d.Build(kUsrL, kUsrU, kEtcL, kEtcU);
  const std::string work = t / "mnt/work", merged = t / "mnt/etc";
  ASSERT_EQ(
      testutil::RunShell("mkdir -p '" + work + "' '" + merged +
                         "' && mount -t overlay overlay -o 'lowerdir=" + d.etcLower +
                         ",upperdir=" + d.etcUpper + ",workdir=" + work + "' '" + merged + "'"),
      0);
  const std::string before = State(t.path());
  const std::string args = d.Args();
  for (const char* flag : {"", "--dry-run ", "--only-merge "}) {
    SCOPED_TRACE(flag);
    Outcome r = RunMergeModification(t.path(), flag + args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Execute failed: failed to merge modification: failed to merge etc: refusing to "
              "merge etc: upper dir " +
                  d.etcUpper + " is in use by the overlay mounted on " + merged + "\n");
    EXPECT_EQ(State(t.path()), before);
  }
  ASSERT_EQ(testutil::RunShell("umount '" + merged + "'"), 0);
  EXPECT_EQ(RunMergeModification(t.path(), args).status, 0);
}

}  // namespace
}  // namespace orvane::mmtest
