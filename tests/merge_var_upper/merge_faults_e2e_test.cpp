// `orvane-init merge-var-upper` under faults, through the executable, on
// upper layers written by real overlay mounts: full file systems, read-only
// lower layers, layers nested through bind mounts, file systems mounted
// inside the lower layer, upper layers these rules cannot fold, hard links,
// and runs killed half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace {

using orvane::testutil::BriefDump;
using orvane::testutil::BriefTree;
using orvane::testutil::BuildTree;
using orvane::testutil::RunShell;
using orvane::testutil::TempDir;

// `out` carries the command's result, such as the "Execute failed: ..." line that the tests match,
// and `err` carries its log with the warnings for single entries. The tests check them separately,
// so a message that moves from one stream to the other breaks them.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A non-empty ORVANE_BINARY wins over the path compiled in; a variable set to the empty string
// counts as unset. The result becomes the target of a symbolic link in the temporary directory, so
// a relative path would be looked up from there and not from the working directory.
std::string Binary() {
  const char* env = std::getenv("ORVANE_BINARY");
  return env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
}

// A test keeps its layers under its own t_, or under a further TempDir for each row of a table,
// because a merge or a mount leaves state behind that the next row must not see. The usual order
// is BuildTree for the lower layer, ThroughOverlay to have the kernel write the upper, then Merge
// and a comparison of dumps.
class MergeFaultsTest : public ::testing::Test {
 protected:
  // The program is started through a link named orvane-init, so argv[0] ends in that name whatever
  // the file behind it is called. symlink() does not look at its target, so a wrong path shows up
  // at the first run and not here.
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    tool_ = t_ / "orvane-init";
    ASSERT_EQ(::symlink(Binary().c_str(), tool_.c_str()), 0);
  }

  // Reports the status without judging it, since many tests expect a failure. The paths stand
  // between single quotes in a shell command and so must not contain one themselves.
  Outcome Merge(const std::string& lower, const std::string& upper) {
    Outcome r;
    r.status =
        RunShell("'" + tool_ + "' merge-var-upper '" + lower + "' '" + upper + "'", &r.out, &r.err);
    return r;
  }

  // Runs `script` (in the merged directory) on an overlay of `lower` and
  // `upper` mounted with `options`, then builds `tree` (a tree description) in
  // it; returns the overlay's view afterwards.
  std::string ThroughOverlay(const std::string& lower, const std::string& upper,
                             const std::string& options, const std::string& script,
                             const std::string& tree = "") {
    // The kernel wants the work directory on the same file system as the upper layer and outside
    // it, so both extra directories are siblings of `upper`. A test that puts the upper on its own
    // mount must therefore mount the parent directory, as the test with killed runs does with
    // "up".
    std::string work = upper + ".work";
    std::string merged = upper + ".merged";
    std::string err;
    // Creates the upper layer when it is missing but not the lower one, which must exist by now.
    // The comma goes in front of `options` when there are any, so an empty string leaves the
    // option list well formed.
    int rc = RunShell("mkdir -p '" + upper + "' '" + work + "' '" + merged +
                          "' && mount -t overlay overlay -o 'lowerdir=" + lower +
                          ",upperdir=" + upper + ",workdir=" + work +
                          (options.empty() ? "" : "," + options) + "' '" + merged + "'",
                      nullptr, &err);
    // ASSERT_* cannot be used in a function that returns a value, so a failed mount is recorded
    // with EXPECT and the function returns early; going on would run the script in the bare
    // directory instead of an overlay.
    EXPECT_EQ(rc, 0) << "overlay mount (" << options << ") failed: " << err;
    if (rc != 0) return "";
    rc = RunShell("cd '" + merged + "' && " + script, nullptr, &err);
    EXPECT_EQ(rc, 0) << script << ": " << err;
    // Built while the overlay is mounted, so these entries reach the upper layer through the
    // kernel just as the script's changes do.
    if (!tree.empty()) BuildTree(merged, tree);
    // The view has to be taken before the unmount, after which `merged` is an empty directory
    // again. The unmount in turn has to come before any merge, which refuses an upper layer that a
    // mounted overlay is using.
    std::string view = BriefDump(merged);
    EXPECT_EQ(RunShell("umount '" + merged + "'", nullptr, &err), 0) << err;
    return view;
  }

  // A small ext4 file system mounted at `dir`; `mkfs_args` as mkfs.ext4
  // takes them.
  void MountExt4(const std::string& dir, const std::string& size, const std::string& mkfs_args) {
    // The image lies beside the mount point, not in it, so its size is charged to the surrounding
    // file system. mkfs.ext4 needs -F to accept a regular file, and lost+found is removed so that
    // dumps of the layer show nothing but the test's own entries.
    std::string image = dir + ".img";
    std::string err;
    ASSERT_EQ(RunShell("truncate -s " + size + " '" + image + "' && mkfs.ext4 -q -F " + mkfs_args +
                           " '" + image + "' && mkdir -p '" + dir + "' && mount -o loop '" + image +
                           "' '" + dir + "' && rmdir '" + dir + "/lost+found'",
                       nullptr, &err),
              0)
        << "ext4 image (mkfs.ext4, loop mount): " << err;
  }

  TempDir t_;
  // Path of the orvane-init link, set by SetUp; the commands are built from it.
  std::string tool_;
};

