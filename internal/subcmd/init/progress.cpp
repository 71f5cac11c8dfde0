/*
 * Counts the entries of a tree and reports how far a merge has come while it runs. ProgressSinks
 * decides from the environment where the text goes; MergeProgress then runs a thread that wakes at
 * intervals, reads a counter updated elsewhere and writes a line to each sink. The destructor
 * stops the thread before the closing output, so the two never write at the same time.
 */
#include "internal/subcmd/init/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace orvane::subcmd::init {

namespace {

// Adds to the caller's n through the whole recursion. An entry is counted before its type is
// looked at, so a mount point counts as one entry although nothing below it does.
Status CountDir(int fd, dev_t dev, const std::string& path, uint64_t& n) {
  // closedir closes the descriptor its stream was given, and fd belongs to the caller and is still
  // needed for fstatat and openat, so the stream gets a duplicate.
  sys::UniqueFd dup(::dup(fd));
  if (!dup) return Fail(SysErr("dup", path));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Fail(SysErr("fdopendir", path));
  // The stream owns the descriptor from here on; without the release it would be closed twice.
  dup.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the calls in the body may leave it set.
  for (errno = 0; struct dirent* e = ::readdir(d); errno = 0) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++n;
    // Some file systems report no type, so DT_UNKNOWN has to go on to fstatat.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != dev) {
      continue;
    }
    // O_NOFOLLOW keeps the walk in the tree if the name has become a link since fstatat. A
    // directory that cannot be opened is left out of the count, which is only an estimate.
    sys::UniqueFd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    if (auto s = CountDir(sub.get(), dev, pathutil::Join(path, e->d_name), n); !s) return s;
  }
  if (errno != 0) return Fail(SysErr("readdir", path));
  return {};
}

// One datagram to systemd's notify socket; a failure only means that no one
// sees the status.
void Notify(const std::string& socket_path, const std::string& message) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the terminating null, which otherwise comes
  // from the zeroed structure.
  if (socket_path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // The length covers just the bytes of the name: in an abstract address trailing zeros would be
  // part of the name and match no socket.
  const auto len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_path.size());
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&addr), len);
}

void WriteErr(const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Result<uint64_t> countEntries(const std::string& dir) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", dir));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysErr("fstat", dir));
  uint64_t n = 0;
  if (auto s = CountDir(fd.get(), st.st_dev, dir, n); !s) return Fail(s.error());
  return n;
}

ProgressSinks ProgressSinks::FromEnvironment() {
  ProgressSinks s;
  if (const char* n = std::getenv("NOTIFY_SOCKET"); n != nullptr) s.notify_socket = n;
  s.terminal = ::isatty(STDERR_FILENO) == 1;
  // The boot script runs in the initramfs with the root below ORVANE_BOOT_ROOT.
  const char* root = std::getenv("ORVANE_BOOT_ROOT");
  const bool initramfs =
      (root != nullptr && *root != '\0') || ::access("/etc/initrd-release", F_OK) == 0;
  s.console = initramfs && s.notify_socket.empty() && !s.terminal;
  return s;
}

std::string progressLine(const std::string& name, uint64_t done, uint64_t total) {
  // The count ahead of the merge is of C as it was: in the move mode C
  // shrinks, and the walk may meet more than was counted.
  if (done > total) total = done;
  return "merging " + name + ": " + std::to_string(done) + " of ~" + std::to_string(total) +
         " entries";
}

// The counter is kept by reference and must outlive this object. The thread starts in the body,
// when all members it uses are set up.
MergeProgress::MergeProgress(ProgressSinks sinks, std::string name, uint64_t total,
                             const std::atomic<uint64_t>& done)
    : sinks_(std::move(sinks)), name_(std::move(name)), total_(total), done_(done) {
  if (sinks_.any()) thread_ = std::thread([this] { Loop(); });
}

// Setting stop_ under the mutex means the loop cannot miss the wake-up between testing it and
// going to sleep. Without a thread there was no sink, so Finish is skipped too.
MergeProgress::~MergeProgress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  Finish();
}

void MergeProgress::Loop() {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // One tick serves all sinks and the terminal's comes first: with both a terminal and a socket,
  // the socket also gets a message every 500 ms.
  const auto tick = sinks_.terminal ? 500ms : !sinks_.notify_socket.empty() ? 2s : 10s;
  auto console_at = Clock::now() + 10s;
  std::unique_lock<std::mutex> lock(mu_);
  // The wait ends early only on stop_, so a merge shorter than one tick shows no progress line.
  while (!cv_.wait_for(lock, tick, [this] { return stop_; })) {
    const std::string line = progressLine(name_, done_.load(std::memory_order_relaxed), total_);
    if (!sinks_.notify_socket.empty()) Notify(sinks_.notify_socket, "STATUS=" + line);
    // The carriage return and the erase sequence clear the old line first, so a shorter one leaves
    // no remains.
    if (sinks_.terminal) WriteErr("\r\033[K" + line);
    if (sinks_.console && Clock::now() >= console_at) {
      WriteErr(line + "\n");
      console_at = Clock::now() + 10s;
    }
  }
}

void MergeProgress::Finish() {
  if (!sinks_.notify_socket.empty()) {
    Notify(sinks_.notify_socket, "STATUS=merged " + name_ + ": " +
                                     std::to_string(done_.load(std::memory_order_relaxed)) +
                                     " entries");
  }
  if (sinks_.terminal) WriteErr("\r\033[K");
}

}  // namespace orvane::subcmd::init
