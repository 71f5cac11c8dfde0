// Extended attributes of one entry reached through descriptors: the
// buffer-reusing copy the tree operations run per entry, the overlay
// filters, the opaque marker and the ACL rule for new entries.
//
// An entry (sys::Entry) is acted on through its open descriptor when it has
// one, else through "/proc/self/fd/<dir>/<name>" (resolved through the open
// directory, so that no symbolic link above the entry is followed), and the
// final element is never followed. Nothing here logs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sys/entry.h"

namespace orvane::xattrutil {

/// The overlay file system's own attributes, and the opaque marker.
inline constexpr std::string_view kOverlayXattrPrefix = "trusted.overlay.";
inline constexpr const char* kOpaqueXattr = "trusted.overlay.opaque";
/// The attribute of metadata-only copies: the file's data lies in a lower
/// layer, so its own content is not the file's.
inline constexpr const char* kMetacopyXattr = "trusted.overlay.metacopy";

/// The POSIX ACL attributes. A new entry in a directory that has a default
/// ACL is given that ACL by the kernel: as its access ACL, and as its default
/// ACL too when it is a directory.
inline constexpr const char* kAclAccessXattr = "system.posix_acl_access";
inline constexpr const char* kAclDefaultXattr = "system.posix_acl_default";

/// Reusable buffers of the attribute calls, and the facts they use. One per
/// thread: nothing here is shared.
struct Scratch {
  /// "/proc/self/fd" is usable for reaching entries that cannot be opened.
  bool proc_fd = true;
  /// SyncXattrsAt refuses a source that is a metadata-only copy
  /// (kMetacopyXattr), as RefuseMetacopy does.
  bool refuse_metacopy = false;

  std::vector<char> names;   // attribute name lists
  std::vector<char> names2;  // a second list (destination side)
  std::vector<char> values;  // attribute values, one after the other
  struct Value {
    const char* name;
    size_t offset;
    size_t size;
  };
  std::vector<Value> entries;  // the values collected from `values`

  /// Whether "/proc/self/fd" can be used by this process.
  static bool ProcFdUsable();
};

/// How the attribute calls reach one entry: its descriptor, or a path that
/// names the entry itself (see the file comment). Holds the path it built.
class Access {
 public:
  Access(const Scratch& s, const sys::Entry& e);
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  /// The calls; -1 with errno set on failure (the entry's missing_errno when
  /// its directory is missing).
  ssize_t List(char* buf, size_t size) const;
  ssize_t Get(const char* name, char* buf, size_t size) const;
  int Set(const char* name, const void* value, size_t size) const;
  int Remove(const char* name) const;
  bool by_fd() const { return fd_ >= 0; }
  /// The path the calls use; null for a descriptor or a missing directory.
  const char* path() const { return path_; }

