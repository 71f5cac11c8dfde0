// Advisory locks that keep two runs of a tool from working on one tree at
// once. A lock lives as long as its descriptor and vanishes with the process,
// so a killed run never leaves a stale lock behind.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::sys {

/// An exclusive flock(2) held on an open directory or file until destroyed.
class TreeLock {
 public:
  TreeLock() = default;
  explicit TreeLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

/// Takes an exclusive lock on the descriptor `fd` (consumed). Waits at most
/// `timeout_ms` milliseconds (0: fails at once) for another holder to let go.
/// Errors: "flock <what>: resource temporarily unavailable" (EWOULDBLOCK)
/// when another run holds it, or the failing call.
Result<TreeLock> LockFd(UniqueFd fd, std::string_view what, int timeout_ms);

/// Opens the directory `dir` (no-follow on its last element) and locks it as
/// LockFd does.
Result<TreeLock> LockDir(std::string_view dir, int timeout_ms);

}  // namespace orvane::sys
