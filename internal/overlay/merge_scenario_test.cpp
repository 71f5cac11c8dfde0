// Whole merges at the edges and under faults, one table: each row describes
// the test directory (the layers and whatever else the scenario needs), how
// B is mounted, and what the merge must report and leave behind. Covers
// private and exclusive creation, links never followed on either side,
// failed entries that must not leave half-made copies, missing or odd
// layers, the working directory, walk failures, and layers on two different
// file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/overlay/merger.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::overlay {
namespace {

enum class Fs { kDisk, kTmpfs, kRamfs };

struct Scenario {
  std::string name{};
  std::vector<MergeMode> modes{};
  // The test directory as a tree description (tests/testutil/layertree.h);
  // "$T" stands for its path. Entries below a mounted B are made after the
  // mount.
  std::string tree{};
  // The layers, as names in the test directory; no A: a two-layer merge.
  std::string a{};
  std::string b = "b";
  std::string c = "c";
  Fs b_fs = Fs::kDisk;
  std::string b_options{};  // mount options of a tmpfs B
  // Entries made immutable after the build (nothing in them can be created,
  // renamed or removed); cleared again after the merge.
  std::vector<std::string> immutable{};
  // Merge without the capabilities that let root read any directory.
  bool without_dac_override = false;

  // What the merge returns: success when both are empty, else the error's
  // whole text or its beginning, and the errno in its chain (0: not looked at).
  std::string error{};
  std::string error_start{};
  int error_errno = 0;
  std::optional<uint64_t> skipped{};
  std::optional<size_t> warnings{};
  // Texts ("$T" expanded) and how many log lines hold each.
  std::vector<std::pair<std::string, size_t>> log{};
  // Directories of the test directory and what each holds afterwards, as a
  // tree description.
  std::vector<std::pair<std::string, std::string>> want{};
};

std::vector<Scenario> Scenarios() {
  const std::vector<MergeMode> kAll = {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move};
  const std::vector<MergeMode> kCopy = {MergeMode::Copy};
  // 120 bytes below B, more in absolute terms: only the last element has to
  // fit a socket address.
  const std::string kLongSocket = std::string(58, 'a') + "/" + std::string(56, 'b') + "/sock";
  const std::string kLayerCVariants = R"(
    f b/keep k
    d empty
    f real/x 1
    w real/keep
    l link -> "$T/real"
    f file f
  )";
  return {
      // Private and exclusive creation, and failures that leave nothing
      // half-made.
      {
          // The final state: the source's owner, then its mode with
          // set-user-ID.
          .name = "SetUserIdCopyNeverForeignOwned",
          .modes = kCopy,
          .tree = "d b\nf c/tool x owner=1234:1235 mode=4755\nf c/root r mode=6711",
          .want = {{"b", "f root r mode=6711\nf tool x owner=1234:1235 mode=4755"}},
      },
      {
          // A full file system stops the merge; the half-made copy goes.
          .name = "FailedCopyRemovesItsDestination",
          .modes = kCopy,
          .tree = "f c/small s\nf c/big " + std::string(1 << 20, 'x'),
          .b_fs = Fs::kTmpfs,
          .b_options = "size=256k",
          .error_start = "failed to merge file big: failed to copy from $T/c/big to $T/b/big: "
                         "failed to copy file from ",
          .error_errno = ENOSPC,
          .warnings = 0,
          .want = {{"b", ""}},
      },
      {
          // ramfs keeps no extended attributes: each copy fails at its last
          // step, after the destination was created, and must take it away
          // again.
          .name = "FailedNodeCopiesRemoveTheirDestination",
          .modes = kCopy,
          .tree = R"(
            f c/file 1 trusted.x=1
            c c/dev 4:64 trusted.x=1
            p c/fifo trusted.x=1
            l c/link -> file trusted.x=1
          )",
          .b_fs = Fs::kRamfs,
          .skipped = 4,
          .log = {{"failed to sync file metadata for $T/b/dev: failed to sync xattrs for $T/b/dev",
                   1}},
          .want = {{"b", ""}},
      },
      {
          // "@name" is a file in B, never an abstract socket address.
          .name = "SocketNamesAreFileNames",
          .modes = kCopy,
          .tree = "d b\ns c/@ctl\nd c/run\ns c/run/@x",
          .want = {{"b", "s @ctl\nd run\ns run/@x"}},
      },
      {
          .name = "SocketWithLongRelativePath",
          .modes = kCopy,
          .tree = "d b\ns c/" + kLongSocket + " mode=0600",
          .skipped = 0,
          .want = {{"b", "s " + kLongSocket + " mode=0600"}},
      },

