// What an overlay upper layer changes in the view of the layers below it, as
// the kernel's overlay file system shows the stack; and the removal of the
// upper's entries that change nothing.
//
// Nothing here mounts anything: the layers are read through descriptors,
// never following a symbolic link, and the view is worked out by the
// overlay's own rules (whiteouts, opaque directories, a directory merged
// with the directories of the same name below it until an opaque one or a
// non-directory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::layerdiff {

/// How a path of the view differs from the same path below the upper.
enum class Kind {
  kAdded,        // nothing below; the upper's entry is new
  kModified,     // same type, other content (file data, link target, device number)
  kMetadata,     // same type and content; mode, owner, attributes or (not for
                 // directories) the modification time differ
  kType,         // another type (file -> directory, directory -> link, ...)
  kDeleted,      // below there is an entry, the view has none (a whiteout, or an
                 // opaque directory above that hides it)
  kReplaced,     // an opaque directory of the upper over a directory below
  kUnchanged,    // the upper's entry equals what it shadows (sameAsBelow), or is a
                 // whiteout that hides nothing
  kUnsupported,  // the upper's entry uses an overlay feature whose effect is not
                 // worked out here (redirect_dir, metacopy, userxattr), or is a
                 // directory with a mount on it (its layer content is hidden)
};

/// The type of one entry.
enum class EntryType {
  kNone,
  kFile,
  kDir,
  kSymlink,
  kFifo,
  kSocket,
  kCharDev,
  kBlockDev,
  kWhiteout,
  kOther
};

/// The word of a kind ("added", ...) and of a type ("file", "dir", ...,
/// "none").
std::string_view KindName(Kind kind);
std::string_view TypeName(EntryType type);

/// One layer below the upper, and the word that names it in "shadows".
struct Layer {
  std::string path;
  std::string role;  // "lower" (the lower tree) or "base" (the base layers below it)
};

/// An upper layer and the layers it lies on (topmost first).
struct Stack {
  /// Put in front of every path of the stack's changes ("usr"), or empty.
  std::string name;
  std::string upper;
  std::vector<Layer> lowers;
};

/// One changed path.
struct Change {
  std::string path;  // relative to the upper's root, after the stack's name
  Kind kind = Kind::kAdded;
  EntryType type = EntryType::kNone;        // the view's entry; for kDeleted the hidden one
  EntryType lower_type = EntryType::kNone;  // the entry below, kNone when there is none
  std::string shadows;                      // role of the layer holding the entry below
  bool same_as_below = false;
  uint64_t bytes = 0;   // size of the view's regular file (0 for everything else)
  std::string feature;  // kUnsupported: "redirect_dir", "metacopy", "userxattr",
                        // "xattr whiteouts" or "mount point"
  std::string attr;     // kUnsupported: the attribute that carries it (none for a mount)
  // The upper's entry as it was read (for vacuum to see that it is unchanged).
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
};

/// The changes of one or more stacks, in walk order: a directory before its
/// content, names in byte order.
struct Report {
  std::vector<Change> changes;
  /// The stacks had base layers below the lower tree: "shadows" says which.
  bool three = false;
};

/// Appends the changes of `stack` to `report`. Only upper entries are
/// looked at, with the entries below them; the content of a directory below
/// that the view no longer shows is reported by its top entry alone. An
/// entry whose upper copy equals what it shadows is listed as kUnchanged
/// with same_as_below; so is a directory of the upper that equals the one
/// below and holds only such entries. A whiteout that hides nothing is
/// kUnchanged without same_as_below. The layer roots are not compared. Errors: "failed to read %s:
/// %w" with the failed call (a missing upper or lower root included).
Status Diff(const Stack& stack, Report& report);

/// Totals of a report.
struct Summary {
  uint64_t entries = 0;
  uint64_t by_kind[8] = {};
  uint64_t same_as_below = 0;
  uint64_t same_as_below_bytes = 0;
  uint64_t bytes = 0;  // of the view's files in the listed entries
};
Summary Summarize(const Report& report);

/// `path` as it is when it holds no blank, quote, backslash, control or
/// invalid byte; otherwise quoted (%q), so that a line always reads back.
std::string PathText(const std::string& path);

/// The report as text: one line per change, "KIND TYPE PATH" with notes in
/// parentheses, then one summary line.
std::string FormatText(const Report& report);

/// The report as one JSON document (compact, one line):
/// {"entries":[{"path","kind","type","lowerType","shadows","sameAsBelow",
/// "bytes","feature"}...],"summary":{"entries","added","modified",
/// "metadata","type","deleted","replaced","unchanged","unsupported",
/// "sameAsBelow","sameAsBelowBytes","bytes"},"layers":N} with N 2 or 3.
Result<std::string> FormatJson(const Report& report);

/// What a vacuum did (or, dry, would do).
struct VacuumResult {
  std::vector<Change> removed;    // in the order of removal: content before its directory
  std::vector<std::string> kept;  // entries that changed since they were read, left alone
  uint64_t bytes = 0;
};

/// Removes from the upper of `stack` every entry that Diff lists with
/// same_as_below, content before its directory, unless `dry`. Refuses,
/// before removing anything, an upper that is a layer below it or holds one
/// or lies in one, an upper in use by a mounted overlay (as its upper or one
/// of its lower layers) and an upper with entries that use
/// overlay features not worked out here. An entry changed since it was read
/// (another inode, another change time) is kept, as is a directory that is
/// no longer empty. Errors: "refusing to vacuum %s: it is the layer %s below
/// it", "refusing to vacuum %s: it and the layer %s below it hold one
/// another", "refusing to vacuum %s: it is in use by the
/// overlay mounted on %s", "refusing to vacuum %s: %s carries %s, written by
/// an overlay with %s", those of mount::MountedOverlayUsing and Diff, and
/// "failed to remove %s: %w".
Result<VacuumResult> Vacuum(const Stack& stack, bool dry);

}  // namespace orvane::layerdiff
