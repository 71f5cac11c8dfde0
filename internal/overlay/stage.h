// Replacing an entry of layer B without a moment in which its name is
// missing: the new entry is made under a temporary name in the same
// directory and then renamed over the old one (exchanged with it when either
// is a directory); the old one is removed only once the new one is in place.
// Temporary and set-aside names share one fixed prefix, so that a run killed
// half-way leaves nothing that a later run in that directory cannot find.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"
#include "pkg/file/mount_guard.h"
#include "pkg/sys/ancestors.h"

namespace orvane::overlay {

/// Prefix of every temporary or set-aside name the merger makes in layer B.
inline constexpr std::string_view kTempPrefix = ".orvane-merge-tmp.";

/// True when `name` carries kTempPrefix.
bool IsTempName(const char* name);

/// Unique temporary names: kTempPrefix, the process ID and a counter that all
/// instances share, so names made on different threads never meet.
class TempName {
 public:
  /// One name, held by value.
  struct Name {
    char buf[64];
    const char* c_str() const { return buf; }
  };

  TempName();
  /// Makes the next name and returns it by value (a name never shares
  /// storage with another); safe on any thread.
  Name NextName() const;

 private:
  long pid_ = 0;
};

using sys::AncestorChain;
using sys::Contains;
using sys::DirId;

/// The sentinel carried by errors that mean layers B and C overlap; such an
/// error stops the merge (test with err.Is(ErrLayersOverlap())).
const Error& ErrLayersOverlap();

/// What a removal or descent in layer B must never cross or touch: another
/// mount than B's own (the refusing file::MountGuard), and layer C.
struct BGuard : file::TreeGuard {
  file::MountGuard mount{file::FsIdentity{}};  // B's root's mount
  std::vector<DirId> c_chain;                  // C's root and every directory above it
  std::vector<std::string> mounts;             // mount points below B, relative to it

  /// An error when the directory open at `fd`, with status `st`, at `path`
  /// holds layer C (ErrLayersOverlap()) or lies on another mount (EXDEV).
  Status CheckDir(int fd, const struct stat& st, std::string_view path) const override;
  bool checks_dirs() const override { return true; }
  /// The same for the directory `name` of `dir`, whose status is `st` (and
  /// whose identity is `id`, when read with it); one that is gone meanwhile
  /// passes.
  Status CheckEntry(int dir, const char* name, const struct stat& st, std::string_view path,
                    const file::FsIdentity* id = nullptr) const;
  /// An error naming the first mount point at or below `rel` (relative to
  /// B, whose path is `root`): a directory is renamed before its tree is
  /// removed, so a mount anywhere below it must be found before the rename.
  Status CheckNoMountBelow(std::string_view rel, std::string_view root) const;
};

/// Mount points strictly below the directory at real path `real_root`, as
/// paths relative to it, from the calling process's mount table (empty when
/// the table cannot be read).
std::vector<std::string> MountsBelow(const std::string& real_root);

/// file::RemoveTreeAt with the guard of B (never entering a directory that
/// `guard` refuses). The first error, a system error unchanged.
inline Status RemoveTreeInB(int dir, const char* name, unsigned char dtype, std::string& path,
                            const BGuard* guard) {
  auto gone = file::RemoveTreeAt(dir, name, dtype, path, guard);
  if (!gone) return Fail(gone.error());
  return {};
}

/// How the old entry at the final name stands.
enum class OldEntry { kNone, kNonDir, kDir };

/// Puts the entry `tmp` of `dir` (a directory when `new_is_dir`) at `name`:
/// with kNone, only if the name is still free; otherwise by exchanging the
/// two names, so `tmp` then holds the old entry and `old_left` is set: the
/// caller removes it. Where the file system cannot exchange, a non-directory
/// is renamed over a non-directory (`old_left` set, `tmp` now gone), and any
/// other old entry is set aside under a temporary name first (put back if
/// the second rename fails) and removed here with `guard`. On failure before
/// the new entry is in place the old one is untouched; the caller removes
/// `tmp`. `path` is the final name's absolute path for messages. Errors: the
/// system error of the rename ("rename <path>: ..."); "failed to remove file
/// %s: %w" when the old entry set aside could not be removed (the new one
/// stays in place).
Status Install(int dir, const char* tmp, const char* name, OldEntry old, bool new_is_dir,
               std::string_view path, const BGuard* guard, const TempName& names, bool& old_left);

/// Removes the entry `name` of `dir` (`dtype` as in RemoveTreeInB): a
/// non-directory by one unlink, a directory by setting it aside under a
/// temporary name and removing that, so the name is gone at once.
Status RemoveEntry(int dir, const char* name, unsigned char dtype, std::string_view path,
                   const BGuard* guard, const TempName& names);

}  // namespace orvane::overlay