      // Links never followed.
      {
          // B's "sub" is a link out of B and cannot be replaced (B's root is
          // immutable), so the directory rule fails; the entries below must
          // not land in the link's target.
          .name = "LayerBParentSymlinkIsNeverFollowed",
          // (A move onto B's own tmpfs is refused before the walk.)
          .modes = {MergeMode::HardLink, MergeMode::Copy},
          .tree = R"(
            f outside/existing e
            l b/sub -> "$T/outside"
            d c/sub
            f c/sub/new n
            w c/sub/existing
            d c/sub/dir
          )",
          .b_fs = Fs::kTmpfs,
          .immutable = {"b"},
          // The root's metadata cannot be synced to the immutable root either.
          .skipped = 4,
          .want = {{"outside", "f existing e"}},
      },
      {
          // Two layers, B's root immutable: C's whiteout below "sub" would
          // remove the file in the link's target if B's "sub/existing" were
          // looked up through it.
          .name = "LayerBSymlinkParentIsNotExistWhenClassifying",
          .modes = kCopy,
          .tree = "f outside/existing e\nl b/sub -> \"$T/outside\"\nw c/sub/existing",
          .b_fs = Fs::kTmpfs,
          .immutable = {"b"},
          .want = {{"outside", "f existing e"}},
      },
      {
          // A's "lib" points into the running system. Looking up
          // "lib/libc.so" in A through it would find a file and make the
          // merge create a whiteout that the overlay never showed.
          .name = "LayerASymlinkParentIsNotFollowed",
          .modes = kCopy,
          .tree = R"(
            f sys/libc.so c
            l a/lib -> "$T/sys"
            d b
            d c/lib
            w c/lib/libc.so
            f c/lib/new n
          )",
          .a = "a",
          .want = {{"b", "d lib\nf lib/new n"}},
      },

      // Missing or odd layers, and the working directory.
      {
          .name = "LayerCEmpty",
          .modes = kCopy,
          .tree = kLayerCVariants,
          .c = "empty",
          .skipped = 0,
          .want = {{"b", "f keep k"}},
      },
      {
          .name = "LayerCMissing",
          .modes = kCopy,
          .tree = kLayerCVariants,
          .c = "missing",
          .skipped = 0,
          .want = {{"b", "f keep k"}},
      },
      {
          .name = "LayerCSymlink",
          .modes = kCopy,
          .tree = kLayerCVariants,
          .c = "link",
          .skipped = 0,
          .want = {{"b", "f keep k"}},
      },
      {
          .name = "LayerCFile",
          .modes = kCopy,
          .tree = kLayerCVariants,
          .c = "file",
          .skipped = 0,
          .want = {{"b", "f keep k"}},
      },
      {
          .name = "LayerBMissing",
          .modes = kCopy,
          .tree = "f c/x",
          .b = "nob",
          .error = "failed to change directory to $T/nob: chdir $T/nob: no such file or directory",
          .error_errno = ENOENT,
          .want = {{"c", "f x"}},
      },
      {
          // The merge works inside B and changes back afterwards.
          .name = "WorkingDirectoryIsLayerBDuringTheMerge",
          .modes = kCopy,
          .tree = "d b\nd c/deep/er\ns c/deep/er/sock\nf c/z",
          .want = {{"b", "d deep\nd deep/er\ns deep/er/sock\nf z"}},
      },

      // Failures of one entry, and of the walk.
      {
          // B's "x" is an immutable directory that C replaces by a file: the
          // entry fails alone, B's directory stays as it was, and the merge
          // goes on with the next entries.
          .name = "EntryFailuresAreSkippedWithAWarning",
          .modes = kCopy,
          .tree = "f c/a 1\nf c/x 2\nf c/z 3\nd b/x\nf b/x/keep k",
          .b_fs = Fs::kTmpfs,
          .immutable = {"b/x"},
          .skipped = 1,
          .warnings = 1,
          .log = {{"Failed to merge file x: failed to replace $T/b/x: rename $T/b/x: operation not "
                   "permitted",
                   1}},
          .want = {{"b", "f a 1\nd x\nf x/keep k\nf z 3"}},
      },
      {
          // Entries before the failure are merged; nothing after it.
          .name = "UnreadableDirectoryOfCEndsTheMerge",
          .modes = kCopy,
          .tree = "d b\nf c/a 1\nd c/locked mode=0000\nf c/locked/x\nf c/z 2",
          .without_dac_override = true,
          .error = "walk error for $T/c/locked: open $T/c/locked: permission denied",
          .want = {{"b", "f a 1"}},
      },
      {
          // A metadata-only copy inside C's opaque directory cannot be
          // copied: the opaque rule fails and leaves B's entry as it was,
          // and the walk merges the directory's entries one by one.
          // A metadata-only copy has no data of its own, and the lower file
          // of its path is hidden inside an opaque directory: it is refused
          // before anything changes.
          .name = "MetadataOnlyCopyInOpaqueDirectoryIsRefusedBeforeTheWalk",
          .modes = kAll,
          .tree = R"(
            d b/ro/x
            f b/ro/x/old old
            d c/ro
            o c/ro/x
            f c/ro/x/in 1
            f c/ro/x/meta trusted.overlay.metacopy=""
          )",
          .error = "cannot merge $T/c/ro/x/meta: it carries trusted.overlay.metacopy inside an "
                   "opaque directory, written by an overlay with metacopy",
          .want = {{"b", "d ro\nd ro/x\nf ro/x/old old"},
                   {"c", "d ro\no ro/x\nf ro/x/in 1\nf ro/x/meta trusted.overlay.metacopy=\"\""}},
      },
      // Directories an overlay with redirect_dir=on renamed.
      {
          .name = "RedirectedDirectoryIsRenamedInB",
          .modes = kAll,
          .tree = R"(
            d b/old mode=0750
            f b/old/f 1
            d b/old/sub
            f b/old/sub/gone g
            d c/new mode=0750 trusted.overlay.redirect=old
            f c/new/g 2
            d c/new/sub
            w c/new/sub/gone
            d c/deep trusted.overlay.redirect=/old2
            d b/old2
            f b/old2/h 3
            w c/old
            w c/old2
          )",
          .skipped = 0,
          .want = {{"b", "d deep\nf deep/h 3\nd new mode=0750\nf new/f 1\nf new/g 2\nd new/sub"}},
      },
      {
          // A run stopped after the rename finds it done by the mark.
          .name = "RedirectRenamedByAStoppedRunIsTakenUp",
          .modes = kAll,
          .tree = R"(
            d b/new trusted.orvane.moved-from=old
            f b/new/f 1
            d c/new trusted.overlay.redirect=old
            f c/new/g 2
            w c/old
          )",
          .skipped = 0,
          .want = {{"b", "d new\nf new/f 1\nf new/g 2"}},
      },
      {
          // A's directory of the new name did not show: B's is made opaque.
          .name = "RedirectOverADirectoryOfAMakesItOpaque",
          .modes = kAll,
          .tree = R"(
            d a/new
            f a/new/hidden h
            d b/old
            f b/old/f 1
            d c/new trusted.overlay.redirect=old
            w c/old
          )",
          .a = "a",
          .skipped = 0,
          .want = {{"b", "o new\nf new/f 1"}, {"a", "d new\nf new/hidden h"}},
      },
      {
          .name = "RedirectWhoseTargetBLacksIsRefused",
          .modes = kAll,
          .tree = "f b/keep k\nd c/new trusted.overlay.redirect=/gone\nf c/new/f 1",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (layer B has no directory at its target)",
          .want = {{"b", "f keep k"}},
      },
      {
          .name = "RedirectOverAnEntryOfBIsRefused",
          .modes = kAll,
          .tree = "d b/old\nf b/new x\nd c/new trusted.overlay.redirect=old\nw c/old",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (layer B has an entry at its name)",
          .want = {{"b", "d old\nf new x"}},
      },
      // Redirect values that are no plain path inside the layers, and moves
      // the merge cannot make: each refused before anything changes.
      {
          .name = "RedirectThatClimbsOutIsRefused",
          .modes = kAll,
          .tree = "d b/old\nd c/new trusted.overlay.redirect=/../old",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (its target is not a plain path)",
          .want = {{"b", "d old"}},
      },
      {
          .name = "RelativeRedirectThroughADirectoryIsRefused",
          .modes = kAll,
          .tree = "d b/x\nd b/x/old\nd c/new trusted.overlay.redirect=x/old",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (its target is not a plain path)",
          .want = {{"b", "d x\nd x/old"}},
      },
      {
          .name = "RedirectWithAnEmptyElementIsRefused",
          .modes = kAll,
          .tree = "d b/x\nd b/x/old\nd c/new trusted.overlay.redirect=/x//old",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (its target is not a plain path)",
          .want = {{"b", "d x\nd x/old"}},
      },
      {
          .name = "RedirectIntoItselfIsRefused",
          .modes = kAll,
          .tree = "d b/a\nd c/a\nd c/a/sub trusted.overlay.redirect=/a",
          .error =
              "cannot merge $T/c/a/sub: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (it is moved into or out of itself)",
          .want = {{"b", "d a"}},
      },
      {
          .name = "RedirectWhoseNewParentBLacksIsRefused",
          .modes = kAll,
          .tree = "d b/old\nd c/p\nd c/p/new trusted.overlay.redirect=/old\nw c/old",
          .error =
              "cannot merge $T/c/p/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (layer B has no directory to move it into)",
          .want = {{"b", "d old"}},
      },
      {
          // A's directory at the target showed under the new name too.
          .name = "RedirectWhoseTargetAHasIsRefused",
          .modes = kAll,
          .tree = "d a/old\nf a/old/z z\nd b/old\nd c/new trusted.overlay.redirect=old\nw c/old",
          .a = "a",
          .error =
              "cannot merge $T/c/new: it carries trusted.overlay.redirect, written by an overlay "
              "with redirect_dir (layer A has a directory at its target)",
          .want = {{"b", "d old"}},
      },
      {
          .name = "RedirectChainsAreRefused",
          .modes = kAll,
          .tree = R"(
            d b/a
            d b/b
            d c/a trusted.overlay.redirect=b
            d c/b trusted.overlay.redirect=a
          )",
          .error_start =
              "cannot merge $T/c/a: it carries trusted.overlay.redirect, written by an "
              "overlay with redirect_dir (another redirect moves a directory it touches)",
          .want = {{"b", "d a\nd b"}},
      },
      {
          // The other features the rules cannot fold, on any kind of entry.
          .name = "UnfoldableOverlayFeaturesAreRefusedBeforeTheWalk",
          .modes = kAll,
          .tree = R"(
            f b/f old
            f c/f new
            d c/d
            f c/d/linked 1 trusted.overlay.nlink="U+0"
          )",
          .error = "cannot merge $T/c/d/linked: it carries trusted.overlay.nlink, written by an "
                   "overlay with index",
          .want = {{"b", "f f old"}},
      },
      {
          .name = "UserxattrFileIsRefusedBeforeTheWalk",
          .modes = kAll,
          .tree = R"(
            f b/f old
            f c/f new
            d c/d
            f c/d/g x user.overlay.origin=x
          )",
          .error = "cannot merge $T/c/d/g: it carries user.overlay.origin, written by an overlay "
                   "with userxattr",
          .want = {{"b", "f f old"}},
      },

      // B on another file system than C.
      {
          .name = "CrossDeviceHardLinkFallsBackToCopy",
          .modes = {MergeMode::HardLink},
          .tree = R"(
            f b/old o
            d b/dir
            f b/dir/gone
            f c/x 1 owner=5:5
            d c/dir
            f c/dir/y 2
            w c/dir/gone
            l c/l -> x
          )",
          .b_fs = Fs::kTmpfs,
          .b_options = "size=16m",
          .skipped = 0,
          // The first link that fails across file systems tells for the rest.
          .log = {{", fallback to copy", 1},
                  {"Failed to link file from $T/c/dir/y to $T/b/dir/y: failed to link file from "
                   "$T/c/dir/y to $T/b/dir/y: link $T/c/dir/y $T/b/dir/y: invalid cross-device "
                   "link, fallback to copy",
                   1}},
          .want = {{"b", "d dir\nf dir/y 2\nl l -> x\nf old o\nf x 1 owner=5:5"}},
      },
      {
          // Links across file systems fail: the opaque directory is copied
          // whole, its special files included, as single files are, and
          // nothing is skipped.
          .name = "CrossDeviceHardLinkOpaqueDirectoryFallsBackToCopy",
          .modes = {MergeMode::HardLink},
          .tree = R"(
            d b/o
            f b/o/old
            o c/o
            d c/o/sub
            f c/o/sub/a 1
            f c/o/z 2
            p c/o/fifo mode=0600
            c c/o/tty 4:64
            w c/o/wh
            l c/o/l -> z
          )",
          .b_fs = Fs::kTmpfs,
          .b_options = "size=16m",
          .skipped = 0,
          .log = {{"Failed to link directory from $T/c/o to $T/b/o: failed to link file from "
                   "$T/c/o/fifo to $T/b/o/fifo: link ",
                   1},
                  {", fallback to copy", 1}},
          .want = {{"b",
                    "o o\np o/fifo mode=0600\nl o/l -> z\nd o/sub\nf o/sub/a 1\nc o/tty 4:64\n"
                    "w o/wh\nf o/z 2"}},
      },
      {
          .name = "CrossDeviceCopyOpaqueDirectory",
          .modes = kCopy,
          .tree = "d b/o\nf b/o/old\no c/o\nd c/o/sub mode=0700\nf c/o/sub/a 1",
          .b_fs = Fs::kTmpfs,
          .b_options = "size=16m",
          .skipped = 0,
          .want = {{"b", "o o\nd o/sub mode=0700\nf o/sub/a 1"}},
      },
      {
          // x, dir/y, opq, opq/z fail; the whiteout is simply removed from C.
          // A rename cannot cross file systems: the move is refused before
          // anything leaves C.
          .name = "CrossDeviceMoveIsRefusedAndNothingLeavesC",
          .modes = {MergeMode::Move},
          .tree = "f c/x 1\nd c/dir mode=0700\nf c/dir/y\no c/opq\nf c/opq/z\nw c/wh",
          .b_fs = Fs::kTmpfs,
          .b_options = "size=16m",
          .error = "cannot move layer C $T/c into layer B $T/b: they lie on different file systems",
          .want = {{"b", ""}, {"c", "d dir mode=0700\nf dir/y\no opq\nf opq/z\nw wh\nf x 1"}},
      },
  };
}

