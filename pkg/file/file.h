// File-system primitives: metadata synchronisation, existence tests, device
// nodes and socket files, single-file copy, hard-link-or-copy of trees, disk
// usage and the ordered tree walk. Nothing here logs; every operation returns
// an error value (the system call's error unchanged, or a message wrapping it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/content_copy.h"

namespace orvane::file {

// ---------------------------------------------------------------------------
// Metadata

/// One extended attribute.
struct XAttr {
  std::string Name;
  std::string Value;
};

/// A snapshot of one path's metadata (what GetAttributes captures).
struct Attributes {
  std::string Name;   // the path the snapshot was taken of
  uint32_t Mode = 0;  // type and permission bits; only 07777 is ever applied
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  struct timespec AccessTime {};
  struct timespec ModifyTime {};
  struct timespec ChangeTime {};   // captured, never applied
  std::vector<XAttr> ExtendAttrs;  // in listing order
};

/// Copies the attributes of `src` onto `dst` one by one in listing order,
/// skipping names that begin with any of `excluded`. A source listing failing
/// with ENODATA is success. Errors: "failed to list xattrs for %s: %w",
/// "failed to get xattr %s for %s: %w", and, only for "security." names,
/// "failed to set xattr %s for %s: %w"; other refused writes are ignored.
/// Never follows a symbolic link; removes nothing from `dst`.
Status SyncXattr(const std::string& src, const std::string& dst,
                 const std::vector<std::string>& excluded);

/// lstat of `path` (error returned unchanged) plus its attributes not
/// beginning with any of `excluded`; a failed listing or read just leaves
/// attributes out.
Result<Attributes> GetAttributes(const std::string& path, const std::vector<std::string>& excluded);

/// chmod (bits 07777), chown, access and modification times (nanoseconds),
/// then each attribute in order. The first three follow a symbolic link, the
/// attribute writes do not. A record with set-user-ID or set-group-ID bits
/// gets its mode once more after the chown (which clears them), so the final
/// mode is the record's. Each failure is returned unchanged.
Status ApplyAttributes(const std::string& path, const Attributes& attrs);

/// Gives `dst` the owner and group (syncOwner), mode (syncMode) and extended
/// attributes (xattrutil::SyncXAttrs with the three flags) of the source
/// whose lstat record is `st`. Errors: "failed to sync owner for %s: %w",
/// "failed to sync mode for %s: %w", "failed to sync xattrs for %s: %w"
/// (destination path). Times are not synchronised.
Status SyncFileMetadata(const struct stat& st, const std::string& src, const std::string& dst,
                        bool ignoreNotExist, bool removeExtra, bool keepOpaque);

/// lchown `dst` to the owner and group of `st`; the system error unchanged.
Status syncOwner(const struct stat& st, const std::string& dst);

/// Sets the permission, set-user-ID, set-group-ID and sticky bits of `st` on
/// `dst`; nothing when `st` is a symbolic link's. Never follows a symbolic
/// link at `dst` (a link there fails with the system error instead of changing
/// the link's target). The system error unchanged.
Status syncMode(const struct stat& st, const std::string& dst);

// ---------------------------------------------------------------------------
// Temporary names and directory chains

/// Twelve lowercase hexadecimal digits for a temporary name, from the
/// kernel's random source without waiting for it (the clock and the process
/// id when it has nothing yet). A caller makes its name unique with an
/// exclusive create; the random part only spares it retries.
std::string RandomHex();

/// mkdir -p: creates each missing directory of `path` with `mode` (the
/// creation mask applies), following symbolic links as mkdir does. An element
/// that exists and is a directory is passed; one that exists but is not a
/// directory (a dangling link included) fails with "mkdir ELEMENT: not a
/// directory" (ENOTDIR), any other failure with the mkdir error of the element.
Status MkdirAll(const std::string& path, mode_t mode);

// ---------------------------------------------------------------------------
// Durable replacement of a file

/// What ReplaceFile keeps of the file it replaces.
struct ReplaceOptions {
  /// The mode a new file is created with (the creation mask applies).
  mode_t mode = 0644;
  /// An existing file's owner and group stay.
  bool keep_owner = false;
  /// An existing file's permission bits stay (set exactly).
  bool keep_mode = false;
  /// A symbolic link at the path (or a chain of them) stays, and the file it
  /// leads to inside the root is replaced. Without it the entry at the path
  /// is replaced whatever it is.
  bool keep_link = false;
};

/// Replaces the file `rel` below the directory open as `root_fd` with `data`
/// so that the path holds either the old or the new bytes at every moment,
/// also across a power cut: a temporary file ".<name>.tmp<RandomHex>" beside
/// the target is created exclusively, written, flushed, renamed over the
/// target, and then the directory is flushed. `rel` and every link met on
/// the way are resolved as if the root were "/" (".." stops at it, an
/// absolute link is read relative to it), so nothing outside the root is
/// written. `display` names the root in errors, which show `display` joined
/// with the path inside the root. With any `keep_` option an existing target
/// that is not a regular file fails ("open <path>: is a directory", or
/// "invalid argument"). On every failure before the rename the old file is
/// untouched and the temporary removed. Errors are the failing call's
/// ("open", "write", "fsync", "rename <temporary> <target>", ...).
Status ReplaceFile(int root_fd, std::string_view display, std::string_view rel,
                   std::string_view data, const ReplaceOptions& opts);

// ---------------------------------------------------------------------------
// Existence and type tests (all follow a symbolic link, as stat does)

/// Missing path or dangling link: false, no error; other stat failure: false
/// and the stat error; anything that exists: true.
Result<bool> FileExists(const std::string& path);
/// Missing: false, no error; a directory: true; any other type: the error
/// "IsDir <path>: not a directory" (carrying ENOTDIR); stat failure: the error.
Result<bool> FolderExists(const std::string& path);
/// True for a block device; false for other types; any stat failure (a
/// missing path included) is an error.
Result<bool> IsBlockDevice(const std::string& path);

// ---------------------------------------------------------------------------
// Device numbers (the Linux 32-bit layout: major bits 8-19, minor bits 0-7
// and 20-31)

inline uint32_t DevMajor(uint64_t dev) { return static_cast<uint32_t>((dev >> 8) & 0xfff); }
inline uint32_t DevMinor(uint64_t dev) {
  return static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
}
inline uint32_t MakeDev(uint32_t major, uint32_t minor) {
  return (minor & 0xff) | ((major & 0xfff) << 8) | ((minor & 0xfff00) << 12);
}

/// mknod of a character (block) device with `mode` permission bits (the
/// creation mask applies) and the given numbers; relative paths resolve
/// against the working directory. The system error unchanged.
Status CreateCharDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor);
Status CreateBlockDevice(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor);

