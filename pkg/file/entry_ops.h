// Single-entry operations relative to directory descriptors: metadata and
// attribute synchronisation, creation of regular files, symbolic links,
// device files, named pipes and sockets, links, renames, tree removal and
// the hard-link-or-copy of a tree. An entry is a sys::Entry (a name in an
// open directory, optionally open itself, with its path for messages).
//
// New entries are created private (mode 0600; an unnamed regular file,
// which nobody can open before it gets its name, with its final permission
// bits) and get their owner, then their mode, then their attributes; a
// creation that fails half-way removes what it made. No call follows a
// symbolic link at the entry, none changes the working directory or any
// other process-wide state, and the scratch buffers come from a Context the
// caller owns (one per thread). Nothing here logs; errors carry the paths
// the caller gave.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/sys/entry.h"
#include "pkg/sys/fd.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::file {

using sys::Entry;
using sys::kDirOpenFlags;
using sys::PathView;

/// Reusable buffers and process facts of the entry operations. One per
/// thread.
struct Context : xattrutil::Scratch {
  uid_t euid = 0;
  gid_t egid = 0;
  /// The file mode creation mask, when known: an unnamed copy is then made
  /// with its final permission bits and needs no mode change after.
  std::optional<mode_t> umask;
  std::string link_target;  // symbolic link targets

  /// A regular file with several links that was copied: where the copy lies
  /// (relative to the directory open at `links_root`) and its inode, so that
  /// further names of the file become links to it.
  struct LinkedCopy {
    std::string rel;
    ino_t ino = 0;
  };
  using LinkMap = std::map<std::pair<dev_t, ino_t>, LinkedCopy>;
  /// Copies of files with several links, keyed by the source file's
  /// identity; null when links are not kept.
  const LinkMap* links = nullptr;
  /// The directory against which `links` paths resolve.
  int links_root = -1;

  /// A context for the calling process (its ids, whether /proc is there).
  static Context ForProcess();
};

/// What is known of a destination's owner and mode before a metadata copy;
/// an owner or mode it already has is not set again.
struct DstState {
  bool owner_known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool mode_known = false;
  mode_t mode = 0;  // type and permission bits
  bool is_dir = false;
  /// Just created in a directory that has a default ACL: the ACL attributes
  /// it inherited are removed unless the source has them.
  bool inherits_acls = false;

  static DstState FromStat(const struct stat& st) {
    return {true, st.st_uid, st.st_gid, true, st.st_mode, S_ISDIR(st.st_mode)};
  }
};

/// The options of SyncMetadata.
struct MetadataOptions {
  /// What is known of the destination (see DstState).
  DstState current;
  /// A source that vanished meanwhile is success for its attributes.
  bool ignore_not_exist = false;
  /// Destination attributes the source lacks are removed.
  bool remove_extra = false;
  xattrutil::Filter filter = xattrutil::Filter::kOverlay;
  /// How attribute failures are treated.
  xattrutil::AttrPolicy policy = xattrutil::AttrPolicy::kStrict;
  /// The caller has just found the source without extended attributes
  /// (xattrutil::SyncOptions::source_has_none).
  bool source_has_no_xattrs = false;
  /// The same for the destination (xattrutil::SyncOptions::dest_has_none).
  bool dest_has_no_xattrs = false;
};

/// Owner and group, then mode (not for a symbolic link's status), then the
/// extended attributes, from the source whose status is `st` onto `dst`.
/// The rule for inherited ACLs: an entry created in a directory with a
/// default ACL (`opts.current.inherits_acls`) ends with exactly the source's
/// ACL attributes. Returns what the attribute copy learnt of the source.
/// Errors: "failed to sync owner for %s: %w",
/// "failed to sync mode for %s: %w", "failed to sync xattrs for %s: %w".
Result<xattrutil::SourceXattrs> SyncMetadata(Context& ctx, const struct stat& st, const Entry& src,
                                             std::string_view src_path, const Entry& dst,
                                             std::string_view dst_path,
                                             const MetadataOptions& opts);

/// chmod of the entry itself, never its link target: a symbolic link there
/// fails (EOPNOTSUPP) instead of changing the target. -1 with errno.
int ChmodNoFollowAt(int dir, const char* name, mode_t mode);

/// How a copy of one entry ended when it did not fail.
enum class CopyOutcome {
  kCopied,
  kSourceMissing,    // the source vanished (LeafOptions::source_may_vanish): nothing made
  kSourceOtherType,  // the source is not (or no longer) of the type asked for: nothing made
};

/// What CopyLeafAt made.
struct CopiedFile {
  CopyOutcome outcome = CopyOutcome::kCopied;
  /// A new copy of a file with several links was made (with
  /// LeafOptions::links): the source's identity and the copy's inode, for
  /// further names to link to.
  bool multi = false;
  std::pair<dev_t, ino_t> key{};
  ino_t ino = 0;
};