std::string Expand(std::string text, const std::string& dir) {
  for (size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at)) {
    text.replace(at, 2, dir);
    at += dir.size();
  }
  return text;
}

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

// Sets or clears the immutable flag of `path`; errno on failure.
int SetImmutable(const std::string& path, bool on) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return errno;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// What a merge reported, gathered without assertions so that a child
// process can send it back.
struct Outcome {
  bool ok = false;
  std::string error;
  bool has_errno = false;  // the row's errno is in the error's chain
  uint64_t skipped = 0;
  bool cwd_kept = false;
  std::vector<std::string> log;

  std::string Encode() const {
    std::string s = std::string(ok ? "1" : "0") + '\0' + error + '\0' + (has_errno ? "1" : "0") +
                    '\0' + std::to_string(skipped) + '\0' + (cwd_kept ? "1" : "0");
    for (const std::string& line : log) s += '\0' + line;
    return s;
  }
  static Outcome Decode(const std::string& s) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      size_t end = s.find('\0', start);
      f.push_back(s.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    Outcome o;
    if (f.size() < 5) {
      o.error = "no outcome from the child: " + s;
      return o;
    }
    o.ok = f[0] == "1";
    o.error = f[1];
    o.has_errno = f[2] == "1";
    o.skipped = std::stoull(f[3]);
    o.cwd_kept = f[4] == "1";
    o.log.assign(f.begin() + 5, f.end());
    return o;
  }
};