// Just the lower layer is on the small file system. The upper stays in the temporary directory,
// where its 20M file fits, so the space runs out during the merge and not while the layers are
// prepared.
TEST_F(MergeFaultsTest, FullFileSystemStopsAndKeepsTheOldFiles) {
  MountExt4(t_ / "lower", "16M", "");
  BuildTree(t_ / "lower", "f a \"old a\"\nf b \"old b\"\nf c \"old c\"");
  // The files are written in the order b, c, a, while the checks below want "a" merged and "c"
  // untouched when "b" fails. The expected result thus depends on the merge going by name and not
  // by order of creation.
  ThroughOverlay(t_ / "lower", t_ / "upper", "",
                 "head -c 20M /dev/zero > b && printf 'new c' > c && printf 'new a' > a");
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 1) << run.err;
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "starts with". The text after the prefix is left open here; the test of the message chain pins
  // it down in full.
  EXPECT_EQ(run.out.rfind("Execute failed: failed to merge overlay: failed to merge file b: ", 0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("no space left on device\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Merge var upper done"), std::string::npos) << run.err;
  // "a" was merged before the file system filled up; "b" and "c" are as they
  // were, and no temporary is left.
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a \"new a\"\nf b \"old b\"\nf c \"old c\""));
}

// The directories after the file that fills the file system are left as
// they were too, though other threads copy the files while the walk goes
// on: a new one is not made, an existing one keeps its mode.
TEST_F(MergeFaultsTest, FullFileSystemLeavesTheDirectoriesAfterItAlone) {
  // "c" and "d" come after the failing "b" by name. "c" is new and "d" exists with another mode,
  // which covers both ways a directory could be changed too early.
  MountExt4(t_ / "lower", "16M", "");
  BuildTree(t_ / "lower", "f a \"old a\"\nf b \"old b\"\nd d mode=0755");
  ThroughOverlay(t_ / "lower", t_ / "upper", "",
                 "printf 'new a' > a && head -c 20M /dev/zero > b && mkdir c && "
                 "printf x > c/f && chmod 0700 d");
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out.rfind("Execute failed: failed to merge overlay: failed to merge file b: ", 0),
            0u)
      << run.out;
  // The new content of "a" shows that the merge had begun to write. The missing "c" and the old
  // mode 0755 of "d", against 0700 in the upper, show that nothing after "b" was applied.
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a \"new a\"\nf b \"old b\"\nd d mode=0755"));
}

TEST_F(MergeFaultsTest, NoInodesLeftStopsAndKeepsTheOldFiles) {
  // With 64 inodes asked for and 40 taken by the old files, at most 24 are left, less those ext4
  // keeps for itself. The 100 new files cannot fit, in whatever order they are merged, while the
  // 16M leave plenty of room for their one-byte contents.
  MountExt4(t_ / "lower", "16M", "-N 64");
  std::string lower_files;
  for (int i = 0; i < 40; ++i) lower_files += "f old" + std::to_string(i) + " o\n";
  BuildTree(t_ / "lower", lower_files);
  std::string before = BriefDump(t_ / "lower");
  // Every old file is rewritten and many new ones appear: more inodes than
  // the file system has.
  ThroughOverlay(t_ / "lower", t_ / "upper", "",
                 "for i in $(seq 0 39); do printf n > old$i; done; "
                 "for i in $(seq 0 99); do printf n > new$i; done");
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 1) << run.err;
  // The failing entry is not named in the check, because which file meets the limit is not what
  // this test fixes.
  EXPECT_NE(run.out.find("no space left on device"), std::string::npos) << run.out;
  // Every old file is there, with its old or its new content.
  std::string dump = BriefDump(t_ / "lower");
  // Either content is accepted for each file, since the run may stop before or after replacing it.
  // A file that is missing, empty or cut short matches neither.
  for (int i = 0; i < 40; ++i) {
    std::string name = "old" + std::to_string(i);
    // The space and the quote after the name keep "old1" from matching the line of "old10", and
    // the newline requires the content to be the last thing on the line.
    bool old_content = dump.find("f " + name + " \"o\"\n") != std::string::npos;
    bool new_content = dump.find("f " + name + " \"n\"\n") != std::string::npos;
    EXPECT_TRUE(old_content || new_content) << name << "\n" << dump;
  }
  // A failed run has to clean up after itself; a leftover would also keep holding one of the
  // scarce inodes.
  EXPECT_EQ(dump.find(".orvane-merge-tmp."), std::string::npos) << dump;
}

