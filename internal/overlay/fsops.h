// Descriptor-relative file-system steps shared by the merge rules and the
// copy primitives: where an entry lies, extended attributes, owner and mode,
// recursive removal. Nothing here logs; errors carry the absolute paths of
// the entries they name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/lazy_path.h"
#include "pkg/errors/errors.h"
#include "pkg/pathutil/pathutil.h"

namespace orvane::overlay {

/// Open flags of every directory the merger opens.
inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Prefix of the overlay file system's own attributes, and the opaque marker.
inline constexpr std::string_view kOverlayXattrPrefix = "trusted.overlay.";
inline constexpr const char* kOpaqueXattr = "trusted.overlay.opaque";

/// The POSIX ACL attributes. A new entry in a directory that has a default
/// ACL is given that ACL by the kernel: as its access ACL, and as its default
/// ACL too when it is a directory.
inline constexpr const char* kAclAccessXattr = "system.posix_acl_access";
inline constexpr const char* kAclDefaultXattr = "system.posix_acl_default";

/// One entry of one layer: a name inside an open directory. `dir` is -1 when
/// that directory does not exist as a real directory in the layer; calls on
/// the entry then fail with `missing_errno`. `root` and `rel` only serve to
/// print the entry's absolute path.
struct Loc {
  int dir = -1;
  int missing_errno = ENOENT;
  const char* name = nullptr;
  std::string_view root;
  std::string_view rel;

  std::string Path() const { return pathutil::Join(root, rel); }
};

inline LazyPath Lazy(const Loc& l) { return {l.root, l.rel}; }

/// Reusable buffers and process facts for one merge.
struct OpContext {
  /// The directory the working directory returns to after a step changed it
  /// (layer B during a merge); AT_FDCWD when nothing is to be restored.
  int home_dir = AT_FDCWD;
  /// "/proc/self/fd" is usable for reaching entries that cannot be opened.
  bool proc_fd = true;
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<char> names;   // attribute name lists
  std::vector<char> names2;  // a second list (destination side)
  std::vector<char> values;  // attribute values, one after the other
  struct Value {
    const char* name;
    size_t offset;
    size_t size;
  };
  std::vector<Value> entries;  // the values collected from `values`
  std::string link_target;     // symbolic link targets
  /// Set by SyncXattrs: its source has a default ACL.
  bool src_default_acl = false;

  /// A regular file of C that has several links and was copied into B:
  /// where the copy lies (relative to b_root) and its inode, so that
  /// further names of the file become links to it.
  struct LinkedCopy {
    std::string rel;
    ino_t ino = 0;
  };
  using LinkMap = std::map<std::pair<dev_t, ino_t>, LinkedCopy>;
  /// Copies of files with several links, keyed by the C file's identity;
  /// null when links are not kept.
  const LinkMap* links = nullptr;
  /// Layer B's root, against which LinkMap paths resolve.
  int b_root = -1;
  /// Set by LinkOrCopyDir: the copies of files with several links it made,
  /// their paths relative to the new tree's top directory.
  LinkMap tree_links;
  /// Set by CopyFile: it made a new copy of a file with several links.
  bool copied_multi = false;
  std::pair<dev_t, ino_t> copied_key{};
  ino_t copied_ino = 0;
  /// SyncXattrs and CopyXattrsLenient refuse a source that is a metadata-only
  /// copy ("trusted.overlay.metacopy"), with MetacopyError.
  bool refuse_metacopy = false;

  /// A context for the calling process (its ids, whether /proc is there).
  static OpContext ForProcess(int home_dir);
};

/// Where extended attributes are read or written: an open descriptor, or a
/// path acted on without following a final symbolic link.
struct XTarget {
  int fd = -1;
  const char* path = nullptr;
};

/// A path that reaches entry `loc` for the calls that take no descriptor:
/// "/proc/self/fd/<dir>/<name>", resolved through the open directory so that
/// no symbolic link above the entry is followed. Without /proc, the entry's
/// absolute path.
class EntryPath {
 public:
  EntryPath(const OpContext& ctx, const Loc& loc);
  EntryPath(const EntryPath&) = delete;
  EntryPath& operator=(const EntryPath&) = delete;
  const char* c_str() const { return path_; }

 private:
  char buf_[320];
  std::string fallback_;
  const char* path_ = buf_;
};

/// The system error `errnum` of call `op` on `path` ("op path: text").
inline Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error::Sys(op, path, errnum);
}

