// The overlay layer merger: applies an upper layer C onto a layer B, with an
// optional bottom layer A, by hard link, copy or move, honouring whiteouts and
// opaque directories, so that afterwards an overlay of A and the new B shows
// what the overlay of A, B and C showed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/types.h"
#include "pkg/errors/errors.h"

namespace orvane::overlay {

/// "link", "copy" or "move" in any letter case. Anything else fails with
/// "invalid merge mode: %s, available modes: link, copy, move" (the text as
/// given).
Result<MergeMode> ParseMergeMode(std::string_view text);

struct MergeOptions {
  MergeMode Mode = MergeMode::None;
};

/// The layer a classified path belongs to.
inline constexpr int kLayerA = 1;
inline constexpr int kLayerB = 2;
inline constexpr int kLayerC = 3;

/// Size and class of one entry, as getFileSizeType reports them.
struct SizeType {
  int64_t size = 0;
  FileType type = FileType::NotExist;
};

class Merger;

/// One change a dry run finds that the merge would make to layer B.
struct PlannedChange {
  /// "add", "replace", "remove", "whiteout", "opaque", "metadata" or
  /// "rename" (a redirected directory of B takes its new name first).
  std::string action;
  /// The entry's type: "file", "dir", "link", "char", "block", "fifo",
  /// "socket"; for "whiteout" and "remove" the type of what goes from view.
  std::string type;
  std::string path;    // relative to the layers, "." for the root
  std::string to;      // "rename" only: the new path
  uint64_t bytes = 0;  // file data the entry copies, links or moves
};

/// How many of a merge's skipped failures Merger::FirstFailures keeps.
inline constexpr size_t kNamedFailures = 3;

/// The check Merge makes of layer C before anything changes, on its own: C
/// must not use overlay features the rules cannot fold (files an index keeps
/// linked to other lower names, the "user.overlay." attributes of an overlay
/// mounted with userxattr, metadata-only copies on directories or inside
/// opaque directories, redirects on anything but a directory, and redirected
/// directories that no rename inside B can fold; without `layerB` every
/// redirect): "cannot merge %s: it carries %s, written by an overlay with
/// %s". `layerA` is empty in a two-layer merge. A missing C passes. Changes
/// nothing.
Status CheckUpperLayer(const std::string& layerC, const std::string& layerB = "",
                       const std::string& layerA = "");

/// A merger of the three layers (A may be empty: a two-layer merge). The
/// paths are made absolute against the working directory and cleaned; nothing
/// is looked at on disk. Errors, checked in this order: "invalid merge mode: %s",
/// "failed to get absolute path for %s: %w", "layerB is empty",
/// "layerC is empty".
Result<Merger> NewMerger(std::string_view layerA, std::string_view layerB, std::string_view layerC,
                         MergeMode mode);

class Merger {
 public:
  /// Applies layer C onto layer B. Returns an error, and stops, when the
  /// working directory cannot be read or changed to B; when, before anything
  /// changes, B (or C in the move mode) is read-only, B and C hold one
  /// another, the move mode's C lies on another file system than B ("cannot
  /// move layer C %s into layer B %s: they lie on different file systems"),
  /// or C uses overlay features these rules cannot fold (CheckUpperLayer:
  /// redirects, files an index links to other lower names, "user.overlay."
  /// markers, metadata-only copies inside opaque directories: "cannot merge
  /// %s: it carries %s, written by an overlay with %s"); when a directory of
  /// C cannot be read ("walk error for %s: %w"); when the walk meets B inside
  /// C or C inside B (the error carries ErrLayersOverlap()); and at the first
  /// failure that is not one entry's own (no space, no inodes, quota,
  /// read-only, I/O error: "failed to merge file %s: %w"). Any other entry
  /// whose rule fails is logged as the warning "Failed to merge file %s: %v",
  /// counted in Skipped() (FirstFailures() names the first) and passed over;
  /// B keeps its old entry then, so a merge with Skipped() > 0 did not leave
  /// the view and its C must be kept. B's root takes the owner, mode and
  /// attributes of C's, as any directory does. A metadata-only copy
  /// (trusted.overlay.metacopy) becomes a new file with the data of the lower
  /// file of its path (B's, else A's) and C's metadata. The link and move
  /// modes take the overlay's origin and impure records off the entries of C
  /// they hand to B as the same inode, once the check passed. Each entry of B
  /// is replaced in one rename, its replacement made under a name starting
  /// with ".orvane-merge-tmp." that a later run removes from each directory
  /// of B it walks. Entries on other mounts than B's root are never entered
  /// or removed. The working directory is B while the merge runs and is
  /// restored before it returns. In the copy mode the rules of single
  /// entries (files, symbolic links, device files, named pipes, whiteouts)
  /// can run on worker threads while the walk goes on: none by default
  /// (ORVANE_MERGE_WORKERS in the environment sets how many). In every mode
  /// a few threads read the layers ahead of the walk (readahead.h; four, or
  /// ORVANE_MERGE_READAHEAD; 0: none). Such an entry changes B only once every one
  /// before it in the walk's order has been copied:
  /// a failure that stops the merge while copying leaves every such entry
  /// after it as it was. All threads have ended when Merge returns.
  Status Merge();