/// The step of a copy that failed, for callers that word each step.
enum class CopyStep {
  kStatSource,  // "lstat <src>: ..."
  kOpenSource,  // "open <src>: ..."
  kReadLink,    // "readlink <src>: ..."
  kCreate,      // "open <dst>: ...", "symlink <target> <dst>: ...", "mknod <dst>: ..."
  kContent,     // the content copy's error (see CopyFileContent)
  kOwner,       // "lchown <dst>: ..."
  kMode,        // "chmod <dst>: ..."
  kAttrs,       // the attribute copy's error (see xattrutil::AttrPolicy)
};

/// A failed copy: the step, and the failing call's own error.
struct CopyError {
  CopyStep step;
  Error cause;
};

/// The error of SyncMetadata for a failed metadata step: "failed to sync
/// owner for %s: %w", "failed to sync mode for %s: %w" or "failed to sync
/// xattrs for %s: %w" (`dst_path`, cause); any other step: the cause alone.
Error MetadataError(const CopyError& e, std::string_view dst_path);

/// Copies made earlier that further names of a file with several links
/// become links to: the copies, their paths relative to the directory open
/// at `root`.
struct LinkedCopies {
  const Context::LinkMap* copies = nullptr;
  int root = -1;
};

/// The options of CopyLeafAt: what differs between its callers.
struct LeafOptions {
  /// What the source is taken to be: S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK or
  /// S_IFIFO; 0 for a regular file or a symbolic link, whichever it is.
  mode_t type = 0;
  /// The source's status where the caller has read it (a device file or a
  /// named pipe, made as `type` from it; a regular file the caller opened,
  /// see CopyLeafAt); otherwise the source is lstat'ed (a regular file: its
  /// open descriptor is), and one of another type is the outcome
  /// kSourceOtherType.
  const struct stat* st = nullptr;
  /// How attribute failures are treated.
  xattrutil::AttrPolicy policy = xattrutil::AttrPolicy::kStrict;
  /// What the destination starts as (an owner known to be the source's is
  /// not set again; an inherited ACL the source lacks is removed).
  DstState created{};
  /// A regular file is made unnamed (O_TMPFILE) where the file system can,
  /// and gets its name only once whole: a kill before that leaves nothing.
  /// Where the creation mask is known (Context::umask) and `created` says
  /// no default ACL is inherited (the caller must know), it is made with
  /// its final permission bits, so its mode needs no change after.
  bool unnamed = false;
  /// The source may vanish or be replaced meanwhile: a source gone is the
  /// outcome kSourceMissing, a symbolic link replaced kSourceOtherType, and
  /// attributes gone with their file are none; otherwise these are errors.
  bool source_may_vanish = false;
  /// Where further names of a regular file with several links find its
  /// first copy, looked at in order (a copy gone or changed is passed over).
  /// No map given: every name is copied, and no copy is reported as `multi`.
  std::span<const LinkedCopies> links{};
  /// Asked just before a regular file's copy takes the destination's name
  /// (before the copy is created there, where it is not made unnamed): an
  /// error leaves the name as it was and is returned unchanged. Null:
  /// nothing is asked.
  const std::function<Status()>* before_naming = nullptr;
};

/// Copies one non-directory: a regular file, a symbolic link, a device file
/// or a named pipe (see LeafOptions::type). The source is never followed; a
/// regular file is opened without blocking (a named pipe put in its place
/// is not waited for) and its status taken from the open file. A regular
/// file the caller already opened so (src.fd, read-only) is read from that
/// descriptor instead, and `opts.st`, when given, is its status. The
/// destination must not exist: it is created exclusively, private (mode
/// 0600), then filled, given the source's owner, then its mode (not a
/// link's), then its attributes but the overlay's own (`opts.policy`); a
/// failure after it was created removes it. Times are not copied. With
/// ctx.refuse_metacopy a metadata-only copy fails at the attribute step.
/// Errors: the failing step and the call's own error; the caller words it.
std::expected<CopiedFile, CopyError> CopyLeafAt(Context& ctx, const Entry& src,
                                                std::string_view src_path, const Entry& dst,
                                                std::string_view dst_path, const LeafOptions& opts);

/// Binds a socket at `dst` without changing the working directory, then
/// applies the source's mode, owner, times and attributes (the strict
/// attribute copy, without the metadata-only refusal; an inherited access
/// ACL the source lacks is removed when `created.inherits_acls`).
/// `dst_name` is the name printed in messages. Errors:
/// "failed to get attributes for %s: %w", "failed to bind socket: %w",
/// "failed to create socket: %w", "failed to apply attributes for %s: %w".
Status CopySocketAt(Context& ctx, const Entry& src, const Entry& dst, std::string_view dst_name,
                    const DstState& created);

