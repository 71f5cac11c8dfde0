// The command `merge-modification lowerDir upperDir`: at boot, folds a
// deployment's modifications of usr, etc and (when configured) opt into
// merged copies of their lower directories and swaps them into place.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/merger.h"
#include "pkg/errors/errors.h"

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::init {

/// Where the read-only overlay of the deploy layers is mounted.
inline constexpr std::string_view kRuntimeDir = "/run/orvane-ctl";

/// The command record with its flags --mode/-m, --only-merge/-o,
/// --deploy-dir and --work-dir.
std::unique_ptr<cli::Command> NewMergeModificationCmd();

/// Merges usr, etc and, when both opt directories are given, opt.
/// `lower_dir` is "<usr lower>:<path in the data deploy dir>:<path in the
/// system deploy dir>", `upper_dir` the usr upper directory. Locks the
/// directories holding the trees first (a second run fails at once),
/// finishes a swap that an interrupted run left half done
/// (FinishInterruptedSwap, with a warning), checks every sub-tree (in the
/// copy mode also the free space, CheckCopyMergeSpace) and marks every lower
/// tree before the first merge. Shows the progress of each merge
/// (MergeProgress). The move mode is carried out by hard links (each
/// sub-tree's merge and plan gets the link mode): an upper changes only by its
/// exchange, so a merge that fails leaves the overlay of lower and upper as it
/// was. A failure of usr or etc is returned; a failure of opt is logged (a
/// failed merge consumed nothing of its upper). The overlay mount
/// is detached and its directory removed on every way out. `work_dir`, when
/// given, is the work directory of the usr overlay; etc's lies beside it (its
/// name with "usr" at the start replaced by "etc"). An upper written by an
/// overlay with index=on is merged only where its work directory is known:
/// the index there names the upper and is cleared once the upper is
/// exchanged, else the next mount fails.
///
/// With `dry_run` set, runs every check (the deploy overlay is mounted below
/// /run as for a merge) and every merge's walk and decisions, but changes no
/// tree, heals no interrupted swap and marks nothing; writes to `*dry_run`
/// each sub-tree's changes (FormatPlanLines, paths after "usr/", "etc/",
/// "opt/"), the swaps each would make ("swap NAME: ..."), and the summary;
/// it fails with the error the run would fail with before its first change.
Status mergeModification(std::string_view lower_dir, std::string_view upper_dir,
                         std::string_view opt_lower_dir, std::string_view opt_upper_dir,
                         overlay::MergeMode mode, bool only_merge, std::string_view work_dir = {},
                         std::ostream* dry_run = nullptr);

/// What a dry run of one sub-tree found: the changes its merge would make to
/// the prepared copy, and the swaps that would follow, in words.
struct SubDirPlan {
  std::vector<overlay::PlannedChange> changes;
  std::vector<std::string> swaps;
};

/// The dry run of mergeSubDir: the same checks and the merge's walk and
/// decisions, nothing changed; fails as mergeSubDir would before its merge
/// changes anything. `mode` is the merger's, as for mergeSubDir.
Status PlanSubDir(const std::string& mount_dir, const std::string& lower, const std::string& upper,
                  const std::string& name, overlay::MergeMode mode, bool only_merge,
                  const std::string& work_dir, SubDirPlan& plan);

/// Where a run finds its trees, from the command's two arguments.
struct ModificationDirs {
  std::string usr_lower, usr_upper;
  /// Beside the usr directories: "etc-upper" beside "...-upper", "etc"
  /// otherwise.
  std::string etc_lower, etc_upper;
  /// The parents of the two deploy paths.
  std::string data_deploy_dir, sys_deploy_dir;
};

/// Splits `lower_dir`, "<usr lower>:<path in the data deploy dir>:<path in
/// the system deploy dir>", and finds etc beside usr. Error: "invalid
/// lowerDir format: expected 3 colon-separated paths, got %d: %+v".
Result<ModificationDirs> ParseModificationDirs(std::string_view lower_dir,
                                               std::string_view upper_dir);

/// The work directory of etc's overlay beside `usr_work` (the usr overlay's):
/// "usr" at the start of its name replaced by "etc"; "" when the name does
/// not start with "usr".
std::string EtcWorkBeside(std::string_view usr_work);

/// Whether `upper` was written by an overlay mounted with index=on (its root
/// carries the overlay's origin record).
Result<bool> IsIndexedUpper(const std::string& upper);

/// Removes the index of the overlay work directory `work_dir`: it is first
/// renamed out of the way (the next mount makes a new one), then removed.
Status ClearOverlayIndex(const std::string& work_dir);

/// What one sub-tree's merge got to.
struct SubDirProgress {
  bool lower_exchanged = false;  // the merged tree is the lower directory
};

/// Merges upper directory `upper` into `lower`.bak (layer A: `mount_dir`/`name`)
/// and, unless `only_merge`, swaps the merged copy with `lower` (the old tree
/// goes to `lower`.trash) and `upper` with a new empty directory. Checks
/// first as CheckSubDir does. An exchange is made only after the merged tree
/// is on disk, and the upper exchange only after the lower one is; a merge
/// that skipped entries exchanges nothing. `mode` is the merger's: a run of
/// mergeModification in the move mode passes the link mode, so that the
/// upper changes only by its exchange. `progress`, when given,
/// records how far it got. `work_dir`, when not empty, is the overlay's work
/// directory, whose index is cleared after the upper exchange. `counted`,
/// when given, is the count of the upper's entries for the progress
/// (MergeShowingProgress).
Status mergeSubDir(const std::string& mount_dir, const std::string& lower, const std::string& upper,
                   const std::string& name, overlay::MergeMode mode, bool only_merge,
                   SubDirProgress* progress = nullptr, const std::string& work_dir = {},
                   std::optional<uint64_t> counted = std::nullopt);

/// Everything a sub-tree's merge and swaps need, checked before anything
/// changes: `lower`.bak exists ("failed to stat lower backup dir %s: %w"),
/// the three directories do not hold one another, `lower`.bak is a directory
/// itself (never a symbolic link) and not the old lower tree of an earlier
/// run (IsRetiredLower); unless `only_merge`, `lower` and `upper` are
/// directories themselves too, and none of the three is a mount point; no
/// mounted overlay uses `upper` (CheckUpperUnused). The refusals read
/// "refusing to merge %s: ...".
Status CheckSubDir(const std::string& lower, const std::string& upper, const std::string& name,
                   bool only_merge);

/// The attribute that marks a lower tree as swapped out. Its value is the
/// identity of the directory it was set on (inode number and birth time), so
/// a copy that carries it along (cp -a) is never taken for the tree itself.
inline constexpr std::string_view kRetiredLowerAttr = "trusted.orvane.retired-lower";

/// Whether the directory `dir` (a final symbolic link is not followed) is a
/// lower tree that a run marked before exchanging it out of its place.
Result<bool> IsRetiredLower(const std::string& dir);

/// Finishes what a run stopped between the exchange of `lower` with its
/// backup and the move of the old tree to the trash left undone: when
/// `lower`.bak is the old lower tree (IsRetiredLower), renames it to
/// `lower`.trash (to "`lower`.<random>.trash" when that name is taken) and
/// makes the rename durable. Returns the trash path, or an empty string when
/// there was nothing to finish.
Result<std::string> FinishInterruptedSwap(const std::string& lower);

/// Whether FinishInterruptedSwap has a swap to finish for `lower`: its
/// backup is the old lower tree. Reads only.
Result<bool> InterruptedSwapLeft(const std::string& lower);

/// Marks the lower tree `lower` as the one about to be swapped out and takes
/// a mark copied along with it off the prepared copy `backup`.
Status MarkRetiredLower(const std::string& lower, const std::string& backup);

/// A new empty directory, mode 0755, beside `upper`, named
/// "tmp-upper-<name>-<random>.trash". Errors: "failed to create temp empty
/// sibling of %s: %w", "failed to chmod temp dir %s: %w".
Result<std::string> createTempEmptySibling(const std::string& upper, const std::string& name);

// What a copy-mode merge of an upper directory into a prepared copy will
// take from the copy's file system, and the check of it against what that
// file system has free, made before a merge changes anything.

/// Bytes and inodes a merge takes (or, as the free figures, has).
struct SpaceFigures {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};

/// What copying the upper directory `upper` into `backup` takes: every
/// entry of `upper` but its whiteouts and the directories `backup` already
/// has is a new inode, every file and symbolic link its data, rounded up to
/// `block` bytes; less the inodes and blocks of the entries of `backup` that
/// they replace and that nothing else links to. What whiteouts and opaque
/// directories remove is not counted (the figure errs on the large side).
/// Fails when the upper cannot be read.
Result<SpaceFigures> CopyMergeNeeds(const std::string& backup, const std::string& upper,
                                    uint64_t block);

/// The entries below the upper directory `upper`, whiteouts included: what
/// a merge of it deals with. Counted from the directory listings (a status
/// is read only where a listing gives no type).
Result<uint64_t> CountEntries(const std::string& upper);

/// One sub-tree of a copy-mode merge: its name, the prepared copy and the
/// upper directory.
struct CopyMerge {
  std::string name, backup, upper;
};

/// Fails, before anything changes, when the merges of `merges` together need
/// more blocks or inodes than a file system they write to has free (what is
/// left to others than root): "not enough free space on the file system of
/// %s for the copy merge of %s: it needs %s and %d inodes, %s and %d inodes
/// are free". A file system that does not count inodes is checked for its
/// blocks only. Returns the entries below each upper (as CountEntries counts
/// them), in the order of `merges`: the walk that found the figures counted
/// them.
Result<std::vector<uint64_t>> CheckCopyMergeSpace(const std::vector<CopyMerge>& merges);

// The progress of a long merge, shown where someone can see it while it
// runs: under systemd as the unit's status line ("STATUS=" to the notify
// socket, every two seconds), on a terminal as one line redrawn in place,
// and in the initramfs (without a terminal) as a line on the console every
// ten seconds. Elsewhere nothing is shown and nothing is counted.

/// Where the progress goes, from the environment of the process.
struct ProgressSinks {
  std::string notify_socket;  // $NOTIFY_SOCKET ("@name": an abstract address)
  bool terminal = false;      // standard error is a terminal
  bool console = false;       // in an initramfs, without a terminal
  bool any() const { return !notify_socket.empty() || terminal || console; }
  static ProgressSinks FromEnvironment();
};

/// "merging usr: 12000 of ~50000 entries".
std::string ProgressLine(const std::string& name, uint64_t done, uint64_t total);

/// Shows "merging NAME: DONE of ~TOTAL entries" on `sinks` from a thread of
/// its own, reading `done`, until destroyed; then a terminal's line is
/// cleared and systemd's status line says the merge ended. The periods are
/// those of the sinks (2 s, 0.5 s, 10 s).
class MergeProgress {
 public:
  MergeProgress(ProgressSinks sinks, std::string name, uint64_t total,
                const std::atomic<uint64_t>& done);
  ~MergeProgress();
  MergeProgress(const MergeProgress&) = delete;
  MergeProgress& operator=(const MergeProgress&) = delete;

 private:
  void Loop();
  void Finish();

  ProgressSinks sinks_;
  std::string name_;
  uint64_t total_;
  const std::atomic<uint64_t>& done_;
  int stop_[2] = {-1, -1};  // closing the writing end stops the thread
  bool started_ = false;
  pthread_t thread_{};
};

/// Runs `merger` with its progress shown as "merging `name`: ..." wherever
/// ProgressSinks finds someone to see it; returns what Merge returns. The
/// end shown is `counted` when given, else the upper is counted first
/// (CountEntries), only when someone sees the progress.
Status MergeShowingProgress(overlay::Merger& merger, const std::string& name,
                            std::optional<uint64_t> counted = std::nullopt);

/// The system calls of the swaps whose failures change what happens next.
/// Each returns 0, or -1 with errno set. Tests substitute them to inject a
/// failure or to stop the process at one step.
class SwapOps {
 public:
  virtual ~SwapOps() = default;
  virtual int Syncfs(int fd);
  virtual int Fsync(int fd);
  /// renameat2(RENAME_EXCHANGE), both paths relative to the working directory.
  virtual int Exchange(const std::string& from, const std::string& to);
  virtual int Rename(const std::string& from, const std::string& to);
};

/// Uses `ops` for the swaps from now on; nullptr restores the real calls.
/// The object must outlive its use. For tests only.
void SetSwapOpsForTesting(SwapOps* ops);

}  // namespace orvane::subcmd::init