  /// Makes the following Merge calls dry runs when `plan` is set: every check
  /// and the whole walk and decision run as in a merge, but nothing is
  /// written, renamed or removed in any layer (stale temporary names and
  /// the overlay's bookkeeping stay too); the changes the merge would make
  /// are appended to `*plan`, in the walk's order. The renames in B that
  /// fold C's redirected directories come first; the entries below them are
  /// decided against B as it is before those renames. A dry run fails with
  /// the error a merge would fail with before it changes anything. nullptr:
  /// merges again. The caller owns `plan`.
  void SetDryRun(std::vector<PlannedChange>* plan) { plan_ = plan; }

  /// Entries that failed and were skipped with a warning in the last Merge.
  uint64_t Skipped() const { return skipped_; }

  /// While Merge runs, adds one to `*done` for each entry of C it has dealt
  /// with (for a display of progress on another thread); nullptr: nothing.
  void SetProgress(std::atomic<uint64_t>* done) { progress_ = done; }

  /// The first failures of the last Merge that were skipped (at most
  /// kNamedFailures), each as "<path relative to the layers>: <error>".
  const std::vector<std::string>& FirstFailures() const { return failures_; }

  /// Entries the hard-link mode copied in the last Merge because a link
  /// failed (another file system, the limit of links to one file) or would
  /// pass the limit for the file's group; the copies of one group are linked
  /// to each other.
  uint64_t LinkFallbacks() const { return link_fallbacks_; }

  const std::string& LayerA() const { return layerA_; }
  const std::string& LayerB() const { return layerB_; }
  const std::string& LayerC() const { return layerC_; }
  MergeMode Mode() const { return options_.Mode; }

  /// Classifies `path` as an entry of layer `layer` (kLayerA, kLayerB,
  /// kLayerC) without following a symbolic link anywhere below the layer's
  /// root: a missing entry, or a symbolic link or other non-directory where a
  /// parent directory should be, is NotExist. Opaque directories are told
  /// apart in layer C, and in layer B of a three-layer merge. Errors:
  /// "failed to get file type for %s: %w",
  /// "failed to check if %s is opaque directory: %w".
  Result<SizeType> getFileSizeType(std::string_view path, int layer) const;

 private:
  friend Result<Merger> NewMerger(std::string_view, std::string_view, std::string_view, MergeMode);
  Merger() = default;

  std::string layerA_;
  std::string layerB_;
  std::string layerC_;
  MergeOptions options_;
  uint64_t skipped_ = 0;
  std::atomic<uint64_t>* progress_ = nullptr;
  std::vector<PlannedChange>* plan_ = nullptr;
  uint64_t link_fallbacks_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace orvane::overlay