// Every step of a copy onto a full file system says what it was doing, and
// the innermost one names the call that failed and the path it failed on.
TEST_F(MergeFaultsTest, FullFileSystemMessagesNameEachStepAndTheFailedCall) {
  struct Case {
    const char* name;
    const char* tmpfs;  // mount options of the lower layer
    const char* make;   // makes the entry `e` in the upper layer
    const char* chain;  // %L and %U stand for the lower and upper entry
  };
  // Two limits reach different calls. With size=64k the file can be created and the write of 1M
  // fails; with nr_inodes=1 the root directory of the tmpfs uses up the one inode, so creating
  // anything fails at once.
  const Case cases[] = {
      {"file content", "size=64k", "head -c 1M /dev/urandom > e",
       "failed to copy from %U to %L: failed to copy file from %U to %L: "
       "failed to copy %U to %L: pwrite %L: no space left on device"},
      {"file creation", "nr_inodes=1", "printf x > e",
       "failed to copy from %U to %L: failed to copy file from %U to %L: "
       "failed to open destination path %L: open %L: no space left on device"},
      {"symbolic link", "nr_inodes=1", "ln -s target e",
       "failed to copy from %U to %L: failed to copy symlink from %U to %L: "
       "failed to copy symlink from %U to %L: symlink target %L: no space left on device"},
      {"named pipe", "nr_inodes=1", "mkfifo e",
       "failed to copy from %U to %L: failed to copy named pipe file from %U to %L: "
       "failed to create named pipe file %L: mknod %L: no space left on device"},
      {"directory", "nr_inodes=1", "mkdir e",
       "failed to recreate directory %L: failed to create directory %L: "
       "failed to create directory %L: mkdir %L: no space left on device"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own directory, because the tmpfs of the case before it is still mounted
    // on that one's lower layer.
    const std::string dir = t_ / ("case" + std::to_string(n++));
    const std::string lower = dir + "/lower";
    const std::string upper = dir + "/upper";
    std::string err;
    // The upper layer is a plain directory filled by the shell: a single new entry needs no
    // overlay marker. It lies outside the tmpfs, so the limits do not affect making it.
    ASSERT_EQ(RunShell("mkdir -p '" + lower + "' '" + upper + "' && mount -t tmpfs -o " + c.tmpfs +
                           " tmpfs '" + lower + "' && cd '" + upper + "' && " + c.make,
                       nullptr, &err),
              0)
        << err;
    std::string chain = c.chain;
    for (auto [mark, path] : {std::pair{"%L", lower + "/e"}, std::pair{"%U", upper + "/e"}}) {
      // Resumes after the inserted path, so that the replacement is not searched again. In "open
      // %L: x" the mark is at 5; with a path of 20 characters the next search starts at 25, on the
      // colon. The pass for %U also reads the paths put in for %L, which therefore must not
      // contain that mark.
      for (size_t at = chain.find(mark); at != std::string::npos; at = chain.find(mark, at)) {
        chain.replace(at, 2, path);
        at += path.size();
      }
    }
    Outcome run = Merge(lower, upper);
    EXPECT_EQ(run.status, 1) << run.err;
    // Compares all of standard output, so an additional line, a missing step or a step in another
    // order fails the test.
    EXPECT_EQ(run.out,
              "Execute failed: failed to merge overlay: failed to merge file e: " + chain + "\n");
    // The lower layer must be as empty as it began: neither a partly written "e" nor a temporary
    // may stay behind.
    EXPECT_EQ(BriefDump(lower), BriefTree(""));
  }
}

// The lower directory itself stays writable and just the bind mount "ro" is read-only. The overlay
// can therefore be prepared from the same files, and the dump at the end reads them directly.
TEST_F(MergeFaultsTest, ReadOnlyLowerFailsBeforeAnything) {
  BuildTree(t_ / "lower", "f a old");
  ThroughOverlay(t_ / "lower", t_ / "upper", "", "printf new > a && printf x > b");
  std::string err;
  // In these expressions / binds tighter than +, so each `t_ / "name"` becomes a full path before
  // the strings are joined.
  ASSERT_EQ(RunShell("mkdir '" + t_ / "ro" + "' && mount --bind -o ro '" + t_ / "lower" + "' '" +
                         t_ / "ro" + "'",
                     nullptr, &err),
            0)
      << err;
  Outcome run = Merge(t_ / "ro", t_ / "upper");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Execute failed: failed to merge overlay: layer " + t_ / "ro" +
                         " cannot be written: fstatvfs " + t_ / "ro" + ": read-only file system\n");
  // The refusal has to come from a check of the whole layer before the walk; a warning for a
  // single entry would mean that the merge had already started on the files.
  EXPECT_EQ(run.err.find("Failed to merge file"), std::string::npos) << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a old"));
}

