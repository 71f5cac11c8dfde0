// A compact fixture for layer trees: build a directory tree from a short text
// (or a list of entries) and dump a tree back in the same text, so a test can
// compare what a tree holds with what it expects, line by line.
//
// One entry per line, blank lines and lines starting with '#' ignored:
//
//   <kind> <path> [<argument>] [mode=0755] [owner=UID:GID] [NAME=VALUE ...]
//
//   f  etc/passwd "root:x:0:0\n"      regular file with its content
//   d  etc                            directory
//   o  etc/conf.d                     opaque directory (trusted.overlay.opaque=y)
//   l  lib -> usr/lib                 symbolic link ("->" optional)
//   p  run/fifo                       named pipe
//   c  dev/null 1:3                   character device MAJOR:MINOR
//   b  dev/sda 8:0                    block device
//   s  run/sock                       socket
//   w  etc/gone                       whiteout (character device 0:0)
//
// Attributes are NAME=VALUE pairs whose name holds a dot (user.x="v",
// trusted.t=1); values are bare words or double-quoted strings with C escapes
// (\n \t \\ \" \xHH). Parent directories that are not listed are created
// 0755 0:0. Defaults: directories 0755, everything else 0644, owner 0:0 (the
// user who builds the tree, when that is not root).
// Symbolic links have no mode. Whiteouts carry neither mode nor owner (the
// kernel makes its own with a mode of its choice), except in the brief form.
//
// Dumps print every field, in the byte order of paths, with file contents
// longer than kInlineContent shown as size and hash. Brief dumps (BriefDump,
// BriefTree) leave out what a description may leave out: a test writes what
// it expects as a description and compares the two brief forms. They show the
// mode and owner of whiteouts too (when not 0644 and 0:0).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testutil {

enum class EntryKind : char {
  kFile = 'f',
  kDir = 'd',
  kOpaqueDir = 'o',
  kSymlink = 'l',
  kFifo = 'p',
  kCharDev = 'c',
  kBlockDev = 'b',
  kSocket = 's',
  kWhiteout = 'w',
};

/// Contents up to this many bytes are held (and printed) whole.
inline constexpr size_t kInlineContent = 64;

/// One entry of a tree, as described or as found on disk.
struct TreeEntry {
  EntryKind kind = EntryKind::kFile;
  std::string path;  // relative to the tree's root, no leading or trailing '/'
  // File content (whole when described, or when read and at most
  // kInlineContent bytes) or symbolic-link target.
  std::string data;
  uint64_t size = 0;  // file size
  uint64_t hash = 0;  // ContentHash of the file's content
  unsigned mode = 0;  // permission, set-user-ID, set-group-ID and sticky bits
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::map<std::string, std::string> xattrs;  // without the opaque marker of kOpaqueDir

  bool IsDir() const { return kind == EntryKind::kDir || kind == EntryKind::kOpaqueDir; }
  /// Makes a file entry from its content (sets data, size and hash).
  static TreeEntry File(std::string path, std::string content, unsigned mode = 0644);
};

bool operator==(const TreeEntry& a, const TreeEntry& b);

/// 64-bit FNV-1a of `bytes`.
uint64_t ContentHash(std::string_view bytes);

struct FormatOptions {
  // Leave out the fields that hold their defaults: the mode of the kind
  // (0755 for directories, 0644 otherwise), owner 0:0, and the content of an
  // empty file.
  bool brief = false;
};

/// The entry as one line of the description language (no newline).
std::string FormatEntry(const TreeEntry& e, const FormatOptions& format = {});
/// All entries, one line each, in the order given.
std::string FormatTree(const std::vector<TreeEntry>& entries, const FormatOptions& format = {});

/// Parses a description; adds the parent directories it leaves out and sorts
/// by path. A malformed line fails the current test and is skipped.
std::vector<TreeEntry> ParseTree(std::string_view text);

/// ParseTree followed by FormatTree: the dump that a tree built from `text`
/// gives back.
std::string CanonicalTree(std::string_view text);
/// CanonicalTree in the brief form: what BriefDump gives for a tree built
/// from `text`.
std::string BriefTree(std::string_view text);

/// Creates the entries below `root` (made 0755 when missing, its parent must
/// exist; the listed entries must not; parents not listed are made 0755 0:0
/// unless they exist), parents before children, each with
/// its owner, then its mode, then its attributes; default ACLs
/// ("system.posix_acl_default") last of all, so that no entry inherits from
/// them. Failures fail the current test.
void BuildTree(const std::string& root, const std::vector<TreeEntry>& entries);
void BuildTree(const std::string& root, std::string_view text);

struct ReadOptions {
  // Report a directory with the opaque marker "y" as kOpaqueDir (otherwise
  // as kDir with the attribute).
  bool opaque_as_kind = true;
  // Leave out every "trusted.overlay." attribute (what an overlay mount hides).
  bool drop_overlay_xattrs = false;
  // Leave out character devices 0:0 (whiteouts).
  bool drop_whiteouts = false;
  // Keep the mode and owner of whiteouts (otherwise both read as 0).
  bool whiteout_metadata = false;
};

/// Reads the tree below `root` without following symbolic links: every entry
/// except the root, in byte order of paths. Entries that vanish between
/// listing and lstat are left out (an overlay lists whiteouts of lower-only
/// directories that it then reports as missing). Failures fail the test.
std::vector<TreeEntry> ReadTree(const std::string& root, const ReadOptions& options = {});

/// FormatTree(ReadTree(root, options)).
std::string DumpTree(const std::string& root, const ReadOptions& options = {});
/// DumpTree in the brief form ("" for an empty tree).
std::string BriefDump(const std::string& root, const ReadOptions& options = {});

/// Removes everything below `root`, keeping `root` itself.
void ClearTree(const std::string& root);

}  // namespace orvane::testutil