 private:
  int fd_ = -1;
  int missing_errno_ = 0;
  const char* path_ = nullptr;
  char buf_[320];
  std::string fallback_;
};

/// Lists the attribute names of `a` into `buf`; the list's length, or -1
/// with errno set.
ssize_t ListInto(const Access& a, std::vector<char>& buf);
/// ListInto with its failure as an error ("failed to list xattrs for %s: %w"
/// around the call's error, named after the descriptor or path call `a`
/// makes; `path` names the entry); no attributes (ENODATA) is an empty list.
Result<size_t> ListNames(const Access& a, std::vector<char>& buf, std::string_view path);
/// Appends the value of attribute `name` of `a` to `buf`; its size, or -1
/// with errno set.
ssize_t GetInto(const Access& a, const char* name, std::vector<char>& buf);

/// Which attributes a copy of metadata leaves out.
enum class Filter {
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

/// How an attribute copy treats failures.
enum class AttrPolicy {
  /// Every value is read before the destination is changed, and any failure
  /// fails the copy: "failed to get xattrs for %s: %w" (source or
  /// destination), "failed to remove xattr %s for %s: %w",
  /// "failed to set xattrs for %s: %w", each around the call's error.
  kStrict,
  /// Each attribute is read and written in turn, in listing order, and a
  /// refused write fails the copy only for "security." names. Errors are
  /// "failed to list xattrs for %s: %w", "failed to get xattr %s for %s: %w",
  /// "failed to set xattr %s for %s: %w" (the call's error, named after the
  /// descriptor or path call made).
  kLenient,
};

/// The options of SyncXattrsAt.
struct SyncOptions {
  AttrPolicy policy = AttrPolicy::kStrict;
  /// A source that vanished is success with nothing changed.
  bool ignore_not_exist = false;
  /// Destination attributes the source lacks are removed (through the same
  /// filter; overlay-private ones never).
  bool remove_extra = false;
  Filter filter = Filter::kOverlay;
  /// Name prefixes left out instead of the filter's names (null: the filter).
  const std::vector<std::string>* excluded = nullptr;
  /// Without remove_extra: the inherited ACL attributes the source lacks are
  /// removed (DropInheritedAcls), so that a new entry ends with exactly the
  /// source's ACLs.
  InheritedAcls inherited = InheritedAcls::kNone;
  /// The caller has just found the source without attributes: it is not
  /// listed again.
  bool source_has_none = false;
  /// The caller has just found the destination without attributes: with
  /// remove_extra, it is not listed for extra ones.
  bool dest_has_none = false;
};

/// What SyncXattrsAt learnt of its source.
struct SourceXattrs {
  /// The source has a default ACL: entries made in a copy of a directory
  /// inherit it.
  bool default_acl = false;
};

/// Copies the extended attributes of `src` onto `dst` under `opts.policy`
/// (see AttrPolicy); a source without attributes (ENODATA) has none to copy.
/// Errors name the paths given; a source that is a metadata-only copy fails
/// with s.refuse_metacopy (see RefuseMetacopy).
Result<SourceXattrs> SyncXattrsAt(Scratch& s, const sys::Entry& src, std::string_view src_path,
                                  const sys::Entry& dst, std::string_view dst_path,
                                  const SyncOptions& opts);

/// The rule for the ACLs a new entry got from its directory's default ACL:
/// the `inherited` ones the source lacks (`src_access`, `src_default`: the
/// source has them) are removed, so that the entry ends with exactly the
/// source's ACL attributes and never grants access the source does not.
/// Errors as RemoveAcl.
Status DropInheritedAcls(const Scratch& s, const sys::Entry& dst, std::string_view dst_path,
                         InheritedAcls inherited, bool src_access, bool src_default);

/// Removes ACL attribute `name` from `t` (no such attribute, or no
/// attributes on its file system: success):
/// "failed to remove xattr %s for %s: %w".
Status RemoveAcl(const Scratch& s, const sys::Entry& t, const char* name, std::string_view path);

/// True when the value of kOpaqueXattr of `t` is "y" or "Y". No attribute:
/// false. Other failures: "failed to get xattr %s for %s: %w".
Result<bool> ReadOpaque(const Scratch& s, const sys::Entry& t, const sys::PathView& path);
/// ReadOpaque's answer without the message: 1 (opaque), 0 (not), or -1 with
/// errno set.
int OpaqueMarker(const Access& a);
/// ReadOpaque of the directory open at `fd`.
Result<bool> ReadOpaque(int fd, const sys::PathView& path);

/// Writes the opaque marker "y" onto the open directory `fd`:
/// "failed to set opaque directory attribute for %s: %w" on failure.
Status WriteOpaque(int fd, std::string_view path);

/// True when `t` carries the attribute `name` (any failure: false).
bool HasXattr(const Scratch& s, const sys::Entry& t, const char* name);

/// Refuses a metadata-only copy: when `t` carries kMetacopyXattr, the error
/// "%s is a metadata-only copy (trusted.overlay.metacopy): its data lies in
/// a lower layer" (`path`); otherwise (a failed read included) success. The
/// attribute copies refuse the same way, with the same text, on the listing
/// they read anyway when s.refuse_metacopy is set.
Status RefuseMetacopy(const Scratch& s, const sys::Entry& t, const sys::PathView& path);

}  // namespace orvane::xattrutil
