#include "internal/overlay/decide.h"

namespace orvane::overlay {
namespace {

bool IsDir(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

// Whether the overlay of A under B shows an entry at the path.
bool Shows(FileType a, FileType b) {
  return b != FileType::Whiteout && (b != FileType::NotExist || a != FileType::NotExist);
}

// How the mode brings C's own entry to B.
How HowOf(MergeMode mode) {
  switch (mode) {
    case MergeMode::HardLink:
      return How::kLink;
    case MergeMode::Copy:
      return How::kCopy;
    case MergeMode::Move:
      return How::kMove;
    default:
      return How::kNone;
  }
}

// Where a new entry is made: under a temporary name when `staged`, else at
// its name.
Placement MadeAt(bool staged) { return staged ? Placement::kStaged : Placement::kAtName; }

}  // namespace

bool NeedsA(FileType b, FileType c) {
  switch (c) {
    case FileType::Whiteout:
      // Whether anything shows, and whether B's entry hides one of A.
      return b != FileType::Whiteout;
    case FileType::Dir:
      // B's directory shows whatever A holds.
      return !IsDir(b);
    default:
      return false;
  }
}

Plan Decide(const Facts& f) {
  Plan p;
  const bool b_there = f.b != FileType::NotExist;
  switch (f.c) {
    case FileType::Whiteout:
      p.shows = Shows(f.a, f.b);
      // What shows is hidden: B's own entry goes; A's needs a whiteout.
      if (p.shows) {
        if (f.a == FileType::NotExist) {
          p.step = Step::kRemove;
        } else {
          p.step = Step::kWhiteout;
          p.replaces = b_there;
          p.placement = MadeAt(p.replaces);
        }
      }
      p.remove_c = f.mode == MergeMode::Move;
      return p;
    case FileType::Dir:
      // A directory that shows takes C's metadata and keeps its content;
      // otherwise a new one takes the name, opaque where A's directory
      // would show through it, and made whole before it takes the name
      // unless the name is free and there is no marker to set. A missing
      // directory that shows is made at its name.
      p.shows = Shows(f.a, f.b);
      if (p.shows && (IsDir(f.b) || (!b_there && IsDir(f.a)))) {
        p.step = Step::kSyncDir;
        p.placement = b_there ? Placement::kNone : Placement::kAtName;
      } else {
        p.step = Step::kNewDir;
        p.replaces = b_there;
        p.opaque = IsDir(f.a);
        p.placement = MadeAt(p.replaces || p.opaque);
      }
      return p;
    case FileType::OpaqueDir:
      // A linked or copied tree is built under a temporary name; a moved
      // one is renamed straight onto the name.
      p.step = Step::kTree;
      p.replaces = b_there;
      p.descend = false;
      p.how = HowOf(f.mode);
      if (p.how == How::kMove) {
        p.placement = b_there ? Placement::kAside : Placement::kAtName;
      } else if (p.how != How::kNone) {
        p.placement = Placement::kStaged;
      }
      return p;
    default:
      // A moved entry is renamed over B's non-directory in one step.
      p.step = Step::kEntry;
      p.replaces = b_there;
      p.how = HowOf(f.mode);
      if (p.how == How::kMove) {
        p.placement = IsDir(f.b) ? Placement::kAside : Placement::kAtName;
      } else if (p.how != How::kNone) {
        p.placement = MadeAt(p.replaces);
      }
      return p;
  }
}

const char* ToString(Step s) {
  switch (s) {
    case Step::kKeep:
      return "Keep";
    case Step::kRemove:
      return "Remove";
    case Step::kWhiteout:
      return "Whiteout";
    case Step::kSyncDir:
      return "SyncDir";
    case Step::kNewDir:
      return "NewDir";
    case Step::kTree:
      return "Tree";
    case Step::kEntry:
      return "Entry";
  }
  return "?";
}

const char* ToString(How h) {
  switch (h) {
    case How::kNone:
      return "None";
    case How::kLink:
      return "Link";
    case How::kCopy:
      return "Copy";
    case How::kMove:
      return "Move";
  }
  return "?";
}

const char* ToString(Placement p) {
  switch (p) {
    case Placement::kNone:
      return "None";
    case Placement::kAtName:
      return "AtName";
    case Placement::kStaged:
      return "Staged";
    case Placement::kAside:
      return "Aside";
  }
  return "?";
}

}  // namespace orvane::overlay
