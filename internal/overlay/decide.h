// What a merge does at one path, and how, decided from what the walk found
// there and nothing else: no system calls. The walk gathers the facts, the
// apply step carries the plan out (a metadata-only copy of C, which the walk
// notes beside the facts, is folded whatever the plan's way).
#pragma once

#include "internal/overlay/types.h"

namespace orvane::overlay {

/// What the walk found at one path.
struct Facts {
  FileType a = FileType::NotExist;  // A's class; NotExist in a two-layer merge
  FileType b = FileType::NotExist;
  FileType c = FileType::NotExist;  // never NotExist: such a path has no plan
  MergeMode mode = MergeMode::Copy;
};

/// The one change a plan makes at B's name.
enum class Step {
  kKeep,      // B's entry stays as it is
  kRemove,    // B's entry goes
  kWhiteout,  // a whiteout takes the name
  kSyncDir,   // B's directory (made when missing) takes C's metadata
  kNewDir,    // a new directory with C's metadata takes the name
  kTree,      // C's whole tree takes the name (linked, copied or moved)
  kEntry,     // C's entry takes the name (linked, copied or moved)
};

/// How C's own entry reaches B (Step::kTree, Step::kEntry): by hard links,
/// a copy or a rename, as the merge's mode says. The other steps make their
/// entry anew, or none.
enum class How {
  kNone,
  kLink,
  kCopy,
  kMove,
};

/// How the new entry comes to hold B's name.
enum class Placement {
  kNone,    // nothing new takes the name
  kAtName,  // made straight at the name, which is free; or, moved, renamed
            // onto it in one step, over B's non-directory where one is there
  kStaged,  // made whole under a temporary name, then put in the place of
            // B's entry (or at the free name) in one step
  kAside,   // moved where one rename cannot replace B's entry: B's entry is
            // set aside first, C's renamed onto the name, the old one removed
            // (C's entry never waits under a temporary name in B)
};

/// The plan for one path.
struct Plan {
  Step step = Step::kKeep;
  How how = How::kNone;
  Placement placement = Placement::kNone;
  /// The overlay of A under B shows an entry at the name: only worked out
  /// (and logged) for C's whiteouts and directories.
  bool shows = false;
  /// B's entry gives way to the new one, which takes its place in one step.
  bool replaces = false;
  /// The new directory hides A's directory of the same name (opaque marker).
  bool opaque = false;
  /// C's whiteout goes too (move mode).
  bool remove_c = false;
  /// The walk goes on below the path in C.
  bool descend = true;

  bool operator==(const Plan&) const = default;
};

/// The plan for the path with facts `f`.
Plan Decide(const Facts& f);

/// Whether the plan where B's class is `b` and C's is `c` depends on A's
/// class: the walk looks at A only then.
bool NeedsA(FileType b, FileType c);

/// "Remove", "Whiteout", ...: a plan's step in words (tests, debugging).
const char* ToString(Step s);
/// "None", "Link", "Copy", "Move".
const char* ToString(How h);
/// "None", "AtName", "Staged", "Aside".
const char* ToString(Placement p);

}  // namespace orvane::overlay
