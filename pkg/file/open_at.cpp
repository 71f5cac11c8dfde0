/*
 * Opens directories, makes them and reads small regular files, turning a failed system call into
 * an error that names the step and `path`. Where a function takes `dir`, the kernel is given only
 * `name` relative to it, and `path` serves messages alone. Making a directory ends in the same
 * no-follow open as opening one, so a link already sitting at the name is refused there too.
 */
#include "pkg/file/open_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/sys/entry.h"
#include "pkg/sys/io.h"

namespace orvane::file {

Result<sys::UniqueFd> OpenDir(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", path, err));
  }
  return fd;
}

Result<sys::UniqueFd> OpenDirNoFollow(int dir, const std::string& name, const std::string& path) {
  sys::UniqueFd fd(::openat(dir, name.c_str(), sys::kDirOpenFlags));
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", path, err));
  }
  return fd;
}

Result<sys::UniqueFd> MakeDirNoFollow(int dir, const std::string& name, const std::string& path,
                                      mode_t mode, bool* created) {
  const bool made = ::mkdirat(dir, name.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return Fail(Error::Sys("mkdir", path, errno));
  // Set before the open, so it can be true even when the call as a whole then fails.
  if (created != nullptr) *created = made;
  return OpenDirNoFollow(dir, name, path);
}

Result<std::string> ReadRegularFileAt(int dir, const std::string& name, const std::string& path,
                                      size_t max_size) {
  sys::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("fstat", path, err));
  }
  // Judged on the open descriptor, so the name cannot be switched between check and read.
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  const std::string too_big =
      "read " + path + ": larger than " + std::to_string(max_size) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > max_size) return Fail(Error::New(too_big));
  // With `max_size` 10, a file of 11 bytes is refused above unread; one that measured 8 and then
  // grew past 10 is stopped during the read, with the same message.
  auto read = sys::ReadAll(fd.get(), max_size, static_cast<size_t>(st.st_size));
  if (!read) {
    if (read.error() == sys::kTooLarge) return Fail(Error::New(too_big));
    return Fail(Error::Sys("read", path, read.error()));
  }
  return std::move(*read);
}

}  // namespace orvane::file
