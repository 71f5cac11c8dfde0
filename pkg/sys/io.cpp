#include "pkg/sys/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::sys {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::expected<std::string, int> ReadAll(int fd, size_t cap, size_t size_hint) {
  constexpr size_t kBlock = 65536;
  std::string out;
  // One byte past the expected end, so that the read that finds the end
  // needs no second allocation.
  out.resize(std::min(cap, std::max(size_hint, kBlock)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + std::max(out.size(), kBlock));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > cap) return std::unexpected(kTooLarge);
  }
  out.resize(got);
  return out;
}

int ReadLinkAt(int dir, const char* name, std::string& out) {
  size_t size = std::max<size_t>(out.capacity(), 256);
  for (;;) {
    out.resize(size);
    const ssize_t n = ::readlinkat(dir, name, out.data(), size);
    if (n < 0) return errno;
    // A target that fills the buffer may have been cut: read again with room.
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return 0;
    }
    size *= 2;
  }
}

std::expected<std::string, int> ReadLinkAt(int dir, const char* name) {
  std::string out;
  if (int err = ReadLinkAt(dir, name, out); err != 0) return std::unexpected(err);
  return out;
}

}  // namespace orvane::sys
