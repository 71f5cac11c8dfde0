// The kernel oracle for the layer merger: the overlay file system itself says
// what a stack of layers shows. A case builds layers A, B and C, records the
// view of the read-only overlay C over B over A (or C over B), runs a merge,
// records the view of B over A (or of B alone) and compares the two.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "tests/merge_oracle/generator.h"
#include "tests/testutil/layertree.h"

namespace orvane::oracle {

enum class Mode { kHardLink, kCopy, kMove };
const char* ModeName(Mode mode);
/// The merger's mode for `mode`.
overlay::MergeMode ToMergeMode(Mode mode);

/// Where a case runs: a fresh tmpfs (so that hard links and renames between
/// the layers work) with the layer roots, a mount point and an empty
/// directory. Needs root in the private mount namespace of the test process.
class Workspace {
 public:
  explicit Workspace(const std::string& base);
  std::string base, a, b, c, view, empty;
  /// Recreates the three layer roots, empty, 0755 and owned by root.
  void Reset();
};

/// What a merge reports back to the oracle.
struct MergeOutcome {
  std::string error;  // empty on success
  uint64_t skipped = 0;
};

/// Runs one merge: layer A ("" in a two-layer case), B, C.
using MergeFn = std::function<MergeOutcome(const std::string& a, const std::string& b,
                                           const std::string& c, Mode mode)>;

/// Runs `merge` in a child process whose root directory is the workspace, on
/// the layer paths as seen from there ("/A", "/B", "/C"): a merge that
/// follows a symbolic link out of the layers stays inside the workspace
/// (where the comparison sees the damage), and a crash is reported as a
/// failed merge.
MergeFn Confined(const Workspace& ws, MergeFn merge);

/// The view of a read-only overlay of `lowers` (topmost first): every entry
/// with type, permission bits, owner, size and content hash, link target,
/// device number and attributes other than the overlay's own. A single layer
/// is shown through an overlay of it over an empty layer when the kernel
/// refuses a one-layer overlay, and read directly (whiteouts left out) when
/// it refuses that too. Times, link counts, inode numbers and directory sizes
/// are never recorded.
std::vector<testutil::TreeEntry> RecordView(const Workspace& ws,
                                            const std::vector<std::string>& lowers);

/// Runs one case and returns an empty string when it passes, otherwise a
/// readable report: the merge's error, the differences between the views
/// ("-" before, "+" after the merge), and the changes to layers that the mode
/// leaves alone.
std::string RunCase(Workspace& ws, const Layers& layers, Mode mode, const MergeFn& merge);

/// The merger itself as a MergeFn.
MergeOutcome RunMerger(const std::string& a, const std::string& b, const std::string& c, Mode mode);

/// Creates the merger's logger before the merges run in child processes
/// (which cannot see /proc to set it up), and sends its warnings to standard
/// error instead of the system log, so that a failing case shows them.
void PrepareMergerLogger();

/// The number in the environment variable `name`, `fallback` when it is
/// unset or empty (a test failure when it is not a number).
uint64_t EnvNumber(const char* name, uint64_t fallback);

/// One run of a random suite: a mode, with two or three layers, and the
/// merger's worker threads (0, as the merge runs by default, or 4).
struct Combination {
  Mode mode;
  bool three;
  size_t workers;
};
void PrintTo(const Combination& c, std::ostream* os);
/// Every combination (twelve), and a test-name suffix for one
/// ("CopyThreeLayersFourWorkers").
std::vector<Combination> AllCombinations();
std::string CombinationName(const ::testing::TestParamInfo<Combination>& info);

/// Sets ORVANE_MERGE_WORKERS, which every merge reads as it starts, to `n`
/// for its lifetime.
class ScopedWorkers {
 public:
  explicit ScopedWorkers(size_t n);
  ~ScopedWorkers();
  ScopedWorkers(const ScopedWorkers&) = delete;
  ScopedWorkers& operator=(const ScopedWorkers&) = delete;

 private:
  std::optional<std::string> saved_;
};

/// Removes entries and simplifies attributes of a failing case for as long
/// as it keeps failing; returns the smallest failing layers found.
Layers Shrink(Workspace& ws, const Layers& layers, Mode mode, const MergeFn& merge);

}  // namespace orvane::oracle
