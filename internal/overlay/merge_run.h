// One run of Merger::Merge: the walk over layer C with parallel directory
// descriptors in A and B, and the per-entry rules.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/overlay/decide.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/merger.h"
#include "internal/overlay/order.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/replace.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

class WorkerPool;

/// Failures that are not properties of one entry: the file system is full or
/// read-only, the device fails, or the layers overlap. The merge stops at the
/// first of them.
bool IsLayerWide(const Error& err);

/// Carried by an entry that a failure earlier in the walk's order stopped:
/// it leaves B as it is.
const Error& ErrStopped();

/// What a merge rule decides about a directory's content.
enum class Descend { kYes, kNo };

/// Whether the class is a directory, opaque or not.
inline bool IsDirType(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

class MergeRun {
 public:
  /// `b_root` is layer B opened as a directory (also the working directory).
  /// `workers` threads carry out the copy mode's single entries (0: all on
  /// the calling thread).
  MergeRun(const std::string& layerA, const std::string& layerB, const std::string& layerC,
           MergeMode mode, int b_root, size_t workers);
  ~MergeRun();

  /// Checks made before anything changes: B (and C in the move mode) must be
  /// writable, B and C must not hold one another, and C must not use overlay
  /// features these rules cannot fold (redirected directories, "user."
  /// markers). Sets up the guards of the walk.
  Status Prepare();

  /// Walks layer C and merges each entry. Returns only walk failures and
  /// failures that stop the merge.
  Status Run();

  uint64_t skipped() const { return skipped_.load(); }

 private:
  using SharedFd = std::shared_ptr<const sys::UniqueFd>;

  // Per-thread scratch state of the primitives.
  struct Tools {
    file::Context ctx;
    TempName temps;
  };

  // One directory of C being walked, with the same directory in B and A. The
  // descriptors are shared with the jobs of the directory's entries, which
  // may outlive the frame's hold on them.
  struct Frame {
    SharedFd c;
    SharedFd b;            // absent when B has no real directory here
    int b_errno = ENOENT;  // why b is absent
    SharedFd a;            // absent when A has no real directory here
    DstState b_state;      // owner and mode of B's directory, when known
    // Whether B's directory has a default ACL; looked up when first needed.
    std::optional<bool> b_default_acl;
    NameList names;
    // Every name B's directory holds, when known (read with the directory,
    // or none in a directory this run made): a name not there is missing
    // in B without a look of its own. The same for A.
    NameList b_names;
    bool b_listed = false;
    NameList a_names;
    bool a_listed = false;
    size_t next = 0;
    size_t rel_len = 0;  // length of rel_ naming this directory
  };

  // One entry of the current directory of C on its way through the merge:
  // where it is, what the walk found (the facts of its plan) and what
  // carrying the plan out has learnt. Several threads may see one.
  struct Item {
    Frame* frame = nullptr;  // its directory: on the walk thread only, else null
    Tools* tools = nullptr;  // the running thread's
    SharedFd a, b, c;        // the parent directory in each layer
    int b_errno = ENOENT;    // why b is absent
    const char* name = nullptr;
    std::string_view rel;     // path relative to the layers
    unsigned char dtype = 0;  // C's type from its listing (resolved)
    sys::UniqueFd dir_c;      // C's entry opened, when a directory
    sys::UniqueFd dir_b;      // B's entry opened, when a directory
    std::optional<struct stat> st_c;
    std::optional<struct stat> st_b;  // when typeB is not NotExist
    std::optional<FileType> typeA;    // set once A was looked at
    FileType typeB = FileType::NotExist;
    FileType typeC = FileType::NotExist;
    std::optional<DstState> created;  // what a new entry starts as, when known
    // Set once B's directory carries C's owner, mode and ACL attributes:
    // whether C's directory has a default ACL.
    std::optional<bool> synced_default_acl;
    bool b_created = false;   // B's directory was made by this run
    bool no_descend = false;  // the entry's B side must not be entered
    uint64_t seq = 0;         // its place in the walk's order (0: no workers)
    bool has_turn = false;    // its changes to B may go ahead
    EntryLog log;             // its lines, held while workers run
    // Storage of name and rel once the entry leaves the walk for a job.
    std::string name_store;
    std::string rel_store;

    FileType classA() const { return typeA.value_or(FileType::NotExist); }
    int dirA() const { return a ? a->get() : -1; }
    int dirB() const { return b ? b->get() : -1; }
    int dirC() const { return c->get(); }
    /// Copies name and rel into the entry itself.
    void Own();
  };

  Frame& FrameAt(size_t depth);
  Status ProcessEntry(size_t depth);
  // dispatched: the entry went to a worker (and `e` with it).
  Status walkEntry(size_t depth, Item& e, bool& dispatched);
  void EnterChild(size_t depth, Item& e);
  // Logs that the entry is skipped, and counts it.
  void skip(const Item& e, const Error& err);
  void Dispatch(std::unique_ptr<Item> e);
  void Flush();
  // Jobs (jobs.cpp).
  void StartWorkers();
  void StopWorkers();
  void RunJob(Item& e);
  Status awaitTurn(Item& e);
  void Barrier();
  bool ForWorker(const Item& e) const;

  file::Entry LocA(const Item& e) const;
  file::Entry LocB(const Item& e) const;
  file::Entry LocC(const Item& e) const;
  file::PathView PathA(const Item& e) const { return {layerA_, e.rel}; }
  file::PathView PathB(const Item& e) const { return {layerB_, e.rel}; }
  file::PathView PathC(const Item& e) const { return {layerC_, e.rel}; }
  DstState CreatedIn(Frame& f);
  bool InheritsAcls(Frame& f);

  // Classification of the entry in each layer (classify.cpp).
  Status classify(Item& e);

  // The walk's look at an entry (classify.cpp): classifies it and checks
  // what its plan may touch (false: C has no such entry).
  Result<bool> examine(Item& e);
  Status checkB(Item& e);

  // Carrying out the entry's plan (apply.cpp), on a worker for the single
  // entries of the copy mode.
  Result<Descend> mergeFile(Item& e);
  Status putWhiteout(Item& e, bool replaces);
  Status removeC(Item& e);
  Status syncDirectoryAttributes(Item& e);
  Status recreateAsDirectory(Item& e, const Plan& plan);
  Status syncDirectoryMetadata(Item& e, bool remove_extra);
  Status mergeOpaqueDirectory(Item& e);
  Status mergeRegularFile(Item& e);
  Status openDirB(Item& e);
  Status copyEntry(Item& e, const char* tmp);
  Status checkMetacopy(Item& e);

  // Changing B's name of an entry, without a gap, once the entry's turn
  // comes (replace.cpp, and replace.h for the steps themselves).
  Status prepareReplace(Item& e);
  Status removeB(Item& e);
  Status createWhiteout(Item& e);
  file::Entry TmpB(const Item& e, const char* tmp) const;
  Status put(Item& e, const char* tmp, bool new_is_dir);
  void dropTemp(Item& e, const char* tmp, bool is_dir);
  Status moveOver(Item& e, bool is_dir);

  // Reads the names of B's directory of `f` (into b_names) and removes the
  // temporary and set-aside names among them.
  void cleanStale(Frame& f);
  // Reads the names of A's directory of `f` (into a_names).
  void listA(Frame& f);
  Status checkUpperFeatures();

  const std::string& layerA_;
  const std::string& layerB_;
  const std::string& layerC_;
  MergeMode mode_;
  bool three_layers_;
  Tools walk_;  // the walk thread's
  std::vector<std::unique_ptr<Frame>> frames_;
  std::string rel_;  // the current entry's path relative to the layers
  std::atomic<uint64_t> skipped_{0};
  int b_root_;
  BGuard guard_;                  // what B's side never crosses
  std::vector<DirId> b_chain_;    // B's root and every directory above it
  file::Context::LinkMap links_;  // walk thread only

  // Copy-mode jobs.
  size_t worker_count_;
  std::vector<std::unique_ptr<Tools>> worker_tools_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::unique_ptr<Item>> batch_;  // walk thread: jobs not yet queued
  Order order_;
  std::atomic<bool> stopped_{false};  // the walk starts nothing more
  std::mutex stop_mu_;
  uint64_t stop_seq_ = UINT64_MAX;   // the entry of stop_error_ (under stop_mu_)
  std::optional<Error> stop_error_;  // the failure that stops the merge (under stop_mu_)
};

}  // namespace orvane::overlay