/// True when the value of "trusted.overlay.opaque" of `t` is "y" or "Y".
/// No attribute: false. Other failures: "failed to get xattr %s for %s: %w".
Result<bool> ReadOpaque(XTarget t, const LazyPath& path);

/// Writes the opaque marker "y" onto the open directory `fd`:
/// "failed to set opaque directory attribute for %s: %w" on failure.
Status WriteOpaque(int fd, std::string_view path);

/// Which attributes a copy of metadata leaves out.
enum class XattrFilter {
  kOverlay,            // every "trusted.overlay." name
  kOverlayKeepOpaque,  // every "trusted.overlay." name but the opaque marker
};

/// ACL attributes a destination may carry only because its directory's
/// default ACL was inherited when it was created.
enum class InheritedAcls {
  kNone,
  kAccess,            // a new non-directory
  kAccessAndDefault,  // a new directory
};

/// Copies the extended attributes of `src` onto `dst` through `filter`: all
/// source values are read first, then (with `remove_extra`) destination
/// attributes the source lacks are removed (overlay-private ones never), and
/// so are the `inherited` ACL attributes the source lacks; then the values
/// are written. With `ignore_not_exist`, a source that vanished is success.
/// Sets ctx.src_default_acl. Errors: "failed to get xattrs for %s: %w"
/// (source or destination), "failed to remove xattr %s for %s: %w",
/// "failed to set xattrs for %s: %w".
Status SyncXattrs(OpContext& ctx, XTarget src, std::string_view src_path, XTarget dst,
                  std::string_view dst_path, bool ignore_not_exist, bool remove_extra,
                  InheritedAcls inherited, XattrFilter filter);

/// Removes ACL attribute `name` from `t` (no such attribute: success):
/// "failed to remove xattr %s for %s: %w".
Status RemoveAcl(XTarget t, const char* name, std::string_view path);

/// Copies attributes one by one, leaving out "trusted.overlay." names; a
/// refused write fails the copy only for "security." names. A source listing
/// failing with ENODATA is success. Errors: "failed to list xattrs for %s: %w",
/// "failed to get xattr %s for %s: %w", "failed to set xattr %s for %s: %w".
Status CopyXattrsLenient(OpContext& ctx, XTarget src, std::string_view src_path, XTarget dst,
                         std::string_view dst_path);

/// The destination of a metadata copy: an open descriptor, or else a name in
/// a directory (never followed for the owner; used for the mode only where
/// the entry is known not to be a symbolic link).
struct MetaTarget {
  int fd = -1;
  int dir = -1;
  const char* name = nullptr;
};

/// What is known of the destination's owner and mode before a metadata copy;
/// an owner or mode it already has is not set again.
struct DstState {
  bool owner_known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool mode_known = false;
  mode_t mode = 0;  // type and permission bits
  bool is_dir = false;
  /// Just created in a directory of B that has a default ACL: the ACL
  /// attributes it inherited are removed unless the source has them.
  bool inherits_acls = false;

  static DstState FromStat(const struct stat& st) {
    return {true, st.st_uid, st.st_gid, true, st.st_mode, S_ISDIR(st.st_mode)};
  }
};

/// Owner and group, then mode (not for a symbolic link's status), then the
/// extended attributes, from the source whose status is `st` onto `dst`;
/// ACLs inherited at creation (`current.inherits_acls`) go unless the source
/// has them.
/// Errors: "failed to sync owner for %s: %w", "failed to sync mode for %s: %w",
/// "failed to sync xattrs for %s: %w".
Status SyncMetadata(OpContext& ctx, const struct stat& st, XTarget src, std::string_view src_path,
                    MetaTarget dst, XTarget dst_x, std::string_view dst_path,
                    const DstState& current, bool ignore_not_exist, bool remove_extra,
                    XattrFilter filter);

/// The attribute of metadata-only copies: the file's data lies in a lower
/// layer, so its own content is not the file's.
inline constexpr const char* kMetacopyXattr = "trusted.overlay.metacopy";

/// "%s is a metadata-only copy (trusted.overlay.metacopy): its data lies in
/// a lower layer" for the entry at `path`.
Error MetacopyError(std::string_view path);

/// The DT_* type of a status's file type.
unsigned char DtypeOf(mode_t mode);

}  // namespace orvane::overlay
