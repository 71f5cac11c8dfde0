#include "pkg/log/backend_syslog.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "pkg/sys/fd.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::log {
namespace {

const char* kStamp =
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

TEST(SyslogRecordTest, PriorityValues) {
  const std::string pid = std::to_string(::getpid());
  const struct {
    int priority;
    const char* pri;  // null: invalid level
  } rows[] = {{1, "<24>"}, {2, "<24>"}, {3, "<27>"},  {4, "<28>"},
              {5, "<30>"}, {6, "<31>"}, {0, nullptr}, {7, nullptr}};
  for (const auto& r : rows) {
    Result<std::string> got = FormatSyslogRecord(static_cast<Priority>(r.priority), "init", "m");
    if (r.pri == nullptr) {
      ASSERT_FALSE(got) << r.priority;
      EXPECT_TRUE(got.error().Is(ErrInvalidLogLevel()));
      continue;
    }
    ASSERT_TRUE(got) << r.priority;
    std::regex want(std::string(r.pri) + kStamp + " init\\[" + pid + "\\]: m\n");
    EXPECT_TRUE(std::regex_match(*got, want)) << r.priority << ": " << *got;
  }
}

TEST(SyslogRecordTest, LineFeedOnlyWhenMissing) {
  Result<std::string> got = FormatSyslogRecord(Priority::kInfo, "t", "two\nlines\n");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with(": two\nlines\n")) << *got;
}

/// A datagram socket bound at `path`, receiving with a timeout.
sys::UniqueFd Receiver(const std::string& path) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::string Receive(const sys::UniqueFd& fd) {
  char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return "recv failed: " + std::string(std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

/// Puts sockets in place of /dev/log inside this process's private mount
/// namespace: bind mounts over the existing path, or, where there is none, a
/// tmpfs over /dev holding an empty file to bind over. Everything is detached
/// again at the end; the host's socket is never touched.
class DevLogStandIn {
 public:
  DevLogStandIn() {
    struct stat st;
    if (::stat(kSyslogSocket, &st) != 0) {
      testutil::MountTmpfs("/dev");
      dev_mounted_ = true;
      testutil::WriteFile(kSyslogSocket, "");
    }
  }
  ~DevLogStandIn() {
    Detach();
    if (dev_mounted_) ::umount2("/dev", MNT_DETACH);
  }
  /// Binds the socket file `path` over /dev/log (replacing an earlier one).
  void Bind(const std::string& path) {
    Detach();
    ASSERT_EQ(::mount(path.c_str(), kSyslogSocket, nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    bound_ = true;
  }
  void Detach() {
    if (bound_) ::umount2(kSyslogSocket, MNT_DETACH);
    bound_ = false;
  }

 private:
  bool dev_mounted_ = false;
  bool bound_ = false;
};

[[gnu::noinline]] void LogError(Logger& l, const char* msg) {
  l.Errorf("%s", msg);
  asm volatile("" ::: "memory");  // no tail call: this frame's caller is reported
}

TEST(SyslogBackendTest, RecordsReachTheLocalSocket) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir tmp;
  DevLogStandIn dev_log;
  sys::UniqueFd first = Receiver(tmp / "first.sock");
  ASSERT_NO_FATAL_FAILURE(dev_log.Bind(tmp / "first.sock"));

  Logger l("orvane-writable", Priority::kDebug);
  ASSERT_TRUE(l.AddBackendSyslog());
  EXPECT_EQ(l.BackendKinds(), std::vector<std::string>{"syslog"});
  const std::string pid = std::to_string(::getpid());
  int line = __LINE__ + 1;
  l.Infof("mounted %s", "/var");
  std::string got = Receive(first);
  EXPECT_TRUE(std::regex_match(
      got,
      std::regex(std::string("<30>") + kStamp + " orvane-writable\\[" + pid +
                 "\\]: backend_syslog_test\\.cpp:" + std::to_string(line) + ": mounted /var\n")))
      << got;

  LogError(l, "failed");
  got = Receive(first);
  EXPECT_TRUE(std::regex_search(got, std::regex(std::string("^<27>") + kStamp)));
  EXPECT_NE(got.find(": failed\n  ->  "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n"));

  // The daemon goes away and comes back on a new socket: one reconnect.
  first.Reset();
  sys::UniqueFd second = Receiver(tmp / "second.sock");
  ASSERT_NO_FATAL_FAILURE(dev_log.Bind(tmp / "second.sock"));
  l.Warningf("after restart");
  got = Receive(second);
  EXPECT_TRUE(std::regex_search(got, std::regex(std::string("^<28>") + kStamp)));
  EXPECT_TRUE(got.ends_with(": after restart\n")) << got;

  // No daemon: the write fails quietly, logging goes on.
  second.Reset();
  l.Infof("lost");
  sys::UniqueFd third = Receiver(tmp / "third.sock");
  ASSERT_NO_FATAL_FAILURE(dev_log.Bind(tmp / "third.sock"));
  l.Infof("found again");
  got = Receive(third);
  EXPECT_TRUE(got.ends_with(": found again\n")) << got;
}

TEST(SyslogBackendTest, NewLoggerConnectsWhenTheDaemonIsReachable) {
  ORVANE_REQUIRE_ROOT();
  testutil::ScopedLogEnv env;
  testutil::TempDir tmp;
  DevLogStandIn dev_log;
  {
    // A socket nobody reads from any more refuses the connection.
    sys::UniqueFd gone = Receiver(tmp / "gone.sock");
    ASSERT_NO_FATAL_FAILURE(dev_log.Bind(tmp / "gone.sock"));
  }
  Logger& without = NewLogger("test/no-daemon");
  EXPECT_TRUE(without.BackendKinds().empty());
  EXPECT_FALSE(without.AddBackendSyslog());

  sys::UniqueFd daemon = Receiver(tmp / "daemon.sock");
  ASSERT_NO_FATAL_FAILURE(dev_log.Bind(tmp / "daemon.sock"));
  Logger& with = NewLogger("test/daemon");
  EXPECT_EQ(with.BackendKinds(), std::vector<std::string>{"syslog"});
  int line = __LINE__ + 1;
  with.Infof("hello");
  std::string got = Receive(daemon);
  EXPECT_TRUE(got.ends_with(" test/daemon[" + std::to_string(::getpid()) +
                            "]: backend_syslog_test.cpp:" + std::to_string(line) + ": hello\n"))
      << got;
}

}  // namespace
}  // namespace orvane::log
