// Time to copy one file (open, copy, close, as the copiers do) by read/write
// through one buffer against the in-kernel copy, over a range of sizes; prints
// the smallest size from which the kernel wins, the figure behind
// kInKernelCopyThreshold.
//
//   content_copy_bench [dir]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/file/content_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::file::CopyMethod;

void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Microseconds per copy of `src` into fresh files, best of several batches.
double PerCopy(const std::string& src, const std::string& dir, CopyMethod method, int count) {
  double best = 1e100;
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(dir + "/dst-" + std::to_string(i));
    auto t0 = Clock::now();
    for (const auto& name : names) {
      int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) Die("open " + src);
      struct stat st;
      if (::fstat(in, &st) != 0) Die("fstat");
      int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) Die("open " + name);
      if (!orvane::file::CopyFileContentWith(in, out, st.st_size, method)) Die("copy");
      ::close(out);
      ::close(in);
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
    best = std::min(best, us);
    for (const auto& name : names) ::unlink(name.c_str());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/orvane-copy-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir = tmpl;
  }
  std::printf("%10s %14s %18s %10s\n", "size", "read/write us", "copy_file_range us", "auto us");
  long threshold = -1;
  for (long size = 1024; size <= 16L << 20; size *= 2) {
    std::string src = dir + "/src";
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string data(static_cast<size_t>(size), 'x');
    if (fd < 0 || ::write(fd, data.data(), data.size()) != size) Die("write " + src);
    ::close(fd);
    int count = size <= (256 << 10) ? 400 : 20;
    double rw = PerCopy(src, dir, CopyMethod::kReadWrite, count);
    double cfr = PerCopy(src, dir, CopyMethod::kCopyFileRange, count);
    double aut = PerCopy(src, dir, CopyMethod::kAuto, count);
    std::printf("%10ld %14.1f %18.1f %10.1f\n", size, rw, cfr, aut);
    std::fflush(stdout);
    if (cfr < rw && threshold < 0) threshold = size;
    if (cfr >= rw) threshold = -1;
  }
  std::printf("in-kernel copy wins from %ld bytes on (current threshold %ld)\n", threshold,
              static_cast<long>(orvane::file::kInKernelCopyThreshold));
  if (argc <= 1) {
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
