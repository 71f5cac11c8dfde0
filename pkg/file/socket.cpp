// Socket files: a Unix datagram socket bound to a path and left behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "pkg/file/file.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/guards.h"

namespace orvane::file {

namespace {

constexpr size_t kSunPathSize = sizeof(sockaddr_un::sun_path);  // 108

Status BindTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > kSunPathSize || (path.size() == kSunPathSize && path[0] != '@')) {
    return Fail(Error::Sys("bind", path, EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (!path.empty() && path[0] == '@') {
    // Abstract name: the leading "@" stands for the NUL byte, no file.
    addr.sun_path[0] = '\0';
  } else {
    len += 1;  // the terminating NUL
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return Fail(SysErr("bind", path));
  }
  return {};
}

}  // namespace

const Error& ErrSocketPathTooLong() {
  static const Error kErr = Error::New("unix socket path exceeds sun_path limit");
  return kErr;
}

Status bindUnixSocket(int fd, const std::string& path) {
  if (path.size() < kSunPathSize || (!path.empty() && path[0] == '@')) return BindTo(fd, path);

  auto abs = pathutil::Abs(path);
  if (!abs) return Failf("failed to resolve absolute socket path: %w", abs.error());
  std::string parent = pathutil::Dir(*abs);
  std::string name = pathutil::Base(*abs);
  if (name.size() > kMaxSocketNameLen) {
    return Failf("%w: socket file name %q exceeds %d bytes", ErrSocketPathTooLong(), name,
                 static_cast<int>(kMaxSocketNameLen));
  }

  std::string cwd_buf(PATH_MAX, '\0');
  if (::getcwd(cwd_buf.data(), cwd_buf.size()) == nullptr) {
    Error err = Error::Errno(errno);
    return Failf("failed to get current working directory: %w", err);
  }
  std::string cwd(cwd_buf.c_str());
  // Restored through a descriptor: it returns to the same directory even if
  // its path changed meanwhile.
  sys::CwdGuard home;
  if (!home.valid()) {
    return Failf("failed to get current working directory: %w",
                 Error::Sys("open", ".", home.error()));
  }
  if (::chdir(parent.c_str()) != 0) {
    return Failf("failed to change directory to socket parent %s: %w", parent,
                 SysErr("chdir", parent));
  }
  // "./" keeps a name starting with "@" a file name.
  Status bound = BindTo(fd, name[0] == '@' ? "./" + name : name);
  if (int err = home.Restore(); err != 0) {
    if (!bound) return bound;
    return Failf("failed to restore working directory %s after binding socket: %w", cwd,
                 Error::Sys("chdir", cwd, err));
  }
  return bound;
}

Status CreateSocket(const std::string& path) {
  if (auto st = RemoveAll(path); !st) {
    return Failf("failed to remove existing socket file: %w", st.error());
  }
  sys::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    Error err = Error::Errno(errno);
    return Failf("failed to create socket: %w", err);
  }
  if (auto st = bindUnixSocket(sock.get(), path); !st) {
    return Failf("failed to bind socket: %w", st.error());
  }
  return {};
}

}  // namespace orvane::file