// ---------------------------------------------------------------------------
// Socket files

/// The sentinel "unix socket path exceeds sun_path limit"; test a chain for it
/// with `err.Is(ErrSocketPathTooLong())`.
const Error& ErrSocketPathTooLong();

/// The longest socket file name bindUnixSocket accepts.
inline constexpr size_t kMaxSocketNameLen = 107;

/// Removes whatever is at `path` (recursively, not following links), then
/// binds a fresh Unix datagram socket there and closes it, leaving the socket
/// object. Errors: "failed to remove existing socket file: %w",
/// "failed to create socket: %w", "failed to bind socket: %w".
Status CreateSocket(const std::string& path);

/// Binds `fd` to `path`. Paths under 108 bytes, or starting with "@", are
/// bound directly (a leading "@" then names an abstract socket, so pass
/// "./@name" for a file). Longer paths are bound by their last element from
/// a child process that enters the parent directory; the working directory
/// of this process never changes. Errors: the bind error,
/// "failed to resolve absolute socket path: %w", the sentinel wrapped as
/// "%w: socket file name %q exceeds %d bytes",
/// "failed to change directory to socket parent %s: %w".
Status bindUnixSocket(int fd, const std::string& path);

// ---------------------------------------------------------------------------
// Copying

/// Copies one regular file or symbolic link (anything else: success, nothing
/// done): CopyLeafAt with the lenient attribute copy. The destination must not exist: it is created
/// exclusively with mode 0600, filled, given the source's owner, then the source's mode, then the
/// source's attributes except "trusted.overlay." ones; an access ACL the
/// source lacks (one the directory's default ACL gave the new file) is
/// removed, so the copy ends with exactly the source's ACLs. A failure after
/// it was created removes it. Owner and mode are those of the opened source.
/// Errors are returned unchanged. Times are not copied.
Status LCopyFile(const std::string& src, const std::string& dst);

