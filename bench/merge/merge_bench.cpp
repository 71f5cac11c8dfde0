// Benchmark helper for the overlay layer merger.
//
//   orvane_merge_bench gen DIR ENTRIES [SEED]
//       Writes a realistic upper layer DIR/upper of about ENTRIES entries over
//       a lower layer DIR/lower of twice as many: mostly files of about 8 KiB,
//       a few of several MiB, symbolic links, whiteouts, a few opaque
//       directories, type changes (files over directories and directories
//       over files), user attributes, and a third of the upper files
//       replacing files of the lower layer. DIR/upper.count holds the number
//       of entries of the upper layer.
//   orvane_merge_bench merge MODE A B C
//       Runs the merger (MODE link, copy or move; A "-" for a two-layer
//       merge) and prints its time, entries per second of C and peak memory.
//       The entry count comes from C/../upper.count when present (so that
//       counting does not add to the system calls measured), else from a walk
//       of C before the merge.
//   orvane_merge_bench floor B C
//       The least a crash-safe copy of C into B must do, for comparison: per
//       directory one listing of C and of B; per regular file an open, a
//       status, an attribute listing, an unnamed file with its final mode,
//       the content by copy_file_range, then a link to its name, or where B
//       has the name a link to a temporary name, an exchange of the two names
//       and the unlink of the old file, on a second thread behind a bounded
//       queue as the merger's (freeing a file's blocks may wait for the
//       device's discard); whiteouts unlinked; then one syncfs.
//       No owners, no attribute values, no checks of any kind: a floor, not
//       a merger (type changes between files and directories are skipped).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/overlay/merger.h"

namespace {

uint64_t g_state = 1;
uint64_t Next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
bool Chance(unsigned per_mille) { return Below(1000) < per_mille; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "orvane_merge_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string g_pattern;  // 8 MiB of pseudo-random bytes, sliced for contents

// False when the file cannot be created because a parent is not a
// directory (an earlier type change put a file there).
bool WriteFile(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == ENOTDIR || errno == ENOENT)) return false;
  if (fd < 0) Die("creating " + path);
  size_t off = Below(g_pattern.size() / 2);
  while (size > 0) {
    size_t n = std::min(size, g_pattern.size() - off);
    if (write(fd, g_pattern.data() + off, n) != static_cast<ssize_t>(n)) Die("writing " + path);
    size -= n;
    off = 0;
  }
  close(fd);
  return true;
}

size_t SmallSize() { return 1024 + Below(15 * 1024); }  // 1 to 16 KiB, about 8 on average
size_t BigSize() { return (2 + Below(5)) << 20; }       // 2 to 6 MiB

void MkDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + path);
}

// A directory skeleton: `count` directories, up to four levels deep.
std::vector<std::string> Dirs(const std::string& prefix, size_t count) {
  std::vector<std::string> dirs;
  for (size_t i = 0; i < count; ++i) {
    std::string d;
    if (dirs.empty() || Chance(200)) {
      d = prefix + "d" + std::to_string(i);
    } else {
      const std::string& parent = dirs[Below(dirs.size())];
      if (std::count(parent.begin(), parent.end(), '/') >= 4) {
        d = prefix + "d" + std::to_string(i);
      } else {
        d = parent + "/s" + std::to_string(i);
      }
    }
    dirs.push_back(d);
  }
  return dirs;
}

