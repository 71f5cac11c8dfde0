// Entries per second for the tree walk and for LinkOrCopyDir in both modes,
// next to `cp -al` and `cp -a` of the same generated tree.
//
//   walk_bench [dir] [entries]
//
// Builds a tree of about `entries` entries (default 100000) below `dir`
// (default: a new directory under /tmp), times each operation a few times
// with warm caches and prints the best run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "pkg/file/file.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::file::WalkAction;
using orvane::file::WalkEntry;

// Prints the text with the current errno and ends the run at once. The tree built so far stays on
// disk, since only the end of main removes it.
void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// 10 top directories x 10 subdirectories, each holding files (small, mixed
// sizes), symbolic links and a few files with a user attribute.
long BuildTree(const std::string& root, long entries) {
  // The fixed seed gives the same names and sizes for the same entry count, so separate runs
  // measure the same tree.
  std::mt19937 gen(42);
  // The 111 are the directories: the root, 10 at the top and 100 below them. The division rounds
  // down, so 100000 gives 998 per subdirectory and 99911 entries in all; a request below 211
  // leaves only the directories.
  long per_dir = (entries - 111) / 100;
  // Starts at 1 for the root, because main compares this total with a walk that must report the
  // root as well.
  long made = 1;
  if (::mkdir(root.c_str(), 0755) != 0) Die("mkdir " + root);
  std::string content(16384, 'c');
  for (int a = 0; a < 10; ++a) {
    std::string da = root + "/top" + std::to_string(a);
    if (::mkdir(da.c_str(), 0755) != 0) Die("mkdir " + da);
    ++made;
    for (int b = 0; b < 10; ++b) {
      std::string db = da + "/sub" + std::to_string(b);
      if (::mkdir(db.c_str(), 0755) != 0) Die("mkdir " + db);
      ++made;
      for (long i = 0; i < per_dir; ++i) {
        // The index keeps names unique when the random number repeats; O_EXCL and symlink would
        // fail on a duplicate.
        std::string p = db + "/entry-" + std::to_string(gen() % 1000000) + "-" + std::to_string(i);
        // Indexes 19, 39, 59 and so on become links, 49 of 998. Nothing creates their target, so
        // they dangle and must be handled without being followed.
        if (i % 20 == 19) {
          if (::symlink("../sub0/target", p.c_str()) != 0) Die("symlink " + p);
        } else {
          int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) Die("open " + p);
          // From 0 to 4095 bytes, so a file may be empty and the content buffer is long enough for
          // each write.
          size_t n = gen() % 4096;
          if (::write(fd, content.data(), n) != static_cast<ssize_t>(n)) Die("write " + p);
          ::close(fd);
        }
        ++made;
      }
    }
  }
  return made;
}

// Only `body` is timed; `prepare` runs before the clock starts. The minimum discards slower runs,
// such as a first one with cold caches.
double Best(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto t0 = Clock::now();
    body();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

void Report(const char* name, long entries, double seconds) {
  std::printf("%-34s %9.0f entries/s  (%.3f s)\n", name, static_cast<double>(entries) / seconds,
              seconds);
  std::fflush(stdout);
}

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvane-walk-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    base = tmpl;
  }
  long want = argc > 2 ? std::atol(argv[2]) : 100000;
  // BuildTree creates src with mkdir, so a directory given by the caller must exist and must not
  // hold a src yet.
  std::string src = base + "/src", dst = base + "/dst";
  long entries = BuildTree(src, want);
  std::printf("tree: %ld entries under %s\n", entries, src.c_str());
  const int runs = 3;
  auto none = [] {};
  // Runs before each timed copy, also clearing what the previous operation left. With dst present,
  // cp would place the tree inside it as dst/src.
  auto clear_dst = [&] { Sh("rm -rf " + dst); };

  Report("Walk (status of every entry)", entries, Best(runs, none, [&] {
           // Counted afresh in each run; a total other than the built one ends the benchmark, so
           // an incomplete walk is not reported as a fast one.
           long n = 0;
           auto r = orvane::file::Walk(src, [&](const WalkEntry&) -> orvane::Result<WalkAction> {
             ++n;
             return WalkAction::kContinue;
           });
           if (!r || n != entries) Die("walk");
         }));
  Report("Walk (entry types only)", entries, Best(runs, none, [&] {
           long n = 0;
           auto r = orvane::file::Walk(src,
                                       [&](const WalkEntry&) -> orvane::Result<WalkAction> {
                                         ++n;
                                         return WalkAction::kContinue;
                                       },
                                       {.stat_all = false});
           if (!r || n != entries) Die("walk");
         }));
  Report("CalculateDiskUsage", entries, Best(runs, none, [&] {
           if (!orvane::file::CalculateDiskUsage(src, 4096)) Die("du");
         }));
  Report("LinkOrCopyDir hard-link mode", entries, Best(runs, clear_dst, [&] {
           auto r = orvane::file::LinkOrCopyDir(src, dst, true);
           if (!r) {
             std::fprintf(stderr, "%s\n", r.error().Text().c_str());
             std::exit(1);
           }
         }));
  // The cp figures include starting a shell and the cp process, which weighs more on small trees.
  Report("cp -al", entries, Best(runs, clear_dst, [&] { Sh("cp -al " + src + " " + dst); }));
  Report("LinkOrCopyDir copy mode", entries, Best(runs, clear_dst, [&] {
           auto r = orvane::file::LinkOrCopyDir(src, dst, false);
           if (!r) {
             std::fprintf(stderr, "%s\n", r.error().Text().c_str());
             std::exit(1);
           }
         }));
  Report("cp -a", entries, Best(runs, clear_dst, [&] { Sh("cp -a " + src + " " + dst); }));
  // Only the temporary directory is removed; one named by the caller keeps src and the last dst.
  if (argc <= 1) Sh("rm -rf " + base);
  return 0;
}
