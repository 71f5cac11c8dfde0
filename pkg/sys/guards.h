// A guard that undoes a step on the way out of a scope: it removes an entry
// created by a step that did not complete.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/sys/fd.h"

namespace orvane::sys {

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
