// One run of Merger::Merge: the walk over layer C with parallel directory
// descriptors in A and B. It reads the layers, gathers each entry's facts,
// decides its plan (decide.h) and hands it to the apply step (apply.h), on
// the walk thread or on a worker.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/overlay/apply.h"
#include "internal/overlay/decide.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/merger.h"
#include "internal/overlay/order.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/stage.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

class ReadAhead;
class WorkerPool;
struct RedirectMove;

/// Failures that are not properties of one entry: the file system is full or
/// read-only, the device fails, or the layers overlap. The merge stops at the
/// first of them.
bool IsLayerWide(const Error& err);

/// The copy mode's worker threads where ORVANE_MERGE_WORKERS does not say,
/// for `cpus` usable processors: none. With the layers read ahead of the walk
/// (readahead.h), workers measured no faster than none with a cold cache and
/// slower with a warm one, on two processors and on fifteen.
size_t DefaultWorkerCount(size_t cpus);

/// A directory of C as the check before the walk read it: the walk takes its
/// names and attribute names from here instead of reading them again.
struct ScannedDir {
  NameList names;
  AttrNames attrs;
};

class MergeRun {
 public:
  /// Counts the entries dealt with, when set (Merger::SetProgress).
  std::atomic<uint64_t>* progress = nullptr;
  /// A dry run's plan, when set (Merger::SetDryRun): nothing changes.
  std::vector<PlannedChange>* plan = nullptr;

  /// `b_root` is layer B opened as a directory (also the working directory).
  /// `workers` threads carry out the copy mode's single entries (0: all on
  /// the calling thread). The check before the walk keeps the listings of
  /// C's directories for it up to `keep_bytes`.
  MergeRun(const std::string& layerA, const std::string& layerB, const std::string& layerC,
           MergeMode mode, int b_root, size_t workers, size_t keep_bytes = kKeepListingBytes);

  /// What the listings kept for the walk may hold at most, by default: the
  /// names stored compactly, and the attribute names summed up. Beyond it,
  /// the walk reads the rest itself.
  static constexpr size_t kKeepListingBytes = size_t{8} << 20;
  ~MergeRun();

  /// Checks made before anything changes: B (and C in the move mode) must be
  /// writable, B and C must not hold one another, the move mode's C must lie
  /// on B's file system, and C must not use overlay features these rules
  /// cannot fold (see CheckUpperLayer). Sets up the guards of the walk, then
  /// takes the overlay's bookkeeping off what the link and move modes share.
  Status Prepare();

  /// Walks layer C and merges each entry. Returns only walk failures and
  /// failures that stop the merge.
  Status Run();

