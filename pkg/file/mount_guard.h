// Keeping the tree operations on one mount: which file system and which
// mount an entry lies on, and the guard that stops a removal or a descent at
// the edge of the mount it starts on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"

namespace orvane::file {

/// Which file system and which mount an entry lies on.
struct FsIdentity {
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  uint64_t mnt_id = 0;  // 0 when the kernel does not report mount IDs

  /// The device of a status record, without a mount ID.
  static FsIdentity Of(const struct stat& st);
  /// Same device, and the same mount where both know theirs (a bind mount
  /// of the file system's own directory differs only in its mount ID).
  bool SameMount(const FsIdentity& o) const {
    return dev_major == o.dev_major && dev_minor == o.dev_minor &&
           (mnt_id == 0 || o.mnt_id == 0 || mnt_id == o.mnt_id);
  }
};

/// The identity of entry `name` of `dir` (the entry itself, a link not
/// followed, an automount not triggered; an empty name means `dir` itself).
/// Error: "statx <path>: ...".
Result<FsIdentity> FsIdentityAt(int dir, const char* name, std::string_view path);

/// FsIdentityAt and the entry's status `st` from the same single look.
/// Nothing when the look fails or the kernel leaves part of the status out:
/// the caller then looks its own way, with its own messages.
std::optional<FsIdentity> StatIdentityAt(int dir, const char* name, struct stat& st);

/// Keeps a tree operation on the mount of its starting point: nothing on
/// another file system, nor on another mount of the same one (a bind mount),
/// is entered or removed. What happens to such an entry is the caller's
/// choice: a refusing guard makes it an error (EXDEV, "openat <path>: ..."),
/// checked where a directory is opened; a keeping guard checks every entry
/// before it is touched, reports it and leaves it in place together with the
/// directories above it.
class MountGuard : public TreeGuard {
 public:
  /// Told the path of each entry a keeping guard leaves in place.
  using KeepFunc = std::function<void(std::string_view path)>;

  /// A refusing guard for the mount `fs`.
  explicit MountGuard(const FsIdentity& fs) : fs_(fs) {}
  /// A keeping guard for the mount `fs`.
  MountGuard(const FsIdentity& fs, KeepFunc keep) : fs_(fs), keep_(std::move(keep)) {}

  /// Entry `name` of `dir` (at `path`, not followed; "" for `dir` itself):
  /// true when it lies on the guarded mount. Otherwise the refusing guard's
  /// error, or false once the keeping guard reported it. The statx error
  /// when it cannot be looked at (ENOENT when it is gone). With the entry's
  /// status `st` at hand another device is told without a further look, and
  /// the mount is asked only on the same device.
  Result<bool> Check(int dir, const char* name, std::string_view path,
                     const struct stat* st = nullptr) const;
  /// Check of an entry whose identity `id` is already known.
  Result<bool> CheckIdentity(const FsIdentity& id, std::string_view path) const {
    return Judge(id, path);
  }

  /// Keeping: Check, an entry gone meanwhile being no obstacle. Refusing:
  /// true (directories are checked once opened).
  Result<bool> MayRemove(int dir, const char* name, std::string_view path) const override;
  /// Refusing: Check of the open directory.
  Status CheckDir(int fd, const struct stat& st, std::string_view path) const override;
  bool checks_dirs() const override { return !keep_; }

 private:
  // The answer for an entry at `path` whose identity is `id`.
  Result<bool> Judge(const FsIdentity& id, std::string_view path) const;

  FsIdentity fs_;
  KeepFunc keep_;
};

}  // namespace orvane::file
