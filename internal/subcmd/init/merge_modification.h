// The command `merge-modification lowerDir upperDir`: at boot, folds a
// deployment's modifications of usr, etc and (when configured) opt into
// merged copies of their lower directories and swaps them into place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
/// `lowerDir` is "<usr lower>:<path in the data deploy dir>:<path in the
/// system deploy dir>", `upperDir` the usr upper directory. Locks the
/// directories holding the trees first (a second run fails at once), checks
/// every sub-tree and marks every lower tree before the first merge. A
/// failure of usr or etc is returned; a failure of opt is logged, except in
/// the move mode once its merge began. The overlay mount is detached and its
/// directory removed on every way out. `workDir`, when given, is the work
/// directory of the usr overlay; etc's lies beside it (its name with "usr"
/// at the start replaced by "etc"). An upper written by an overlay with
/// index=on is merged only where its work directory is known: the index
/// there names the upper and is cleared once the upper is exchanged, else
/// the next mount fails.
Status mergeModification(std::string_view lowerDir, std::string_view upperDir,
                         std::string_view optLowerDir, std::string_view optUpperDir,
                         overlay::MergeMode mode, bool onlyMerge, std::string_view workDir = {});

/// The work directory of etc's overlay beside `usrWork` (the usr overlay's):
/// "usr" at the start of its name replaced by "etc"; "" when the name does
/// not start with "usr".
std::string etcWorkBeside(std::string_view usrWork);

/// Whether `upper` was written by an overlay mounted with index=on (its root
/// carries the overlay's origin record).
Result<bool> isIndexedUpper(const std::string& upper);

/// Removes the index of the overlay work directory `workDir`: it is first
/// renamed out of the way (the next mount makes a new one), then removed.
Status clearOverlayIndex(const std::string& workDir);

/// What one sub-tree's merge got to.
struct SubDirProgress {
  bool merge_started = false;    // the merger ran (the upper is left whole in every mode)
  bool lower_exchanged = false;  // the merged tree is the lower directory
};

/// Merges upper directory `upper` into `lower`.bak (layer A: `mountDir`/`name`)
/// and, unless `onlyMerge`, swaps the merged copy with `lower` (the old tree
/// goes to `lower`.trash) and `upper` with a new empty directory. Checks
/// first as checkSubDir does. An exchange is made only after the merged tree
/// is on disk, and the upper exchange only after the lower one is; a merge
/// that skipped entries exchanges nothing. The move mode is carried out by
/// hard links: the upper changes only by its exchange, so a merge that fails
/// leaves the overlay of lower and upper as it was. `progress`, when given,
/// records how far it got. `workDir`, when not empty, is the overlay's work
/// directory, whose index is cleared after the upper exchange.
Status mergeSubDir(const std::string& mountDir, const std::string& lower, const std::string& upper,
                   const std::string& name, overlay::MergeMode mode, bool onlyMerge,
                   SubDirProgress* progress = nullptr, const std::string& workDir = {});

/// Everything a sub-tree's merge and swaps need, checked before anything
/// changes: `lower`.bak exists ("failed to stat lower backup dir %s: %w"),
/// the three directories do not hold one another, `lower`.bak is a directory
/// itself (never a symbolic link) and not the old lower tree of an earlier
/// run (isRetiredLower); unless `onlyMerge`, `lower` and `upper` are
/// directories themselves too, and none of the three is a mount point. The
/// refusals read "refusing to merge %s: ...".
Status checkSubDir(const std::string& lower, const std::string& upper, const std::string& name,
                   bool onlyMerge);

/// The attribute that marks a lower tree as swapped out. Its value is the
/// identity of the directory it was set on (inode number and birth time), so
/// a copy that carries it along (cp -a) is never taken for the tree itself.
inline constexpr std::string_view kRetiredLowerAttr = "trusted.orvane.retired-lower";

/// Whether the directory `dir` (a final symbolic link is not followed) is a
/// lower tree that a run marked before exchanging it out of its place.
Result<bool> isRetiredLower(const std::string& dir);

/// Marks the lower tree `lower` as the one about to be swapped out and takes
/// a mark copied along with it off the prepared copy `backup`.
Status markRetiredLower(const std::string& lower, const std::string& backup);

/// A new empty directory, mode 0755, beside `upper`, named
/// "tmp-upper-<name>-<random>.trash". Errors: "failed to create temp empty
/// sibling of %s: %w", "failed to chmod temp dir %s: %w".
Result<std::string> createTempEmptySibling(const std::string& upper, const std::string& name);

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