/// Recreates the tree at `src` under `dst`: LinkOrCopyDirAt with the source
/// directory opened and the destination's directory reached as mkdir reaches
/// it (a new entry ends with exactly the source's ACLs). Directories by
/// copyDirectoryEntry's rules, everything else by a hard link (`hard_link`) or
/// LCopyFile; a source that is no directory is that one entry. Errors:
/// "failed to stat src directory %s: %w", "walk error for %s: %w",
/// "failed to process directory %s: %w",
/// "failed to link file from %s to %s: %w", "failed to copy file %s: %w".
/// Stops at the first failure; what was created stays.
Status LinkOrCopyDir(const std::string& src, const std::string& dst, bool hard_link);

/// mkdir `dst` 0755 (an existing directory there is accepted, anything else
/// is not) and SyncFileMetadata from `src` keeping the opaque marker; a
/// directory made here also loses the inherited ACLs the source lacks. Errors:
/// "failed to create directory %s: %w",
/// "failed to sync directory metadata from %s to %s: %w".
Status copyDirectoryEntry(const std::string& src, const std::string& dst, const struct stat& st);

/// Removes whatever is at `path`, a directory with everything below it,
/// never following a symbolic link. A path that does not exist is success.
/// The first system error, unchanged.
Status RemoveAll(const std::string& path);

// ---------------------------------------------------------------------------
// Disk usage

/// Sum over the tree: regular files' sizes (raised to a multiple of
/// `blockSize` unless 0) and directories' own sizes. A missing root is 0.
/// Error: "failed to calculate directory size for %s: %w" (result 0).
Result<uint64_t> CalculateDiskUsage(const std::string& root, uint64_t blockSize);

// ---------------------------------------------------------------------------
// Tree walk

/// What the walk callback wants next.
enum class WalkAction {
  kContinue,  // go on
  kSkipDir,   // do not visit the content of this directory (for a
              // non-directory: skip the rest of its parent directory)
  kStop,      // end the walk with success
};

/// One entry reported by Walk. Valid only during the callback.
struct WalkEntry {
  const std::string& path;  // the root joined with the relative names
  std::string_view rel;     // relative to the root ("." for the root)
  int depth;                // 0 for the root
  int dir_fd;               // the parent directory (AT_FDCWD for the root)
  int fd;                   // a directory's own descriptor, open for reading
                            // its names; -1 for other entries
  std::string_view name;    // the name inside dir_fd (the root path for the
                            // root); NUL-terminated
  mode_t type;              // S_IFMT bits; 0 when unknown (only with err)
  const struct stat* st;    // status record; null when err or not yet read
  const Error* err;         // why the entry could not be read, or null

  /// The status record, read now (fstatat, no follow) when the walk did not
  /// need it. The system error when that fails.
  Result<const struct stat*> Stat() const;

  mutable struct stat stat_cache {};  // storage for Stat()
};

using WalkFunc = std::function<Result<WalkAction>(const WalkEntry&)>;

struct WalkOptions {
  /// Read every entry's status record before reporting it. When false, a
  /// non-directory whose type the directory listing gives is reported with
  /// `st` null and the callback calls Stat() only if it needs it.
  bool stat_all = true;
};

/// Walks the tree at `root` in byte order of names, a directory reported
/// before its content, symbolic links reported and never followed. Each
/// directory is read once; work is relative to directory descriptors, so
/// trees deeper than the path-length limit are walked too, and memory is
/// bounded by depth times directory width. A root that cannot be lstat'ed is
/// reported with its error and ends the walk. A directory whose names cannot
/// be read is reported with that error and its content skipped. Returns the
/// first error the callback returns.
Status Walk(const std::string& root, const WalkFunc& fn, WalkOptions opts = {});

/// Walk of the entry `name` of the directory `dir` (not followed when it is
/// a symbolic link), reported under `path`: no lookup goes through a path
/// string, so a link above the entry cannot lead the walk elsewhere.
Status WalkAt(int dir, const char* name, const std::string& path, const WalkFunc& fn,
              WalkOptions opts = {});

/// The S_IFMT type bits for a directory entry's d_type; 0 when the entry does
/// not say (DT_UNKNOWN).
mode_t DirentType(unsigned char d_type);

}  // namespace orvane::file