Outcome RunMerge(const Scenario& s, const testutil::TempDir& t, MergeMode mode) {
  Outcome o;
  std::string before = Cwd();
  testutil::StderrCapture log(/*verbose=*/true);
  auto m = NewMerger(s.a.empty() ? "" : t / s.a, t / s.b, t / s.c, mode);
  Status st;
  if (m) {
    st = m->Merge();
  } else {
    st = Fail(m.error());
  }
  o.ok = st.has_value();
  if (!st) {
    o.error = st.error().Text();
    o.has_errno = s.error_errno != 0 && st.error().HasErrno(s.error_errno);
  }
  if (m) o.skipped = m->Skipped();
  o.cwd_kept = Cwd() == before;
  o.log = log.Lines();
  return o;
}

// RunMerge in a child process without the capabilities that let root read
// any directory.
Outcome RunMergeWithoutDacOverride(const Scenario& s, const testutil::TempDir& t, MergeMode mode) {
  int p[2];
  if (::pipe(p) != 0) {
    Outcome failed;
    failed.error = "pipe failed";
    return failed;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capget, &hdr, data);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    std::string out =
        ::syscall(SYS_capset, &hdr, data) == 0 ? RunMerge(s, t, mode).Encode() : "capset failed";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Outcome::Decode(out);
}

