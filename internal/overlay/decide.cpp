#include "internal/overlay/decide.h"

namespace orvane::overlay {
namespace {

bool IsDir(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

// Whether the overlay of A under B shows an entry at the path.
bool Shows(FileType a, FileType b) {
  return b != FileType::Whiteout && (b != FileType::NotExist || a != FileType::NotExist);
}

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
        }
      }
      p.remove_c = f.mode == MergeMode::Move;
      return p;
    case FileType::Dir:
      // A directory that shows takes C's metadata and keeps its content;
      // otherwise a new one takes the name, opaque where A's directory
      // would show through it.
      p.shows = Shows(f.a, f.b);
      if (p.shows && (IsDir(f.b) || (!b_there && IsDir(f.a)))) {
        p.step = Step::kSyncDir;
      } else {
        p.step = Step::kNewDir;
        p.replaces = b_there;
        p.opaque = IsDir(f.a);
      }
      return p;
    case FileType::OpaqueDir:
      p.step = Step::kTree;
      p.replaces = b_there;
      p.descend = false;
      return p;
    default:
      p.step = Step::kEntry;
      p.replaces = b_there;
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

}  // namespace orvane::overlay
