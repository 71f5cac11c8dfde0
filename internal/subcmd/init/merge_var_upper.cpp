/*
 * Copies an upper directory tree into a lower one, for a command that takes the two paths.
 * MergeVarUpper builds the merger, checks that the layers are apart, locks the lower directory,
 * checks that no mounted overlay uses the upper, then either prints a plan or merges and flushes.
 * The checks use the paths the merger reports, not the raw arguments. A failed check, a failed
 * merge or a skipped entry ends the command with an error.
 */
#include "internal/subcmd/init/merge_var_upper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "internal/overlay/merger.h"
#include "internal/subcmd/init/logger.h"
#include "internal/subcmd/init/merge_modification.h"
#include "internal/subcmd/init/plan.h"
#include "pkg/cli/cli.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/sys/ancestors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::init {

// The number is the merger's skip count, not the length of the list, so the two may differ: 3
// skipped with the texts "a: x" and "b: y" gives "3 entries failed, first: a: x; b: y".
std::string FailedEntries(const overlay::Merger& merger) {
  std::string text = Errorf("%d entries failed", merger.Skipped()).Text();
  const auto& first = merger.FirstFailures();
  for (size_t i = 0; i < first.size(); ++i) text += (i == 0 ? ", first: " : "; ") + first[i];
  return text;
}

Status CheckLayersApart(const std::string& lower, const std::string& upper) {
  std::vector<sys::DirId> lower_chain = sys::AncestorChain(lower);
  std::vector<sys::DirId> upper_chain = sys::AncestorChain(upper);
  if (lower_chain.empty() || upper_chain.empty()) return {};
  // Each chain starts with the directory itself, so equal directories would also satisfy the
  // Contains tests below; testing this first gives them their own message.
  if (lower_chain.front() == upper_chain.front()) {
    return Failf("lowerDir %s and upperDir %s are the same directory", lower, upper);
  }
  // With lower /a/var and upper /a/var/up, the upper's chain holds /a/var: the merge would write
  // into the tree that contains its own source.
  if (sys::Contains(upper_chain, lower_chain.front())) {
    return Failf("upperDir %s lies inside lowerDir %s", upper, lower);
  }
  if (sys::Contains(lower_chain, upper_chain.front())) {
    return Failf("lowerDir %s lies inside upperDir %s", lower, upper);
  }
  return {};
}

Status CheckUpperUnused(const std::string& upper) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as present and still goes on to the
  // mount table.
  if (::lstat(upper.c_str(), &st) != 0) return {};
  auto used = mount::MountedOverlayUsing(upper);
  if (!used) return Fail(used.error());
  if (!used->empty()) {
    return Failf("upper dir %s is in use by the overlay mounted on %s", upper, *used);
  }
  return {};
}

Status MergeVarUpper(std::string_view lower_dir, std::string_view upper_dir,
                     std::ostream* dry_run) {
  auto start = std::chrono::steady_clock::now();
  auto merger = overlay::NewMerger("", lower_dir, upper_dir, overlay::MergeMode::Copy);
  if (!merger) return Failf("failed to create overlay merger: %w", merger.error());
  if (auto s = CheckLayersApart(merger->LayerB(), merger->LayerC()); !s) {
    return Failf("failed to merge overlay: %w", s.error());
  }
  // One run per lower directory: the lock is on the directory itself (its
  // name may be a link), and a second run fails at once. A lower that cannot
  // be opened is left to the merge to report.
  sys::TreeLock lock;
  if (sys::UniqueFd dir(::open(merger->LayerB().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    auto held = sys::LockFd(std::move(dir), merger->LayerB(), 0);
    if (!held) {
      return Failf("failed to merge overlay: another merge-var-upper run is working on %s: %w",
                   merger->LayerB(), held.error());
    }
    // Moved to the outer variable so that the lock outlives this block and is held through the
    // merge and the flush, until the function returns.
    lock = std::move(*held);
  }
  // After the merge the overlay would go on writing into a layer that is
  // thrown away.
  if (auto s = CheckUpperUnused(merger->LayerC()); !s) {
    return Failf("failed to merge overlay: refusing to merge %s: %w", merger->LayerC(), s.error());
  }
  // A dry run has passed the same checks and holds the same lock. The plan is printed only after
  // the whole walk succeeded with no entry skipped, so a failing dry run writes no partial plan.
  if (dry_run != nullptr) {
    std::vector<overlay::PlannedChange> plan;
    merger->SetDryRun(&plan);
    if (auto s = merger->Merge(); !s) return Failf("failed to merge overlay: %w", s.error());
    if (merger->Skipped() > 0) return Failf("failed to merge overlay: %s", FailedEntries(*merger));
    *dry_run << FormatPlanLines(plan) << FormatPlanSummary(plan, overlay::MergeMode::Copy);
    dry_run->flush();
    return {};
  }
  if (auto s = MergeShowingProgress(*merger, "var"); !s) {
    return Failf("failed to merge overlay: %w", s.error());
  }
  // An entry not merged leaves a lower layer that differs from what the
  // overlay showed; the upper must not be discarded after it.
  if (merger->Skipped() > 0) return Failf("failed to merge overlay: %s", FailedEntries(*merger));
  // The merged files reach the disk before success is reported.
  const std::string& lower = merger->LayerB();
  sys::UniqueFd fd(::open(lower.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs works on the file system behind the descriptor, so one call on the directory is enough,
  // without an fsync for each copied file.
  if (!fd || ::syncfs(fd.get()) != 0) {
    return Failf("failed to merge overlay: %w",
                 Errorf("failed to flush the file system of %s: %w", lower,
                        Error::Sys(fd ? "syncfs" : "open", lower, errno)));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  logger().Infof("Merge var upper done in %s",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  return {};
}

std::unique_ptr<cli::Command> NewMergeVarUpperCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "merge-var-upper";
  cmd->Short = "Merge var upper.";
  cmd->Example = "orvane-init merge-var-upper lowerDir upperDir";
  cmd->Args = cli::ExactArgs(2);
  // The flag set gets only a raw pointer to this bool; the copy of the shared pointer captured by
  // Run keeps it alive after this function returns.
  auto dry_run = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(
      dry_run.get(), "dry-run", "n", false,
      "Change nothing: check and decide as the merge does and print each change it would "
      "make to lowerDir (\"ACTION TYPE PATH\"), then a summary");
  cmd->Run = [dry_run](cli::Command& c, const std::vector<std::string>& args) -> Status {
    return MergeVarUpper(args[0], args[1], *dry_run ? &c.OutOrStdout() : nullptr);
  };
  return cmd;
}

}  // namespace orvane::subcmd::init