/// Binds a fresh datagram socket to entry `name` of directory `dir`, through
/// "/proc/self/fd/<dir>/<name>" when /proc is usable (`proc_fd`) and that
/// fits a socket address, else from a child process that enters `dir`; the
/// working directory of this process never changes, and sun_path never holds
/// an abstract address. `shown` names the entry in the size error and
/// `dir_path` the directory in messages. Errors: "failed to create socket: %w",
/// "failed to bind socket: %w" (the sentinel ErrSocketPathTooLong() for names
/// over kMaxSocketNameLen, or "failed to change directory to socket parent
/// %s: %w" when the child cannot enter the directory).
Status BindSocketAt(int dir, const char* name, std::string_view shown, bool proc_fd,
                    const std::string& dir_path);

/// A whiteout (character device 0/0, mode 0644) at `at`:
/// "failed to create char device file %s: %w".
Status CreateWhiteoutAt(const Entry& at);
/// A directory with mode 0755 at `at`; an existing entry there is accepted:
/// "failed to create directory %s: %w".
Status CreateDirectoryAt(const Entry& at);
/// Hard link at `dst` to `src` (a symbolic link itself):
/// "failed to link file from %s to %s: %w".
Status LinkAt(const Entry& src, const Entry& dst);
/// rename that never replaces anything: an existing `to` fails with EEXIST.
/// On a file system without the exclusive rename (EINVAL) the name is looked
/// at first and a plain rename made when it is free. -1 with errno.
int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to);
/// rename that never replaces a directory, not even an empty one (EEXIST);
/// a non-directory is replaced as rename does. -1 with errno.
int RenameNoDirReplace(const Entry& src, const Entry& dst);
/// Asked by the tree operations before they touch or enter an entry.
class TreeGuard {
 public:
  virtual ~TreeGuard() = default;
  /// Before entry `name` of `dir` (at `path`) is removed: true to go on,
  /// false to leave it in place together with the directories above it, or
  /// an error that stops the removal. Default: true, nothing asked.
  virtual Result<bool> MayRemove(int dir, const char* name, std::string_view path) const;
  /// A directory opened at `fd`, with status `st`, at `path`, before its
  /// names are read: an error stops the operation. Default: success.
  virtual Status CheckDir(int fd, const struct stat& st, std::string_view path) const;
  /// Whether CheckDir needs the directory's status.
  virtual bool checks_dirs() const { return false; }
};

/// Removes entry `name` of `dir` with everything below it, never following
/// a symbolic link and, with a guard, never touching what the guard refuses.
/// `dtype` is the entry's DT_* type when known (DT_UNKNOWN otherwise). A
/// missing entry is success. `path` is the entry's path for messages; it is
/// extended and restored while the removal descends. True when everything
/// went, false when the guard kept something. The first error, a system
/// error unchanged.
Result<bool> RemoveTreeAt(int dir, const char* name, unsigned char dtype, std::string& path,
                          const TreeGuard* guard = nullptr);

/// The options of LinkOrCopyDirAt.
struct TreeCopyOptions {
  /// Every non-directory is hard-linked instead of copied.
  bool hard_link = false;
  /// The destination's directory has a default ACL: every new entry then
  /// ends with the source's ACL attributes alone.
  bool inherits_acls = false;
  /// Device files and named pipes are recreated too (a copy made because
  /// links across file systems fail); otherwise only regular files and
  /// symbolic links are copied.
  bool copy_special = false;
  /// Asked for every source directory before it is read (CheckDir).
  const TreeGuard* source_guard = nullptr;
};

/// What LinkOrCopyDirAt made.
struct CopiedTree {
  sys::UniqueFd dir;  // the new top directory
  /// The copies of files with several links, their paths relative to `dir`.
  Context::LinkMap links;
};

/// Recreates the directory tree open at `src_fd` (entry `src`, read from
/// its start) as `dst`: directories are created (an existing one accepted)
/// and given the source's owner, mode and attributes, opaque marker
/// included; every other entry is hard-linked or copied as `opts` says. With
/// ctx.refuse_metacopy a metadata-only copy fails the copy. With ctx.links,
/// further names of a file with several links become links to its first
/// copy (in this tree or in ctx.links). Stops at the first failure; what was
/// created stays. Returns the new top directory, open, and the copies of
/// files with several links it made. Errors:
/// "failed to stat src directory %s: %w", "walk error for %s: %w",
/// "failed to process directory %s: %w", "failed to link file from %s to %s: %w",
/// "failed to copy file %s: %w".
Result<CopiedTree> LinkOrCopyDirAt(Context& ctx, int src_fd, const Entry& src, const Entry& dst,
                                   const TreeCopyOptions& opts);

/// The DT_* type of a status's file type.
unsigned char DtypeOf(mode_t mode);

}  // namespace orvane::file
