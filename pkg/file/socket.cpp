// Socket files: a Unix datagram socket bound to a path and left behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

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
    int err = errno;
    return Fail(Error::Sys("bind", path, err));
  }
  return {};
}

// Reports of the child process that binds: the step that failed and its
// errno.
struct ChildReport {
  int chdir_err = 0;
  int bind_err = 0;
};

// Binds `sock` to the file `name` (taken literally) in the directory open as
// `dir`, or, when `dir` is -1, the directory `dir_path`. The bind runs in a
// child process that enters the directory, so the name never has to fit a
// socket address together with its directory, and the working directory of
// this process never changes. `shown` names the socket in the bind error.
// Errors: "failed to change directory to socket parent %s: %w" (`dir_path`),
// "bind <shown>: ...".
Status BindInDir(int sock, int dir, const std::string& dir_path, const char* name,
                 std::string_view shown) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(name);
  if (len > kMaxSocketNameLen) return Fail(Error::Sys("bind", shown, ENAMETOOLONG));
  // The name alone, taken literally: sun_path holds a file name here, so a
  // leading "@" is an ordinary character and never an abstract address.
  std::memcpy(addr.sun_path, name, len);
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    return Fail(Error::Sys("pipe", "", err));
  }
  sys::UniqueFd rd(report[0]);
  sys::UniqueFd wr(report[1]);
  const char* dir_c = dir_path.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    return Fail(Error::Sys("fork", "", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent may have threads.
    ChildReport r;
    if ((dir >= 0 ? ::fchdir(dir) : ::chdir(dir_c)) != 0) {
      r.chdir_err = errno;
    } else if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
      r.bind_err = errno;
    }
    (void)!::write(wr.get(), &r, sizeof r);
    ::_exit(0);
  }
  wr.Reset();
  ChildReport r;
  ssize_t n;
  do {
    n = ::read(rd.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) return Fail(Error::Sys("bind", shown, ECHILD));
  if (r.chdir_err != 0) {
    return Failf("failed to change directory to socket parent %s: %w", dir_path,
                 Error::Sys("chdir", dir_path, r.chdir_err));
  }
  if (r.bind_err != 0) return Fail(Error::Sys("bind", shown, r.bind_err));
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
  // "./" keeps a name starting with "@" a file name in messages.
  return BindInDir(fd, -1, parent, name.c_str(), name[0] == '@' ? "./" + name : name);
}

Status BindSocketAt(int dir, const char* name, std::string_view shown, bool proc_fd,
                    const std::string& dir_path) {
  if (shown.size() > kMaxSocketNameLen) {
    return Failf("failed to bind socket: %w",
                 Errorf("%w: socket file name %q exceeds %d bytes", ErrSocketPathTooLong(), shown,
                        static_cast<int>(kMaxSocketNameLen)));
  }
  sys::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    int err = errno;
    return Failf("failed to create socket: %w", Error::Sys("socket", "", err));
  }
  // Through the open directory where the address holds that path: the
  // address has a "/" in it and is never taken for an abstract one.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int n = std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s", dir, name);
  if (!proc_fd || n < 0 || static_cast<size_t>(n) >= sizeof(addr.sun_path)) {
    if (auto s = BindInDir(sock.get(), dir, dir_path, name, name); !s) {
      return Failf("failed to bind socket: %w", s.error());
    }
    return {};
  }
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1)) != 0) {
    return Failf("failed to bind socket: %w", Error::Sys("bind", name, errno));
  }
  return {};
}

Status CreateSocket(const std::string& path) {
  if (auto st = RemoveAll(path); !st) {
    return Failf("failed to remove existing socket file: %w", st.error());
  }
  sys::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    int err = errno;
    return Failf("failed to create socket: %w", Error::Sys("socket", "", err));
  }
  if (auto st = bindUnixSocket(sock.get(), path); !st) {
    return Failf("failed to bind socket: %w", st.error());
  }
  return {};
}

}  // namespace orvane::file