int Gen(const std::string& dir, size_t entries, uint64_t seed) {
  g_state = seed;
  g_pattern.resize(8 << 20);
  for (size_t i = 0; i < g_pattern.size(); i += 8) {
    uint64_t v = Next();
    std::memcpy(&g_pattern[i], &v, 8);
  }
  std::string lower = dir + "/lower", upper = dir + "/upper";
  MkDir(dir);
  MkDir(lower);
  MkDir(upper);

  // Lower: 2 * entries, one directory per 20 entries.
  size_t lower_entries = 2 * entries;
  std::vector<std::string> ldirs = Dirs("", lower_entries / 20);
  for (const std::string& d : ldirs) MkDir(lower + "/" + d);
  std::vector<std::string> lfiles;
  for (size_t i = ldirs.size(); i < lower_entries; ++i) {
    std::string p = ldirs[Below(ldirs.size())] + "/f" + std::to_string(i);
    if (Chance(30)) {
      if (symlink("../target", (lower + "/" + p).c_str()) != 0) Die("symlink " + p);
      continue;
    }
    WriteFile(lower + "/" + p, Chance(1) ? BigSize() : SmallSize());
    lfiles.push_back(p);
  }

  // Upper: the lower directories that its entries need (as an overlay's
  // copy-up leaves them), its own new directories, and entries.
  size_t made = 0;
  auto ensure_parents = [&](const std::string& rel) {
    for (size_t s = rel.find('/'); s != std::string::npos; s = rel.find('/', s + 1)) {
      std::string p = upper + "/" + rel.substr(0, s);
      if (mkdir(p.c_str(), 0755) == 0) ++made;
    }
  };
  std::vector<std::string> udirs = Dirs("u", entries / 25);
  for (const std::string& d : udirs) {
    ensure_parents(d + "/x");
  }
  // A few opaque directories replacing lower directories, with content.
  for (int i = 0; i < 5 && i < static_cast<int>(ldirs.size()); ++i) {
    const std::string& d = ldirs[Below(ldirs.size())];
    std::string p = upper + "/" + d;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) continue;
    ensure_parents(d);
    MkDir(p);
    ++made;
    if (lsetxattr(p.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) Die("opaque " + p);
    for (int k = 0; k < 10; ++k) {
      WriteFile(p + "/o" + std::to_string(k), SmallSize());
      ++made;
    }
  }
  size_t i = 0;
  while (made < entries) {
    ++i;
    std::string rel;
    size_t roll = Below(1000);
    if (roll < 300 && !lfiles.empty()) {
      // A file replacing a lower file.
      rel = lfiles[Below(lfiles.size())];
    } else if (roll < 350 && !lfiles.empty()) {
      // A whiteout over a lower file.
      rel = lfiles[Below(lfiles.size())];
      ensure_parents(rel);
      if (mknod((upper + "/" + rel).c_str(), S_IFCHR | 0644, makedev(0, 0)) == 0) ++made;
      continue;
    } else if (roll < 400) {
      rel = udirs[Below(udirs.size())] + "/l" + std::to_string(i);
      ensure_parents(rel);
      if (symlink("/usr/lib/target", (upper + "/" + rel).c_str()) == 0) ++made;
      continue;
    } else if (roll < 403 && !lfiles.empty()) {
      // Type change: a directory where the lower layer has a file.
      rel = lfiles[Below(lfiles.size())];
      ensure_parents(rel);
      if (mkdir((upper + "/" + rel).c_str(), 0755) == 0) {
        ++made;
        if (WriteFile(upper + "/" + rel + "/inner", SmallSize())) ++made;
      }
      continue;
    } else if (roll < 405) {
      // Type change: a file where the lower layer has a directory.
      rel = ldirs[Below(ldirs.size())];
      struct stat st {};
      if (lstat((upper + "/" + rel).c_str(), &st) == 0) continue;
    } else {
      rel = udirs[Below(udirs.size())] + "/n" + std::to_string(i);
    }
    ensure_parents(rel);
    std::string p = upper + "/" + rel;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) continue;
    if (!WriteFile(p, Chance(1) ? BigSize() : SmallSize())) continue;
    if (Chance(100)) lsetxattr(p.c_str(), "user.origin", "bench", 5, 0);
    ++made;
  }
  std::ofstream(dir + "/upper.count") << made << "\n";
  std::printf("lower: %zu entries, upper: %zu entries\n", lower_entries, made);
  return 0;
}

size_t CountEntries(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int Merge(const std::string& mode_text, const std::string& a, const std::string& b,
          const std::string& c) {
  auto mode = orvane::overlay::ParseMergeMode(mode_text);
  if (!mode) {
    std::fprintf(stderr, "%s\n", mode.error().Text().c_str());
    return 2;
  }
  size_t entries = 0;
  std::ifstream count(std::filesystem::path(c).parent_path() / "upper.count");
  if (!(count >> entries)) entries = CountEntries(c);
  auto start = std::chrono::steady_clock::now();
  auto merger = orvane::overlay::NewMerger(a == "-" ? "" : a, b, c, *mode);
  if (!merger) {
    std::fprintf(stderr, "%s\n", merger.error().Text().c_str());
    return 1;
  }
  auto st = merger->Merge();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "merge failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("mode=%s entries=%zu seconds=%.3f entries_per_s=%.0f skipped=%llu maxrss_kib=%ld\n",
              mode_text.c_str(), entries, secs, secs > 0 ? entries / secs : 0.0,
              static_cast<unsigned long long>(merger->Skipped()), ru.ru_maxrss);
  return 0;
}