struct Case {
  const Scenario* scenario;
  MergeMode mode;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.scenario->name << " [" << ToString(c.mode) << "]";
}

std::vector<Case> Cases() {
  static const std::vector<Scenario> scenarios = Scenarios();
  std::vector<Case> cases;
  for (const Scenario& s : scenarios) {
    for (MergeMode mode : s.modes) cases.push_back({&s, mode});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return testutil::TestName(info.param.scenario->name + "_" + ToString(info.param.mode));
}

class MergeScenarioTest : public ::testing::TestWithParam<Case> {};

TEST_P(MergeScenarioTest, Row) {
  ORVANE_REQUIRE_ROOT();
  const Scenario& s = *GetParam().scenario;
  testutil::TempDir t;
  switch (s.b_fs) {
    case Fs::kDisk:
      break;
    case Fs::kTmpfs:
      testutil::MountTmpfs(t / s.b, s.b_options);
      break;
    case Fs::kRamfs:
      ASSERT_EQ(::mkdir((t / s.b).c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_EQ(::mount("ramfs", (t / s.b).c_str(), "ramfs", 0, nullptr), 0)
          << "mount ramfs: " << std::strerror(errno);
      break;
  }
  testutil::BuildTree(t.path(), Expand(s.tree, t.path()));
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const std::string& rel : s.immutable) {
    ASSERT_EQ(SetImmutable(t / rel, true), 0) << rel;
  }

  Outcome o = s.without_dac_override ? RunMergeWithoutDacOverride(s, t, GetParam().mode)
                                     : RunMerge(s, t, GetParam().mode);
  for (const std::string& rel : s.immutable) {
    EXPECT_EQ(SetImmutable(t / rel, false), 0) << rel;
  }
  std::string log;
  for (const std::string& line : o.log) log += line + "\n";

  if (s.error.empty() && s.error_start.empty()) {
    ASSERT_TRUE(o.ok) << o.error;
  } else {
    ASSERT_FALSE(o.ok);
    if (!s.error.empty()) {
      EXPECT_EQ(o.error, Expand(s.error, t.path()));
    }
    if (!s.error_start.empty()) {
      EXPECT_TRUE(o.error.starts_with(Expand(s.error_start, t.path()))) << o.error;
    }
    if (s.error_errno != 0) {
      EXPECT_TRUE(o.has_errno) << o.error;
    }
  }
  EXPECT_TRUE(o.cwd_kept);
  if (s.skipped) {
    EXPECT_EQ(o.skipped, *s.skipped) << log;
  }
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const std::string& line : o.log) n += line.find(text) != std::string::npos;
    return n;
  };
  if (s.warnings) {
    EXPECT_EQ(count("<warning> "), *s.warnings) << log;
  }
  for (const auto& [text, n] : s.log) {
    EXPECT_EQ(count(Expand(text, t.path())), n) << text << "\n" << log;
  }
  for (const auto& [dir, tree] : s.want) {
    EXPECT_EQ(testutil::BriefDump(t / dir), testutil::BriefTree(Expand(tree, t.path()))) << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MergeScenarioTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace orvane::overlay