  uint64_t skipped() const { return skipped_.load(); }
  uint64_t link_fallbacks() const { return apply_.LinkFallbacks(); }
  /// The first failures that were skipped (at most kNamedFailures).
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(fail_mu_);
    return failures_;
  }

 private:
  // One directory of C being walked, with the same directory in B and A. The
  // descriptors are shared with the jobs of the directory's entries, which
  // may outlive the frame's hold on them.
  struct Frame {
    SharedFd c;
    SharedFd b;            // absent when B has no real directory here
    int b_errno = ENOENT;  // why b is absent
    // A's directory, opened the first time an entry needs it (a_pending
    // until then); absent when A has no real directory here.
    SharedFd a;
    bool a_pending = false;
    std::string name;  // the directory's name in its parent
    size_t depth = 0;  // its place in frames_
    BDirState b_dir;   // what is known of B's directory
    NameList names;
    // Every name B's directory holds, when known (read with the directory,
    // or none in a directory this run made): a name not there is missing
    // in B without a look of its own. The same for A.
    NameList b_names;
    bool b_listed = false;
    NameList a_names;
    bool a_listed = false;
    bool a_read = false;  // a_names was read, or tried
    size_t next = 0;
    size_t rel_len = 0;  // length of rel_ naming this directory
  };

  Frame& FrameAt(size_t depth);
  // A's directory of the frame at `depth`, opened (with those above it)
  // where still pending.
  const SharedFd& DirA(size_t depth);
  Status ProcessEntry(size_t depth);
  // Gives B's root the owner, mode and attributes of C's.
  Status SyncRoot(Frame& root);
  // dispatched: the entry went to a worker (and `e` with it).
  Status WalkEntry(size_t depth, Item& e, bool& dispatched);
  void EnterChild(size_t depth, Item& e);
  // Logs that the entry is skipped, and counts it.
  void Skip(const Item& e, const Error& err);
  void NoteFailure(std::string_view rel, const Error& err);
  void Dispatch(std::unique_ptr<Item> e);
  void Flush();
  // Jobs (jobs.cpp).
  void StartWorkers();
  void StopWorkers();
  void RunJob(Item& e);
  void Barrier();
  bool ForWorker(const Item& e) const;

  file::PathView PathA(const Item& e) const { return layers_.PathA(e); }
  file::PathView PathB(const Item& e) const { return layers_.PathB(e); }
  file::PathView PathC(const Item& e) const { return layers_.PathC(e); }

  // Classification of the entry in each layer (look.cpp), the listings
  // of `f` settling the names its directories lack.
  Status Classify(Item& e, Frame& f);
  // A's class of the entry, from the listing of A's directory (read the
  // first time an entry needs it).
  Status ClassifyA(Item& e, Frame& f);
  // Opens C's regular file for a job into e.seen.file_c, with its status.
  void OpenFileC(Item& e);

  // The walk's look at an entry (look.cpp): classifies it and checks
  // what its plan may touch (false: C has no such entry).
  Result<bool> Examine(Item& e, Frame& f);
  Status CheckB(Item& e);

  // Marks a metadata-only copy of C that the check found, with A's
  // directory opened for its data.
  void NoteMetacopy(size_t depth, Item& e);
  // Decides the entry's plan and has it carried out.
  Result<Descend> Merge(Item& e);

  // The dry run's stand-ins for the steps that change the layers
  // (dryrun.cpp): each notes in `plan` what the step would change.
  Result<Descend> PlanEntry(Item& e, const Plan& p);
  Status PlanRoot(Frame& root);
  void PlanStale(const Frame& f);
  void NoteRedirects();
  void Note(const char* action, FileType type, std::string path, uint64_t bytes = 0);

  // Reads the names of B's directory of `f` (into b_names) and removes the
  // temporary and set-aside names among them.
  void CleanStale(Frame& f);
  // Reads the names of A's directory of `f` (into a_names), once.
  void ListA(Frame& f);
  Status CheckUpperFeatures();
  // Takes the overlay's bookkeeping attributes off the entries of C that the
  // check noted (the link and move modes only, once the check passed).
  Status StripBookkeeping();
  // Reads the names of C's directory open at `fd` (the one at rel_) into
  // `names`, or takes them from the check's listing, with its attribute
  // names into `attrs` then.
  Status ReadC(int fd, NameList& names, std::optional<AttrNames>* attrs);

  const std::string& layerA_;
  const std::string& layerB_;
  const std::string& layerC_;
  const Layers layers_;
  // C's directories as the check read them, by path relative to C, up to a
  // bound on their memory; each is dropped once the walk took it.
  std::unordered_map<std::string, ScannedDir> scanned_;
  size_t keep_bytes_;
  std::vector<std::string> bookkeeping_;        // entries of C to strip, relative to C
  std::unordered_set<std::string> metacopies_;  // C's metadata-only copies, relative to C
  std::vector<RedirectMove> moves_;             // the renames in B that fold C's redirects
  MergeMode mode_;
  bool three_layers_;
  Tools walk_;  // the walk thread's
  std::vector<std::unique_ptr<Frame>> frames_;
  std::string rel_;  // the current entry's path relative to the layers
  std::atomic<uint64_t> skipped_{0};
  std::mutex fail_mu_;
  std::vector<std::string> failures_;  // the first ones (under fail_mu_)
  int b_root_;
  BGuard guard_;                  // what B's side never crosses
  std::vector<DirId> b_chain_;    // B's root and every directory above it
  file::Context::LinkMap links_;  // walk thread only

  // Copy-mode jobs.
  size_t worker_count_;
  std::vector<std::unique_ptr<Tools>> worker_tools_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<ReadAhead> read_ahead_;     // reads the layers ahead of the walk
  std::vector<std::unique_ptr<Item>> batch_;  // walk thread: jobs not yet queued
  Order order_;
  LaterRemovals removals_;            // the unlinks of replaced non-directories
  Applier apply_;                     // after everything it refers to
  std::atomic<bool> stopped_{false};  // the walk starts nothing more
  std::mutex stop_mu_;
  uint64_t stop_seq_ = UINT64_MAX;   // the entry of stop_error_ (under stop_mu_)
  std::optional<Error> stop_error_;  // the failure that stops the merge (under stop_mu_)
};

}  // namespace orvane::overlay