// In both rows neither path is a prefix of the other, for example "lower" and "alias/up", so the
// overlap cannot be found by comparing names. The merge has to see through the bind mount.
TEST_F(MergeFaultsTest, LayersNestedThroughBindMounts) {
  struct Row {
    const char* name;
    // Builds the layers; returns {lower, upper} as given to the command.
    std::function<std::pair<std::string, std::string>(const std::string&)> setup;
  } rows[] = {
      {"upper-inside-lower",
       [](const std::string& root) {
         // The upper lies in the lower's "x", reached through a bind mount of
         // "x"; its opaque "x" would replace the directory holding it.
         BuildTree(root + "/lower", "d x\nf x/keep k");
         // Writes the upper layer straight into the lower layer's "x", before "x" is also mounted
         // on "alias". The same directory is then reachable as lower/x/up and as alias/up.
         BuildTree(root + "/lower/x/up", "o x\nf x/new n");
         EXPECT_EQ(RunShell("mkdir '" + root + "/alias' && mount --bind '" + root + "/lower/x' '" +
                            root + "/alias'"),
                   0);
         return std::make_pair(root + "/lower", root + "/alias/up");
       }},
      {"lower-inside-upper",
       [](const std::string& root) {
         // The lower lies in the upper's "sub", reached through a bind mount
         // of "sub": the walk would copy the upper into itself.
         BuildTree(root + "/upper", "d sub\nf sub/x 1");
         BuildTree(root + "/upper/sub/low", "f keep k");
         EXPECT_EQ(RunShell("mkdir '" + root + "/alias' && mount --bind '" + root +
                            "/upper/sub' '" + root + "/alias'"),
                   0);
         return std::make_pair(root + "/alias/low", root + "/upper");
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir root;
    auto [lower, upper] = r.setup(root.path());
    // Dumps the whole temporary directory, with both layers and the alias, so that a change on
    // either side of the overlap is noticed.
    std::string all_before = BriefDump(root.path());
    Outcome run = Merge(lower, upper);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.rfind("Execute failed: failed to merge overlay: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("layers B and C overlap\n"), std::string::npos) << run.out;
    EXPECT_EQ(BriefDump(root.path()), all_before);
  }
}

// A refusal to cross a mount point concerns one entry: the walk goes on with the others and the
// run fails at its end. This differs from a full file system, which stops the merge at the failing
// file.
TEST_F(MergeFaultsTest, FileSystemsMountedInsideTheLowerAreNotCrossed) {
  struct Row {
    const char* name;
    const char* upper;  // the entry that reaches the mount
    const char* warning;
  } rows[] = {
      {"whiteout-on-mount-point", "w mnt",
       "Failed to merge file mnt: refusing to cross the mount point "},
      {"opaque-on-mount-point", "o mnt\nf mnt/new",
       "Failed to merge file mnt: refusing to cross the mount point "},
      {"file-on-mount-point", "f mnt x",
       "Failed to merge file mnt: refusing to cross the mount point "},
      {"directory-into-mount-point", "d mnt\nf mnt/new n\nw mnt/data",
       "Failed to merge file mnt: refusing to cross the mount point "},
      {"opaque-above-mount-point", "o top\nf top/new",
       "Failed to merge file top: failed to merge opaque directory "},
      {"whiteout-above-mount-point", "w top", "Failed to merge file top: failed to remove file "},
  };
  // Each mount is another file system, or a bind mount of a directory of
  // the lower layer's own file system.
  for (const auto& r : rows) {
    for (bool bind : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (bind ? ", bind mounts" : ", tmpfs"));
      TempDir root;
      // Built before the mounts, so "mnt" and "top/inner" are there to be mounted on. The "data"
      // files are made after the mounts and so lie in the mounted file systems, where they show
      // whether the merge reached in.
      BuildTree(root / "lower", "d mnt\nd top\nd top/inner\nf z old");
      for (const char* m : {"mnt", "top/inner"}) {
        const std::string at = root / ("lower/" + std::string(m));
        if (!bind) {
          orvane::testutil::MountTmpfs(at);
          continue;
        }
        // The source is a directory in the same temporary tree, so for a bind mount the device
        // number is the same on both sides. A merge that compared device numbers alone would miss
        // this mount point.
        const std::string src = root / ("elsewhere/" + std::string(m));
        ASSERT_EQ(RunShell("mkdir -p '" + src + "' && mount --bind '" + src + "' '" + at + "'"), 0);
      }
      BuildTree(root / "lower/mnt", "f data d");
      BuildTree(root / "lower/top/inner", "f data d");
      BuildTree(root / "upper", std::string(r.upper) + "\nf z new");
      std::string before = BriefDump(root / "lower");
      Outcome run = Merge(root / "lower", root / "upper");
      // The entry is left as it is, and the run fails: the lower does not
      // show what the overlay showed.
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      // The count stays at 1 even for "directory-into-mount-point", whose upper has two more
      // entries below "mnt": once the directory is refused, its contents add no failures of their
      // own.
      EXPECT_EQ(
          run.out.rfind("Execute failed: failed to merge overlay: 1 entries failed, first: ", 0),
          0u)
          << run.out;
      EXPECT_NE(run.err.find(r.warning), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("invalid cross-device link"), std::string::npos) << run.err;
      EXPECT_EQ(BriefDump(root / "lower/mnt"), BriefTree("f data d"));
      EXPECT_EQ(BriefDump(root / "lower/top/inner"), BriefTree("f data d"));
      // "z" comes after both mount points by name, so its new content shows that the walk
      // continued past the refused entry.
      EXPECT_EQ(orvane::testutil::ReadFile(root / "lower/z"), "new");
    }
  }
}

// Each row mounts the overlay with options that make the kernel leave markers the merge does not
// accept. The refusal must come before any change, so both layers are compared with their dumps
// from before the run.
TEST_F(MergeFaultsTest, UpperLayersTheRulesCannotFoldAreRefused) {
  struct Row {
    const char* name;
    const char* options;
    const char* script;
    // Searched for anywhere in the output. Some rows include the path of the offending entry; the
    // userxattr rows begin after it and so do not fix which entry is reported.
    std::string message;  // found in the failure line
  } rows[] = {
      {"redirect_dir-into-new-directory", "redirect_dir=on",
       "mkdir newparent && mv olddir newparent/moved",
       "/newparent/moved: it carries trusted.overlay.redirect, written by an overlay with "
       "redirect_dir"},
      {"userxattr", "userxattr", "rm -r olddir && mkdir olddir && printf n > olddir/n",
       ", written by an overlay with userxattr\n"},
      {"userxattr-file", "userxattr", "chmod 0600 keep",
       ", written by an overlay with userxattr\n"},
      {"metacopy-renamed", "metacopy=on,redirect_dir=on", "chmod 0600 olddir/f && mv olddir/f f2",
       "/f2: it carries trusted.overlay.redirect, written by an overlay with redirect_dir\n"},
      {"nfs_export", "index=on,nfs_export=on", "chmod 0600 keep",
       "/keep: it carries trusted.overlay.nlink, written by an overlay with index\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir root;
    BuildTree(root / "lower", "d olddir\nf olddir/f data\nf keep k");
    // The returned view is not needed, since nothing is to be merged; the call serves to have the
    // kernel write the markers of `r.options`.
    ThroughOverlay(root / "lower", root / "upper", r.options, r.script);
    std::string lower_before = BriefDump(root / "lower");
    std::string upper_before = BriefDump(root / "upper");
    Outcome run = Merge(root / "lower", root / "upper");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(
        run.out.rfind("Execute failed: failed to merge overlay: cannot merge " + root / "upper", 0),
        0u)
        << run.out;
    EXPECT_NE(run.out.find(r.message), std::string::npos) << run.out;
    EXPECT_EQ(BriefDump(root / "lower"), lower_before);
    EXPECT_EQ(BriefDump(root / "upper"), upper_before);
  }
}

// Unlike the refused rename into a new directory in the test before, both renames here end in a
// directory that the lower layer already has: the root and "other".
TEST_F(MergeFaultsTest, RenamedDirectoriesAreRenamedInTheLower) {
  BuildTree(t_ / "lower",
            "d olddir mode=0750\nf olddir/f data\nd olddir/sub\nf olddir/sub/g g\n"
            "d other\nd away\nf away/x x\nf keep k");
  // Adds a file and removes one below the renamed directory, so the merge must apply the upper's
  // changes to the lower directory under its new name, not just rename it.
  std::string view = ThroughOverlay(t_ / "lower", t_ / "upper", "redirect_dir=on",
                                    "mv olddir newdir && printf n > newdir/n && rm newdir/sub/g && "
                                    "mv away other/away");
  char v[64];
  // Guards the premise. Without redirects the kernel refuses to rename a directory of the lower
  // layer and mv copies it instead; the merge would then give the same tree without any rename
  // being tested. The length is at least 0 when the attribute exists and its value fits into `v`.
  ASSERT_GE(::lgetxattr((t_ / "upper/newdir").c_str(), "trusted.overlay.redirect", v, sizeof(v)), 0)
      << "the overlay made no redirect";
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), view);
  // The comparison with the view ties the result to the kernel, and this one spells it out, so
  // that a script that did not do its work cannot pass unnoticed.
  EXPECT_EQ(BriefDump(t_ / "lower"),
            BriefTree("f keep k\nd newdir mode=0750\nf newdir/f data\nf newdir/n n\n"
                      "d newdir/sub\nd other\nd other/away\nf other/away/x x"));
}

TEST_F(MergeFaultsTest, DryRunListsTheRenamesOfRedirectedDirectoriesFirst) {
  BuildTree(t_ / "lower", "d olddir\nf olddir/f data\nd other\nd away\nf away/x x");
  ThroughOverlay(t_ / "lower", t_ / "upper", "redirect_dir=on",
                 "mv olddir newdir && mv away other/away");
  const std::string lower_before = BriefDump(t_ / "lower");
  const std::string upper_before = BriefDump(t_ / "upper");
  Outcome run;
  // The command is built here because Merge() has no place for a flag.
  run.status = RunShell(
      "'" + tool_ + "' merge-var-upper --dry-run '" + t_ / "lower" + "' '" + t_ / "upper" + "'",
      &run.out, &run.err);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> renames;
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("rename ")) renames.push_back(l);
  }
  // Sorted, so the test does not depend on the order in which the renames are listed among
  // themselves.
  std::sort(renames.begin(), renames.end());
  EXPECT_EQ(renames,
            (std::vector<std::string>{"rename dir away other/away", "rename dir olddir newdir"}))
      << run.out;
  // The leading newline in the searched text requires the note to begin a line of its own and not
  // to be the first line.
  EXPECT_NE(run.out.find("\nnote: the changes at and below renamed directories are worked out as "
                         "before the renames\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(BriefDump(t_ / "lower"), lower_before);
  EXPECT_EQ(BriefDump(t_ / "upper"), upper_before);
}

// "data" and "dir/owned" change in mode or owner alone, so their upper copies need not hold
// contents, while "other" is rewritten and brings its own. Both kinds have to come out right in
// one run.
TEST_F(MergeFaultsTest, MetadataOnlyCopiesTakeTheLowerFilesData) {
  BuildTree(t_ / "lower", "f data content\nf other o\nd dir\nf dir/owned x user.k=1");
  std::string view = ThroughOverlay(t_ / "lower", t_ / "upper", "metacopy=on,redirect_dir=on",
                                    "chmod 0600 data && printf new > other && chown 5:6 dir/owned");
  char v[8];
  // The marker's value may be empty, so a length of 0 already proves that it exists; -1 would mean
  // that the kernel copied the file in full and the test had no metadata-only copy to merge.
  ASSERT_GE(::lgetxattr((t_ / "upper/data").c_str(), "trusted.overlay.metacopy", v, sizeof(v)), 0)
      << "the overlay made no metadata-only copy";
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), view);
  EXPECT_EQ(BriefDump(t_ / "lower"),
            BriefTree("f data content mode=0600\nd dir\nf dir/owned x owner=5:6 user.k=1\n"
                      "f other new"));
}

