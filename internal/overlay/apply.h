// Carrying out an entry's plan (decide.h): the only code of a merge that
// changes layer B (and C, in the move mode). It makes the temporary names,
// calls the copy primitives, installs through the replace step and waits
// for the entry's turn (order.h) before B's name changes. The walk
// (merge_run.h) only reads the layers, gathers each entry's facts and
// schedules.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/classify.h"
#include "internal/overlay/decide.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/merger.h"
#include "internal/overlay/order.h"
#include "internal/overlay/primitives.h"
#include "internal/overlay/stage.h"
#include "internal/overlay/workers.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

/// Carried by an entry that a failure earlier in the walk's order stopped:
/// it leaves B as it is.
const Error& ErrStopped();

/// What a merge rule decides about a directory's content.
enum class Descend { kYes, kNo };

/// Whether the class is a directory, opaque or not.
inline bool IsDirType(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

using SharedFd = std::shared_ptr<const sys::UniqueFd>;

/// Per-thread scratch state of the primitives.
struct Tools {
  file::Context ctx;
  TempName temps;
};

/// What is known of one directory of B that the walk is in: shared by its
/// entries on the walk thread.
struct BDirState {
  DstState owner;  // owner and mode, when known
  // Whether it has a default ACL; looked up when first needed.
  std::optional<bool> default_acl;
};

/// One entry of the current directory of C on its way through the merge.
/// Several threads may see one. Its fields fall in four groups: where it is;
/// its classes, from which its plan is decided (facts()); what the walk and
/// the carrying out of its plan have seen of it (`seen`); and its turn in
/// the walk's order (`turn`).
struct Item {
  // Where it is, and who carries it.
  BDirState* b_dir = nullptr;  // its directory's: on the walk thread only, else null
  Tools* tools = nullptr;      // the running thread's
  SharedFd a, b, c;            // the parent directory in each layer
  int b_errno = ENOENT;        // why b is absent
  const char* name = nullptr;
  std::string_view rel;     // path relative to the layers
  unsigned char dtype = 0;  // C's type from its listing (resolved)

  // Its class in each layer: with the merge's mode, all its plan is decided
  // from.
  std::optional<FileType> typeA;  // set once A was looked at
  FileType typeB = FileType::NotExist;
  FileType typeC = FileType::NotExist;

  /// What the walk read of the entry, and what carrying its plan out made
  /// of it. Each record, descriptor and listing here spares a system call
  /// that a later step would otherwise make again (a good part of the
  /// merge's measured speed); the last two are findings the rules obey.
  struct Seen {
    // Descriptors. The walk enters C's directory through dir_c, and B's
    // through dir_b when open.
    sys::UniqueFd dir_c;   // C's entry opened, when a directory
    sys::UniqueFd dir_b;   // B's entry opened, when a directory
    sys::UniqueFd file_c;  // C's regular file, when the walk opened it for a job
    // Status records.
    std::optional<struct stat> st_c;
    std::optional<struct stat> st_b;       // when typeB is not NotExist
    std::optional<file::FsIdentity> fs_b;  // B's mount, when read with st_b
    // What a listing of the directory's attribute names said, where one was
    // read: C's (no metadata copy lists them again when there are none, and
    // without the marker the opaque check reads nothing), and B's in a
    // three-layer merge (the same for the removal of B's extra ones).
    std::optional<AttrNames> c_attrs;
    std::optional<AttrNames> b_attrs;
    // What a new entry starts as, when known (settled on the walk thread
    // before a job leaves it).
    std::optional<DstState> created;
    // Set once B's directory carries C's owner, mode and ACL attributes:
    // whether C's directory has a default ACL (the entries below need not
    // ask again).
    std::optional<bool> synced_default_acl;
    bool b_created = false;  // B's directory was made by this run: nothing to list in it
    // C's regular file is a metadata-only copy: its data is the lower
    // file's of the same path (B's, else A's, which `a` then holds the
    // directory of).
    bool metacopy = false;
    bool no_descend = false;  // the entry's B side must not be entered
  };
  Seen seen;

  /// Its turn among the entries (order.h), and what it carries with it once
  /// it leaves the walk thread for a job.
  struct Turn {
    uint64_t seq = 0;       // its place in the walk's order (0: no workers)
    bool has_turn = false;  // its changes to B may go ahead
    EntryLog log;           // its lines, held while workers run
    // Storage of name and rel once the entry leaves the walk for a job.
    std::string name;
    std::string rel;
  };
  Turn turn;

  FileType ClassA() const { return typeA.value_or(FileType::NotExist); }
  int DirA() const { return a ? a->get() : -1; }
  int DirB() const { return b ? b->get() : -1; }
  int DirC() const { return c->get(); }
  /// Facts of the entry's plan.
  Facts facts(MergeMode mode) const { return {ClassA(), typeB, typeC, mode}; }
  /// Copies name and rel into the entry itself.
  void Own();
};

/// The three layers' paths, and an entry's place in each.
struct Layers {
  const std::string& a;  // empty in a two-layer merge
  const std::string& b;
  const std::string& c;

  file::Entry LocA(const Item& e) const { return {e.DirA(), ENOENT, e.name, a, e.rel}; }
  file::Entry LocB(const Item& e) const { return {e.DirB(), e.b_errno, e.name, b, e.rel}; }
  file::Entry LocC(const Item& e) const { return {e.DirC(), ENOENT, e.name, c, e.rel}; }
  file::PathView PathA(const Item& e) const { return {a, e.rel}; }
  file::PathView PathB(const Item& e) const { return {b, e.rel}; }
  file::PathView PathC(const Item& e) const { return {c, e.rel}; }
};

/// Carries out plans. One per merge; its calls run on the walk thread and
/// the workers alike (the map of copied files with several links is used on
/// the walk thread only).
class Applier {
 public:
  /// `guard` and `b_chain` (B's root and every directory above it) bound
  /// what B's side crosses; `order` gives the entries their turns; `links`
  /// maps the files with several links to their first copies; `ctx` gives
  /// the process's ids.
  /// `removals` takes what replacements and removals set aside in B.
  Applier(const Layers& layers, MergeMode mode, const BGuard& guard,
          const std::vector<DirId>& b_chain, Order& order, file::Context::LinkMap& links,
          const file::Context& ctx, LaterRemovals& removals)
      : layers_(layers),
        mode_(mode),
        guard_(guard),
        b_chain_(b_chain),
        order_(order),
        links_(links),
        removals_(removals),
        euid_(ctx.euid),
        egid_(ctx.egid) {}

  /// Carries out `plan` for `e`: whether the walk goes on below it, or why
  /// the entry failed (ErrStopped() when an earlier entry stopped the merge).
  Result<Descend> Apply(Item& e, const Plan& plan);

  /// What an entry created in e's directory of B starts as (set-up before
  /// `e` leaves the walk thread).
  DstState CreatedIn(Item& e);

  /// Opens B's entry of `e` as a directory into e.seen.dir_b, unless open.
  Status OpenDirB(Item& e) const;

  /// Removes the temporary and set-aside names among `names`, the entries
  /// of B's directory open at `b_dir` (at `rel`): what a killed run left.
  void RemoveStale(int b_dir, const NameList& names, std::string_view rel) const;

  /// The hard-link mode's limit of links to one inode on B's file system,
  /// from which it decides to copy a file whose links could not all be made.
  void SetLinkMax(long link_max) { link_max_ = link_max; }

  /// Entries (files, or whole trees) the hard-link mode copied because a
  /// link failed or could not be made.
  uint64_t LinkFallbacks() const { return fallbacks_.load(); }

 private:
  bool InheritsAcls(Item& e) const;
  Status AwaitTurn(Item& e) const;

  Status PutWhiteout(Item& e, bool staged);
  Status RemoveC(Item& e);
  Status syncDirectoryAttributes(Item& e, const Plan& plan);
  Status recreateAsDirectory(Item& e, const Plan& plan);
  Status syncDirectoryMetadata(Item& e, bool remove_extra);
  Status mergeOpaqueDirectory(Item& e, const Plan& plan);
  // The rule for every class that is not directory-like, not only regular files.
  Status mergeRegularFile(Item& e, const Plan& plan);
  // Copies C's entry to B: made at its name, or, `staged`, under `tmp` and
  // then put in B's entry's place.
  Status CopyIntoB(Item& e, const char* tmp, bool staged);
  Status LinkIntoB(Item& e, bool staged);
  Status FoldMetacopy(Item& e);
  // Whether the hard-link mode copies the regular file of `e` instead of
  // linking it, as the other names of its group were or will be.
  bool CopiesGroup(Item& e);
  Status CheckMetacopy(Item& e);

  // Changing B's name of an entry, without a gap, once the entry's turn
  // comes (stage.cpp, and stage.h for the steps themselves).
  // Whether B's entry may go: no mount point lies at or below a directory.
  Status CheckBEntryRemovable(Item& e);
  Status RemoveB(Item& e);
  Status CreateWhiteout(Item& e);
  file::Entry TmpB(const Item& e, const char* tmp) const;
  // Puts the new entry `tmp` of B's directory (a directory when
  // `new_is_dir`) at e's name, in the place of B's entry there, whose class
  // is `old_type` (NotExist: none), once the entry's turn comes.
  Status Put(Item& e, const char* tmp, FileType old_type, bool new_is_dir);
  void DropTemp(Item& e, const char* tmp, bool is_dir);
  Status MoveOver(Item& e, bool is_dir);

  const Layers& layers_;
  MergeMode mode_;
  const BGuard& guard_;
  const std::vector<DirId>& b_chain_;
  Order& order_;
  file::Context::LinkMap& links_;
  LaterRemovals& removals_;
  uid_t euid_;
  gid_t egid_;
  // The hard-link mode's (walk thread only): the groups of C's files that
  // are linked into B, and whether links between the layers fail anyway.
  std::set<std::pair<dev_t, ino_t>> linked_groups_;
  bool links_fail_ = false;
  long link_max_ = 0;  // 0: unknown
  std::atomic<uint64_t> fallbacks_{0};
};

}  // namespace orvane::overlay
