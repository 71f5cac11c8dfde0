/*
 * Sends log messages to the system-log daemon over a local socket. log formats the record once,
 * and Send writes it to the socket that Connect opened. When the write fails, log has Connect open
 * a fresh socket and sends the same record again, so logging can go on after the daemon restarts.
 */
#include "pkg/log/backend_syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/log/utils.h"

namespace orvane::log {

int SyslogSeverity(Priority p) {
  switch (p) {
    case Priority::kFatal:
    case Priority::kPanic:
      return 0;
    case Priority::kError:
      return 3;
    case Priority::kWarning:
      return 4;
    case Priority::kInfo:
      return 6;
    case Priority::kDebug:
      return 7;
    case Priority::kDisable:
      break;
  }
  return -1;
}

// The leading number is facility times eight plus severity: an error gives 3 * 8 + 3 = 27, written
// as <27>.
Result<std::string> FormatSyslogRecord(Priority p, const std::string& tag, const std::string& msg) {
  int severity = SyslogSeverity(p);
  if (severity < 0) return Fail(ErrInvalidLogLevel());
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // "%.3s" reads at most three characters, so the month name need not end in a null byte.
  std::snprintf(stamp, sizeof stamp, "%.3s %2d %02d:%02d:%02d", MonthAbbrev(tm.tm_mon).data(),
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string record = format::Sprintf("<%d>%s %s[%d]: %s", kSyslogFacilityDaemon * 8 + severity,
                                       stamp, tag, static_cast<int>(::getpid()), msg);
  if (!msg.ends_with('\n')) record += '\n';
  return record;
}

std::unique_ptr<backendSyslog> backendSyslog::New(const std::string& name) {
  std::unique_ptr<backendSyslog> b(new backendSyslog(name));
  if (!b->Connect()) return nullptr;
  return b;
}

// Drops the old socket first, so after a failure writer_ is empty and the next Send reports
// ENOTCONN.
Status backendSyslog::Connect() {
  writer_.Reset();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSyslogSocket, sizeof addr.sun_path - 1);
  int saved = 0;
  // The daemon's socket is a datagram socket on most systems, a stream
  // socket on some.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    sys::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) {
      int err = errno;
      return Fail(Error::Sys("socket", kSyslogSocket, err));
    }
    // A daemon that stopped reading must not stall the program: give up on a
    // record after a second instead of blocking for ever.
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      writer_ = std::move(fd);
      return {};
    }
    // Overwritten by each attempt, so the error returned is that of the stream socket, the last
    // type tried.
    saved = errno;
  }
  return Fail(Error::Sys("dial", kSyslogSocket, saved));
}

Status backendSyslog::Send(const std::string& record) {
  if (!writer_) return Fail(Error::Sys("write", kSyslogSocket, ENOTCONN));
  std::string_view rest = record;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed stream peer into an EPIPE error; without it SIGPIPE could end
    // the program.
    ssize_t n = ::send(writer_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", kSyslogSocket, errno));
    }
    // A stream socket may take only part of the record; the loop then sends the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status backendSyslog::log(Priority p, const std::string& msg) {
  Result<std::string> record = FormatSyslogRecord(p, name_, msg);
  if (!record) return Fail(record.error());
  if (Send(*record)) return {};
  if (Status s = Connect(); !s) return s;
  return Send(*record);
}

Status backendSyslog::close() {
  // Closing is not final: a later log call finds no socket and connects again.
  writer_.Reset();
  return {};
}

}  // namespace orvane::log