TEST_F(MergeFaultsTest, HardLinksStayLinked) {
  // Names of one file stay names of one file: at the top, inside a
  // directory the overlay made opaque, and across the two.
  BuildTree(t_ / "lower", "d d\nf d/old o\nf old o");
  // Makes two groups of three names, "shared" as a, c and d/b, and "in" as d/p, d/q and r, with
  // "s" as the control. Removing and remaking "d" is what makes it opaque, so each group has names
  // inside and outside an opaque directory.
  std::string view =
      ThroughOverlay(t_ / "lower", t_ / "upper", "",
                     "printf shared > a && ln a c && rm -r d && mkdir d && printf in > d/p && "
                     "ln d/p d/q && ln d/p r && ln a d/b && printf single > s");
  char v[4];
  // The marker's value is one character long, hence the expected length of 1.
  ASSERT_EQ(::lgetxattr((t_ / "upper/d").c_str(), "trusted.overlay.opaque", v, sizeof(v)), 1)
      << "the overlay did not make d opaque";
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The merged "d" carries the opaque marker, which the view does not show.
  size_t d = view.find("d d\n");
  ASSERT_NE(d, std::string::npos) << view;
  // Turns the line "d d" of the view into "o d", the notation for an opaque directory. replace()
  // changes `view` itself, so it no longer holds the overlay's view afterwards.
  EXPECT_EQ(BriefDump(t_ / "lower"), view.replace(d, 1, "o"));
  struct Row {
    const char* names[3];
  } groups[] = {{{"a", "c", "d/b"}}, {{"d/p", "d/q", "r"}}};
  for (const auto& g : groups) {
    struct stat first;
    ASSERT_EQ(::lstat((t_ / "lower/" + g.names[0]).c_str(), &first), 0);
    // Exactly three links: separate copies would show 1, and a temporary left linked to the file
    // would raise the count to 4. The inode comparison below then makes sure that the three are
    // these names.
    EXPECT_EQ(first.st_nlink, 3u) << g.names[0];
    for (const char* name : g.names) {
      struct stat st;
      ASSERT_EQ(::lstat((t_ / "lower/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_ino, first.st_ino) << name << " is not a link of " << g.names[0];
    }
  }
  struct stat s;
  ASSERT_EQ(::lstat((t_ / "lower/s").c_str(), &s), 0);
  EXPECT_EQ(s.st_nlink, 1u);
}

// Leftovers lie in the root and in "x", as files and as a directory with contents. The upper layer
// names "x", so both places are ones that the merge visits; the test says nothing about
// directories that the upper does not touch.
TEST_F(MergeFaultsTest, StaleTemporariesAreRemovedByTheNextRun) {
  BuildTree(t_ / "lower",
            "d x\nf x/.orvane-merge-tmp.1.1 half\nd x/.orvane-merge-tmp.1.2\n"
            "f x/.orvane-merge-tmp.1.2/in\nf x/keep k\nf .orvane-merge-tmp.7.3");
  BuildTree(t_ / "upper", "d x\nf x/new n");
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("d x\nf x/keep k\nf x/new n"));
}

// What a replacement sets aside is removed after the new entry stands; when
// that removal fails, the run fails too, and the next one removes the rest.
TEST_F(MergeFaultsTest, AFailedRemovalOfTheReplacedEntryFailsTheRun) {
  BuildTree(t_ / "lower", "d x\nf x/keep k\nf y old");
  BuildTree(t_ / "upper", "f x new\nf y new");
  std::string keep = t_ / "lower/x/keep";
  // An immutable file cannot be unlinked, but the directory above it can still be renamed. The new
  // "x" can thus take its place, and just the removal of the old directory fails. The flag has to
  // be cleared right after the run, before the checks, or neither a second merge nor the cleanup
  // of the temporary directory could delete the file.
  ASSERT_EQ(RunShell("chattr +i '" + keep + "'"), 0) << "chattr +i";
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  // The file below the old directory is immutable wherever it lies now.
  ASSERT_EQ(RunShell("chattr -R -i '" + t_ / "lower" + "'"), 0) << "chattr -R -i";
  std::string left;
  // `left` is used below as one name after its final newline is cut off, so the pattern must match
  // exactly one entry; a second one would make the comparison fail.
  ASSERT_EQ(RunShell("cd '" + t_ / "lower" + "' && ls -d .orvane-merge-tmp.*", &left), 0)
      << "no temporary holds the old directory";
  EXPECT_EQ(run.status, 1) << run.err;
  // The message names the path that was replaced, not the temporary name under which the old
  // directory now lies.
  EXPECT_EQ(run.out.rfind("Execute failed: failed to merge overlay: failed to remove file " +
                              t_ / "lower/x" + ": ",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("operation not permitted\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Merge var upper done"), std::string::npos) << run.err;
  // "y" is merged as well, although the removal for "x" failed: the error is reported by the run
  // but does not keep the later entry from being applied.
  EXPECT_EQ(BriefDump(t_ / "lower"),
            BriefTree("f x new\nf y new\nd " + left.substr(0, left.size() - 1) + "\nf " +
                      left.substr(0, left.size() - 1) + "/keep k"));

  run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f x new\nf y new"));
}

TEST_F(MergeFaultsTest, KilledReRunsNeverLoseAFile) {
  // A complete lower layer merged again and killed at random moments: every
  // file is always there, whole and with its attributes.
  constexpr int kFiles = 1000;
  // On tmpfs, where the flush at the end of a run costs nothing, so that
  // the kills fall into the walk.
  orvane::testutil::MountTmpfs(t_ / "lower");
  // The mount is on the parent of the upper layer, so that the work directory beside it is on the
  // same tmpfs, as the overlay requires.
  orvane::testutil::MountTmpfs(t_ / "up");
  std::string tree;
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 20 directories of 50 each; file 43, for example, is d3/f43. The
    // checks after each kill rebuild the same names and contents from `i`.
    std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
    tree += "f " + name + " \"content " + std::to_string(i) + "\" user.k=v\n";
  }
  ThroughOverlay(t_ / "lower", t_ / "up/upper", "", "true", tree);
  // This merge fills the empty lower layer. From here on every file is already in place, so the
  // runs that get killed can at most replace files, and a missing one is a loss.
  Outcome first = Merge(t_ / "lower", t_ / "up/upper");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string complete = BriefDump(t_ / "lower");
  // Kills fall anywhere from start-up to the end of a re-run.
  auto start = std::chrono::steady_clock::now();
  // Times a complete re-run, not the first merge, because the killed runs are re-runs as well and
  // their delays are drawn from 0 up to this time.
  ASSERT_EQ(Merge(t_ / "lower", t_ / "up/upper").status, 0);
  long took = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  std::mt19937 rng(13);
  std::uniform_int_distribution<long> delay_us(0, took);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through execl or _exit and never returns into the test, so it does not run
    // the destructors and the cleanup of the temporary directory that belong to the parent.
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(tool_.c_str(), "orvane-init", "merge-var-upper", (t_ / "lower").c_str(),
              (t_ / "up/upper").c_str(), nullptr);
      ::_exit(127);
    }
    // The run may be over before the delay is. The kill then does nothing, and the process ID
    // cannot belong to another process yet, because the child stays a zombie until waitpid
    // collects it.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    // The status is not checked: a killed run and one that finished in time are both fine, and
    // what counts is the state of the files.
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < kFiles; ++i) {
      std::string path = t_ / ("lower/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
      std::string want = "content " + std::to_string(i);
      // Checked after every kill and not just at the end, where a later run could have repaired
      // the damage. For a file that is written again, this demands that content, attribute and
      // mode are complete before the new file takes over the name.
      ASSERT_EQ(orvane::testutil::ReadFile(path), want) << path;
      char v[4];
      ASSERT_EQ(::lgetxattr(path.c_str(), "user.k", v, sizeof(v)), 1) << path;
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      ASSERT_EQ(st.st_mode & 07777, 0644u) << path;
    }
  }
  // One complete run clears whatever the killed ones left.
  Outcome last = Merge(t_ / "lower", t_ / "up/upper");
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  // The dump would also show leftover temporaries, so equality covers their removal as well as the
  // files.
  EXPECT_EQ(BriefDump(t_ / "lower"), complete);
}

