#include "internal/overlay/readahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/sys/entry.h"

namespace orvane::overlay {
namespace {

// One directory's listing: its names in one buffer.
struct Listing {
  struct Entry {
    uint64_t ino;
    uint32_t at;  // the name's offset in names
    unsigned char type;
  };
  std::string names;
  std::vector<Entry> entries;

  const char* name(const Entry& e) const { return names.data() + e.at; }
  void SortByName() {
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& x, const Entry& y) { return std::strcmp(name(x), name(y)) < 0; });
  }
};

// The dirent records of getdents64, as the kernel lays them out.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Reads the listing of the directory open at `fd`, without "." and "..";
// false where reading fails.
bool List(int fd, Listing& out) {
  thread_local std::vector<char> buf(32 << 10);
  out.names.clear();
  out.entries.clear();
  for (;;) {
    long n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      out.entries.push_back({d->d_ino, static_cast<uint32_t>(out.names.size()), d->d_type});
      out.names.append(nm).push_back('\0');
    }
  }
}

ReadAhead::Fd Share(sys::UniqueFd fd) {
  if (!fd) return nullptr;
  return std::make_shared<const sys::UniqueFd>(std::move(fd));
}

// Opens directory `name` of `parent` where it is a directory on device `dev`.
sys::UniqueFd OpenDir(const ReadAhead::Fd& parent, const char* name, dev_t dev) {
  if (!parent) return {};
  sys::UniqueFd fd(::openat(parent->get(), name, sys::kDirOpenFlags));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != dev)) fd.Reset();
  return fd;
}

dev_t DevOf(const ReadAhead::Fd& fd) {
  struct stat st;
  return fd && ::fstat(fd->get(), &st) == 0 ? st.st_dev : 0;
}

// A number the environment variable `name` holds, if any.
std::optional<size_t> FromEnv(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(env, &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return n;
}

size_t Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set)
                                                             : ::sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<size_t>(cpus) : 1;
}

}  // namespace

ReadAhead::ReadAhead(Fd c, Fd b, Fd a, Options opts) : opts_(opts) {
  if (opts_.waiting == 0) opts_.waiting = 1;
  dev_c_ = DevOf(c);
  dev_b_ = DevOf(b);
  dev_a_ = DevOf(a);
  stack_.reserve(opts_.waiting);
  stack_.push_back({std::move(c), std::move(b), std::move(a), "."});
  threads_.reserve(opts_.threads);
  for (size_t i = 0; i < opts_.threads; ++i) threads_.emplace_back([this] { Loop(); });
}

ReadAhead::~ReadAhead() {
  Stop();
  for (auto& t : threads_) t.join();
}

std::unique_ptr<ReadAhead> ReadAhead::Start(const std::string& c, int b_root, const std::string& a,
                                            Options opts) {
  if (opts.threads == 0) return nullptr;
  Fd fc = Share(sys::UniqueFd(::open(c.c_str(), sys::kDirOpenFlags)));
  if (!fc) return nullptr;
  Fd fb = b_root >= 0 ? Share(sys::UniqueFd(::fcntl(b_root, F_DUPFD_CLOEXEC, 0))) : nullptr;
  Fd fa = a.empty() ? nullptr : Share(sys::UniqueFd(::open(a.c_str(), sys::kDirOpenFlags)));
  return std::make_unique<ReadAhead>(std::move(fc), std::move(fb), std::move(fa), opts);
}

void ReadAhead::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_.load() || (stack_.empty() && busy_ == 0); });
}

void ReadAhead::Stop() {
  stop_.store(true);
  std::vector<Dir> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(stack_);
  }
  cv_.notify_all();
}

bool ReadAhead::Push(Dir&& d) {
  {
    std::lock_guard lock(mu_);
    if (stop_.load() || stack_.size() >= opts_.waiting) return false;
    stack_.push_back(std::move(d));
    most_waiting_ = std::max(most_waiting_, stack_.size());
  }
  cv_.notify_one();
  return true;
}

bool ReadAhead::WaitForWalk(uint64_t n) {
  auto near = [&] { return n <= entered_.load() + opts_.lead; };
  if (near()) return !stop_.load();
  ++gated_;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_.load() || near(); });
  }
  --gated_;
  return !stop_.load();
}

void ReadAhead::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_.load() || !stack_.empty() || busy_ == 0; });
    if (stop_.load() || stack_.empty()) break;  // stopped, or everything read
    Dir d = std::move(stack_.back());
    stack_.pop_back();
    ++busy_;
    lock.unlock();
    Read(d);
    d = {};  // its descriptors closed outside the lock
    lock.lock();
    --busy_;
    if (busy_ == 0 && stack_.empty()) cv_.notify_all();
  }
  cv_.notify_all();
}

