// The progress of a merge as systemd receives it on its notify socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/overlay/merger.h"
#include "internal/subcmd/init/merge_modification.h"
#include "pkg/sys/fd.h"
#include "tests/testutil/layertree.h"
#include "tests/testutil/testutil.h"

namespace orvane::subcmd::init {
namespace {

// A datagram socket standing in for systemd's, bound to `name` ("@x":
// abstract).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), len) == 0;
  }
  bool bound() const { return bound_; }
  // The next message, or "" after `ms` milliseconds without one.
  std::string Next(int ms) {
    struct pollfd p {
      fd_.get(), POLLIN, 0
    };
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  sys::UniqueFd fd_;
  bool bound_ = false;
};

TEST(Progress, Line) {
  EXPECT_EQ(ProgressLine("usr", 12000, 50000), "merging usr: 12000 of ~50000 entries");
  // More than counted (the upper grew, or the count was not made).
  EXPECT_EQ(ProgressLine("etc", 7, 0), "merging etc: 7 of ~7 entries");
}

TEST(Progress, CountsEntriesBelowADirectory) {
  testutil::TempDir t;
  testutil::BuildTree(t / "c", "f a \"a\"\nd d\nf d/b \"b\"\nl d/l -> a\nd d/e\n");
  auto n = CountEntries(t / "c");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 5u);
}

// Status lines reach the socket while the merge runs, at least every two
// seconds, and a last one says it ended; with a path and with an abstract
// address.
TEST(Progress, StatusLinesOnTheNotifySocket) {
  testutil::TempDir t;
  for (const std::string& name :
       {t / "notify", "@orvane-progress-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound()) << std::strerror(errno);
    std::atomic<uint64_t> done{0};
    std::vector<std::string> got;
    {
      ProgressSinks sinks;
      sinks.notify_socket = name;
      MergeProgress shown(sinks, "usr", 50000, done);
      done = 12000;
      got.push_back(sock.Next(3000));
      done = 30000;
      got.push_back(sock.Next(3000));
    }
    got.push_back(sock.Next(1000));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "STATUS=merging usr: 12000 of ~50000 entries");
    EXPECT_EQ(got[1], "STATUS=merging usr: 30000 of ~50000 entries");
    EXPECT_EQ(got[2], "STATUS=merged usr: 30000 entries");
  }
}

// The merger counts each entry of the upper it dealt with.
TEST(Progress, TheMergerCountsEachEntry) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "b", "f a \"old\"\nf gone \"g\"\n");
  testutil::BuildTree(t / "c", "f a \"new\"\nw gone\nd d\nf d/b \"b\"\nl d/l -> a\n");
  for (auto mode : {overlay::MergeMode::Copy, overlay::MergeMode::HardLink}) {
    auto merger = overlay::NewMerger("", t / "b", t / "c", mode);
    ASSERT_TRUE(merger) << merger.error().Text();
    std::atomic<uint64_t> done{0};
    merger->SetProgress(&done);
    auto s = merger->Merge();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(done.load(), 5u) << overlay::ToString(mode);
  }
}

// Under systemd (NOTIFY_SOCKET set) a merge ends with its status line.
TEST(Progress, AMergeUnderSystemdSendsItsStatus) {
  ORVANE_REQUIRE_ROOT();
  testutil::TempDir t;
  testutil::BuildTree(t / "b", "f a \"old\"\n");
  testutil::BuildTree(t / "c", "f a \"new\"\nd d\nf d/b \"b\"\n");
  NotifySocket sock(t / "notify");
  ASSERT_TRUE(sock.bound()) << std::strerror(errno);
  auto merger = overlay::NewMerger("", t / "b", t / "c", overlay::MergeMode::Copy);
  ASSERT_TRUE(merger) << merger.error().Text();
  ::setenv("NOTIFY_SOCKET", (t / "notify").c_str(), 1);
  auto s = MergeShowingProgress(*merger, "var");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(sock.Next(1000), "STATUS=merged var: 3 entries");
}

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Nowhere to show it: no thread runs and nothing reaches standard error;
// with a sink, one thread runs while the merge does.
TEST(Progress, NoThreadWithoutASink) {
  testutil::TempDir t;
  NotifySocket sock(t / "notify");
  ASSERT_TRUE(sock.bound()) << std::strerror(errno);
  ProgressSinks with_socket;
  with_socket.notify_socket = t / "notify";
  const struct {
    const char* name;
    ProgressSinks sinks;
    size_t threads;
  } kCases[] = {{"no sink", {}, 0}, {"notify socket", with_socket, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
    sys::UniqueFd read_end(err[0]), write_end(err[1]);
    sys::UniqueFd saved(::dup(STDERR_FILENO));
    ASSERT_TRUE(saved);
    const size_t before = Threads();
    size_t during = 0;
    {
      std::atomic<uint64_t> done{0};
      ::dup2(write_end.get(), STDERR_FILENO);
      MergeProgress shown(c.sinks, "usr", 1, done);
      during = Threads();
    }
    ::dup2(saved.get(), STDERR_FILENO);
    EXPECT_EQ(during, before + c.threads);
    char buf[64];
    EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), -1) << "something was written";
  }
}

}  // namespace
}  // namespace orvane::subcmd::init
