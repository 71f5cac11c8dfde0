#include "pkg/sys/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>

namespace orvane::sys {

Result<TreeLock> LockFd(UniqueFd fd, std::string_view what, int timeout_ms) {
  // flock has no timeout of its own: poll the non-blocking form. The waits
  // are short and rare (a second run at boot), so polling costs nothing.
  for (int waited = 0;; waited += 50) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return TreeLock(std::move(fd));
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || waited >= timeout_ms) return Fail(Error::Sys("flock", what, err));
    timespec ts{0, 50L * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
}

Result<TreeLock> LockDir(std::string_view dir, int timeout_ms) {
  UniqueFd fd(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", dir, err));
  }
  return LockFd(std::move(fd), dir, timeout_ms);
}

}  // namespace orvane::sys
