// Time to copy one file (open, copy, close, as the copiers do) by read/write
// through one buffer against the in-kernel copy, over a range of sizes; prints
// the smallest size from which the kernel wins, the figure behind
// kInKernelCopyThreshold.
//
//   content_copy_bench [dir]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Microseconds per copy of `src` into `count` fresh files, one batch.
double Batch(const std::string& src, const std::string& dir, CopyMethod method, int count) {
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
  for (const auto& name : names) ::unlink(name.c_str());
  return us;
}

// Median per-copy time of each method over interleaved rounds (other load
// on the machine then hits all methods alike).
std::vector<double> Measure(const std::string& src, const std::string& dir, int count) {
  const CopyMethod methods[] = {CopyMethod::kReadWrite, CopyMethod::kCopyFileRange,
                                CopyMethod::kAuto};
  const int rounds = 15;
  std::vector<std::vector<double>> samples(3);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      int m = (r + k) % 3;
      samples[static_cast<size_t>(m)].push_back(Batch(src, dir, methods[m], count));
    }
  }
  std::vector<double> out;
  for (auto& v : samples) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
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
  for (long size = 1024; size <= 4L << 20; size *= 2) {
    std::string src = dir + "/src";
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string data(static_cast<size_t>(size), 'x');
    if (fd < 0 || ::write(fd, data.data(), data.size()) != size) Die("write " + src);
    ::close(fd);
    int count = size <= (256 << 10) ? 200 : 10;
    auto t = Measure(src, dir, count);
    double rw = t[0], cfr = t[1], aut = t[2];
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
