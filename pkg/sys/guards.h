// Guards that undo a step on the way out of a scope: the working directory,
// and an entry created by a step that did not complete.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/sys/fd.h"

namespace orvane::sys {

/// Saves the working directory as a descriptor and returns to it when
/// destroyed, even if its path changed meanwhile. Restore() returns earlier
/// and reports a failure, which the destructor cannot.
class CwdGuard {
 public:
  CwdGuard() : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), open_errno_(errno) {}
  ~CwdGuard() { (void)Restore(); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

  /// False when the working directory could not be opened; error() tells why.
  bool valid() const { return saved_.valid(); }
  int error() const { return open_errno_; }

  /// Returns to the saved directory once: 0, or the errno of the failure.
  /// Later calls (and the destructor) do nothing. Keeps errno unchanged.
  int Restore() {
    if (!saved_) return 0;
    int saved_errno = errno;
    int err = ::fchdir(saved_.get()) == 0 ? 0 : errno;
    saved_.Reset();
    errno = saved_errno;
    return err;
  }

 private:
  UniqueFd saved_;
  int open_errno_ = 0;
};

/// Removes the entry `name` of directory `dir` (a non-directory, or with
/// AT_REMOVEDIR in `flags` an empty directory) when destroyed, unless
/// dismissed: a step that created it and then failed leaves nothing behind.
/// A negative `dir` arms nothing. Keeps errno unchanged. `name` must outlive
/// the guard.
class RemoveOnFailure {
 public:
  RemoveOnFailure(int dir, const char* name, int flags = 0)
      : dir_(dir), name_(name), flags_(flags) {}
  ~RemoveOnFailure() {
    if (dir_ >= 0 || (dir_ == AT_FDCWD && name_ != nullptr)) {
      int saved = errno;
      (void)::unlinkat(dir_, name_, flags_);
      errno = saved;
    }
  }
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;

  /// The step succeeded: the entry stays.
  void Dismiss() {
    dir_ = -1;
    name_ = nullptr;
  }

 private:
  int dir_;
  const char* name_;
  int flags_;
};

}  // namespace orvane::sys