// The floor's walk of directory `c` into directory `b` (both open).
struct Floor {
  size_t entries = 0;
  unsigned long tmp = 0;
  std::vector<char> buf = std::vector<char>(32 * 1024);
  // Old files to unlink: (directory, name), the directory owned here.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> old;
  static constexpr size_t kMaxQueued = 384;
  std::condition_variable room;
  bool done = false;
  std::thread remover{[this] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return done || !old.empty(); });
      if (old.empty()) return;
      auto [dir, name] = std::move(old.front());
      old.pop_front();
      lock.unlock();
      room.notify_one();
      if (unlinkat(dir, name.c_str(), 0) != 0) Die("unlink " + name);
      close(dir);
      lock.lock();
    }
  }};

  // Each queued removal holds its directory open; as the merger's queue,
  // this one is bounded, and the walk waits while it is full.
  void Later(int dir, std::string name) {
    int own = dup(dir);
    if (own < 0) Die("dup");
    {
      std::unique_lock lock(mu);
      room.wait(lock, [this] { return old.size() < kMaxQueued; });
      old.emplace_back(own, std::move(name));
    }
    cv.notify_one();
  }
  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    remover.join();
  }

  // Names and types of the directory open at `fd`, sorted.
  std::vector<std::pair<std::string, unsigned char>> List(int fd) {
    std::vector<std::pair<std::string, unsigned char>> out;
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
      if (n <= 0) break;
      for (long pos = 0; pos < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buf.data() + pos);
        pos += d->d_reclen;
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
          out.emplace_back(d->d_name, d->d_type);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Dir(int c, int b) {
    auto cs = List(c);
    auto bs = List(b);
    auto in_b = [&](const std::string& name) -> int {
      auto it = std::lower_bound(bs.begin(), bs.end(), std::make_pair(name, (unsigned char)0),
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
      return it != bs.end() && it->first == name ? it->second : -1;
    };
    char names[1024];
    for (const auto& [name, type] : cs) {
      ++entries;
      const int bt = in_b(name);
      if (type == DT_DIR) {
        if (bt >= 0 && bt != DT_DIR) continue;
        if (bt < 0 && mkdirat(b, name.c_str(), 0755) != 0) Die("mkdir " + name);
        int cc = openat(c, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int bb = openat(b, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cc < 0 || bb < 0) Die("open " + name);
        Dir(cc, bb);
        close(cc);
        close(bb);
        continue;
      }
      if (bt == DT_DIR) continue;
      if (type == DT_CHR) {
        if (bt >= 0) unlinkat(b, name.c_str(), 0);
        continue;
      }
      const std::string tmp_name = ".floor-tmp." + std::to_string(++tmp);
      if (type == DT_LNK) {
        ssize_t n = readlinkat(c, name.c_str(), names, sizeof(names) - 1);
        if (n < 0) Die("readlink " + name);
        names[n] = '\0';
        if (symlinkat(names, b, tmp_name.c_str()) != 0 ||
            renameat(b, tmp_name.c_str(), b, name.c_str()) != 0)
          Die("symlink " + name);
        continue;
      }
      if (type != DT_REG) continue;
      int in = openat(c, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (in < 0 || fstat(in, &st) != 0) Die("open " + name);
      (void)flistxattr(in, names, sizeof(names));
      int out = openat(b, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, st.st_mode & 0777);
      if (out < 0) Die("open tmpfile in B");
      for (off_t left = st.st_size; left > 0;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0) Die("copy_file_range " + name);
        left -= n;
      }
      if (bt < 0) {
        if (linkat(out, "", b, name.c_str(), AT_EMPTY_PATH) != 0) Die("link " + name);
      } else {
        if (linkat(out, "", b, tmp_name.c_str(), AT_EMPTY_PATH) != 0 ||
            renameat2(b, tmp_name.c_str(), b, name.c_str(), RENAME_EXCHANGE) != 0)
          Die("replace " + name);
        Later(b, tmp_name);
      }
      close(in);
      close(out);
    }
  }
};

int FloorCopy(const std::string& b, const std::string& c) {
  umask(0);

  auto start = std::chrono::steady_clock::now();
  int bfd = open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int cfd = open(c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bfd < 0 || cfd < 0) Die("open " + b + " or " + c);
  Floor f;
  f.Dir(cfd, bfd);
  f.Finish();
  if (syncfs(bfd) != 0) Die("syncfs");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("floor entries=%zu seconds=%.3f\n", f.entries, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "gen") {
    return Gen(args[1], std::strtoull(args[2].c_str(), nullptr, 10),
               args.size() > 3 ? std::strtoull(args[3].c_str(), nullptr, 10) : 1);
  }
  if (args.size() == 5 && args[0] == "merge") return Merge(args[1], args[2], args[3], args[4]);
  if (args.size() == 3 && args[0] == "floor") return FloorCopy(args[1], args[2]);
  std::fprintf(stderr,
               "usage: orvane_merge_bench gen DIR ENTRIES [SEED]\n"
               "       orvane_merge_bench merge link|copy|move A|- B C\n"
               "       orvane_merge_bench floor B C\n");
  return 2;
}