TEST_F(MergeFaultsTest, UpperOfAMountedOverlayIsRefused) {
  // The overlay would go on writing into the upper after its merge; the
  // refusal comes before anything changes, in a dry run too.
  BuildTree(t_ / "lower", "f a old");
  // The helper unmounts its overlay before it returns, so the same upper and work directories are
  // mounted again below and stay mounted during the runs.
  ThroughOverlay(t_ / "lower", t_ / "upper", "", "printf new > a && printf x > b");
  const std::string merged = t_ / "upper.merged";
  std::string err;
  ASSERT_EQ(RunShell("mount -t overlay overlay -o 'lowerdir=" + t_ / "lower" + ",upperdir=" +
                         t_ / "upper" + ",workdir=" + t_ / "upper.work" + "' '" + merged + "'",
                     nullptr, &err),
            0)
      << err;
  const std::string upper_before = BriefDump(t_ / "upper");
  // The flag is pasted directly in front of the quoted path, hence the space at its end; the empty
  // string gives the ordinary run.
  for (const char* flag : {"", "--dry-run "}) {
    SCOPED_TRACE(flag);
    Outcome run;
    run.status = RunShell(
        "'" + tool_ + "' merge-var-upper " + flag + "'" + t_ / "lower" + "' '" + t_ / "upper" + "'",
        &run.out, &run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Execute failed: failed to merge overlay: refusing to merge " +
                           t_ / "upper" + ": upper dir " + t_ / "upper" +
                           " is in use by the overlay mounted on " + merged + "\n");
    EXPECT_EQ(BriefDump(t_ / "lower"), BriefTree("f a old"));
    EXPECT_EQ(BriefDump(t_ / "upper"), upper_before);
  }
  ASSERT_EQ(RunShell("umount '" + merged + "'", nullptr, &err), 0) << err;
  // The same layers merge once the overlay is unmounted, which shows that the mount was the one
  // reason for the refusal.
  Outcome run = Merge(t_ / "lower", t_ / "upper");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(MergeFaultsTest, DryRunPrintsThePlanAndChangesNothing) {
  BuildTree(t_ / "lower", "f a old\nf gone g\nd d\nf d/x x");
  // One change of each kind: "a" replaced, "b" added, "gone" removed, "d" remade and so opaque,
  // and the mode of the root itself changed.
  ThroughOverlay(t_ / "lower", t_ / "upper", "",
                 "printf new > a && printf x > b && rm gone && rm -r d && mkdir d && chmod 711 .");
  const std::string lower_before = BriefDump(t_ / "lower");
  const std::string upper_before = BriefDump(t_ / "upper");
  Outcome run;
  run.status =
      RunShell("'" + tool_ + "' merge-var-upper -n '" + t_ / "lower" + "' '" + t_ / "upper" + "'",
               &run.out, &run.err);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A digit sorts before letters, so the summary comes first in the expected list wherever the
  // command prints it, and the order of the other lines is left open.
  std::sort(lines.begin(), lines.end());
  // The 4 bytes are "new" (3) plus "x" (1). The upper's whiteout for "gone" counts as a remove,
  // not as a whiteout, and "d/x" has no line of its own because the opaque "d" covers it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "5 changes: 1 add, 1 replace, 1 remove, 0 whiteout, 1 opaque, 1 metadata, "
                       "0 rename; 4 bytes to copy",
                       "add file b", "metadata dir .", "opaque dir d", "remove file gone",
                       "replace file a"}))
      << run.out;
  EXPECT_EQ(BriefDump(t_ / "lower"), lower_before);
  EXPECT_EQ(BriefDump(t_ / "upper"), upper_before);
}

}  // namespace
