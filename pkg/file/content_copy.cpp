// Provisional: plain read/write loop (the fast version replaces it).
#include "pkg/file/content_copy.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane::file {

Status CopyFileContent(int src_fd, int dst_fd, off_t size) {
  std::vector<char> buf(1 << 16);
  off_t done = 0;
  while (done < size) {
    ssize_t n = pread(src_fd, buf.data(), buf.size(), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", "", errno));
    }
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = pwrite(dst_fd, buf.data() + w, static_cast<size_t>(n - w), done + w);
      if (m < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Sys("write", "", errno));
      }
      w += m;
    }
    done += n;
  }
  return {};
}

}  // namespace orvane::file