void ReadAhead::Read(const Dir& d) {
  if (stop_.load(std::memory_order_relaxed)) return;
  const char* name = d.name.c_str();
  Fd c = Share(OpenDir(d.c, name, dev_c_));
  if (!c) return;
  ++dirs_;
  Listing lc;
  if (!List(c->get(), lc)) return;
  if (!opts_.entries) {
    // The check before the walk lists each directory's attribute names.
    char attrs[1024];
    (void)::flistxattr(c->get(), attrs, sizeof(attrs));
  }
  Fd b = opts_.entries ? Share(OpenDir(d.b, name, dev_b_)) : nullptr;
  Fd a = opts_.entries ? Share(OpenDir(d.a, name, dev_a_)) : nullptr;

  // The directories below first, so that other threads can start on them;
  // in reverse order, so that the first in the walk's order comes off the
  // stack first.
  lc.SortByName();
  std::vector<Dir> own;  // those that did not fit: read here, after
  bool whiteouts = false;
  for (auto it = lc.entries.rbegin(); it != lc.entries.rend(); ++it) {
    if (it->type == DT_CHR) whiteouts = true;
    if (it->type != DT_DIR && it->type != DT_UNKNOWN) continue;
    Dir child{c, b, a, lc.name(*it)};
    if (!Push(std::move(child))) own.push_back({c, b, a, lc.name(*it)});
  }
  const uint64_t n = opts_.entries ? started_++ : 0;
  // Once the files' content has been found in the cache directory after
  // directory, only every few directories are read ahead, to notice when
  // that changes: reading what the cache holds only costs the walk
  // processor time.
  const bool cached = opts_.warm_skip && warm_streak_.load() >= kWarmStreak && n % kWarmStreak != 0;
  if (!opts_.entries || cached || !WaitForWalk(n)) {
    lc = {};
    for (const Dir& child : own) Read(child);
    return;
  }

  // Statuses in the order of the inodes, which is their order on the disk.
  auto stat_all = [&](int fd, std::vector<std::pair<uint64_t, const char*>>& todo) {
    std::sort(todo.begin(), todo.end());
    for (const auto& [ino, nm] : todo) {
      if (stop_.load(std::memory_order_relaxed)) return;
      struct stat st;
      (void)::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW);
      ++statuses_;
    }
  };
  std::vector<std::pair<uint64_t, const char*>> todo;
  todo.reserve(lc.entries.size());
  for (const auto& e : lc.entries) {
    if (e.type == DT_DIR || (opts_.data && e.type == DT_REG)) continue;
    todo.emplace_back(e.ino, lc.name(e));
  }
  stat_all(c->get(), todo);
  if (opts_.data) {
    // The start of each regular file, as the copy will read it: opened as
    // the copy opens it (no link followed, no pipe waited for), its status
    // from the open file.
    todo.clear();
    for (const auto& e : lc.entries) {
      if (e.type == DT_REG) todo.emplace_back(e.ino, lc.name(e));
    }
    std::sort(todo.begin(), todo.end());
    size_t looked = 0;
    size_t held = 0;  // files whose start the cache held already
    for (const auto& [ino, nm] : todo) {
      if (stop_.load(std::memory_order_relaxed)) break;
      sys::UniqueFd f(
          ::openat(c->get(), nm, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st;
      if (!f || ::fstat(f.get(), &st) != 0) continue;
      ++statuses_;
      if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      ++files_;
      ++looked;
      char byte;
      struct iovec iov = {&byte, 1};
      if (::preadv2(f.get(), &iov, 1, 0, RWF_NOWAIT) == 1) {
        ++held;
        continue;
      }
      (void)::readahead(f.get(), 0,
                        std::min<size_t>(static_cast<size_t>(st.st_size), opts_.data_bytes));
    }
    if (looked > 0) {
      if (held == looked) {
        ++warm_streak_;
      } else {
        warm_streak_.store(0);
      }
    }
  }
  Listing lb;
  if (b && List(b->get(), lb)) {
    // B's entries at the names C has: the walk looks at them or replaces
    // them.
    lb.SortByName();
    todo.clear();
    size_t i = 0;
    for (const auto& e : lb.entries) {
      const char* nm = lb.name(e);
      while (i < lc.entries.size() && std::strcmp(lc.name(lc.entries[i]), nm) < 0) ++i;
      if (i == lc.entries.size()) break;
      if (std::strcmp(lc.name(lc.entries[i]), nm) != 0) continue;
      // Where both are directories, the directory's own read opens B's.
      if (e.type == DT_DIR && lc.entries[i].type == DT_DIR) continue;
      todo.emplace_back(e.ino, nm);
    }
    stat_all(b->get(), todo);
  }
  // A's listing is read where a plan looks at A: below a directory B does
  // not have, and beside a whiteout.
  if (a && (!b || whiteouts)) {
    Listing la;
    (void)List(a->get(), la);
  }
  lc = {};
  lb = {};
  todo = {};
  for (const Dir& child : own) Read(child);
}

ReadAhead::Options ReadAhead::ForCheck() { return {.threads = ReadAheadThreads()}; }

ReadAhead::Options ReadAhead::ForWalk(bool data) {
  return {.threads = ReadAheadThreads(),
          .entries = true,
          .data = data,
          .lead = ReadAheadLead(),
          .warm_skip = true};
}

// Four threads keep enough requests in flight on two processors as on
// fifteen; they wait for the disk, not for a processor.
size_t DefaultReadAheadThreads(size_t /*cpus*/) { return 4; }

size_t ReadAheadThreads() {
  if (auto n = FromEnv("ORVANE_MERGE_READAHEAD")) return std::min<size_t>(*n, 64);
  return DefaultReadAheadThreads(Cpus());
}

size_t ReadAheadLead() {
  if (auto n = FromEnv("ORVANE_MERGE_READAHEAD_LEAD")) return std::min<size_t>(*n, 1 << 20);
  return ReadAhead::Options{}.lead;
}

}  // namespace orvane::overlay
