#include "pkg/file/content_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::file {

namespace {

constexpr size_t kBufferSize = size_t{256} * 1024;
// copy_file_range moves at most this much per call (keeps each call short
// and well inside ssize_t on every kernel).
constexpr size_t kMaxKernelChunk = size_t{1} << 30;

char* SharedBuffer() {
  // One buffer per thread, reused by every copy.
  thread_local std::unique_ptr<char[]> buf(new char[kBufferSize]);
  return buf.get();
}

// The kernel refuses an in-kernel copy between these descriptors; read/write
// still works.
bool KernelRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY ||
         err == EBADF;
}

// The paths the errors name: the source for the calls that read it, the
// destination for those that write it.
struct Names {
  std::string_view src;
  std::string_view dst;
};

// copy_file_range reads one and writes the other: its error names both.
std::string Both(const Names& names) {
  if (names.src.empty() || names.dst.empty())
    return std::string(names.src.empty() ? names.dst : names.src);
  return std::string(names.src) + " " + std::string(names.dst);
}

// Copies [off, off+len) by pread/pwrite. Stops early at the source's end.
Status ReadWriteRange(int src, int dst, off_t off, off_t len, const Names& names) {
  char* buf = SharedBuffer();
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(len, kBufferSize));
    ssize_t n = ::pread(src, buf, want, off);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::Sys("pread", names.src, err));
    }
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::pwrite(dst, buf + w, static_cast<size_t>(n - w), off + w);
      if (m < 0) {
        int err = errno;
        if (err == EINTR) continue;
        return Fail(Error::Sys("pwrite", names.dst, err));
      }
      w += m;
    }
    off += n;
    len -= n;
  }
  return {};
}

// Copies [off, off+len) with copy_file_range, switching to read/write for
// the rest as soon as the kernel refuses or reports a premature end.
Status KernelRange(int src, int dst, off_t off, off_t len, const Names& names) {
  while (len > 0) {
    loff_t in = off;
    loff_t out = off;
    size_t want = static_cast<size_t>(std::min<off_t>(len, static_cast<off_t>(kMaxKernelChunk)));
    ssize_t n = ::copy_file_range(src, &in, dst, &out, want, 0);
    if (n > 0) {
      off += n;
      len -= n;
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    // 0 is the source's end, or a file system that reports no content this
    // way (pseudo files); read/write settles which.
    if (n == 0 || KernelRefused(err)) return ReadWriteRange(src, dst, off, len, names);
    return Fail(Error::Sys("copy_file_range", Both(names), err));
  }
  return {};
}

// Copies the data segments of the source (SEEK_DATA/SEEK_HOLE) so holes stay
// holes, then sets the final size.
Status SegmentCopy(int src, int dst, off_t size, bool kernel, const Names& names) {
  off_t off = 0;
  while (off < size) {
    off_t data = ::lseek(src, off, SEEK_DATA);
    if (data < 0) {
      int err = errno;
      if (err == ENXIO) break;  // only a hole remains
      if (err != EINVAL && err != EOPNOTSUPP) return Fail(Error::Sys("lseek", names.src, err));
      data = off;  // no hole information: all data
    }
    if (data >= size) break;
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    Status st = kernel ? KernelRange(src, dst, data, hole - data, names)
                       : ReadWriteRange(src, dst, data, hole - data, names);
    if (!st) return st;
    off = hole;
  }
  if (::ftruncate(dst, size) != 0) {
    int err = errno;
    return Fail(Error::Sys("ftruncate", names.dst, err));
  }
  return {};
}

bool TryClone(int src, int dst) { return ::ioctl(dst, FICLONE, src) == 0; }

}  // namespace

namespace {

Status CopyKnown(int src_fd, int dst_fd, const struct stat& st, CopyMethod method,
                 const Names& names) {
  const off_t size = st.st_size;
  if (size <= 0) return {};
  if (method == CopyMethod::kClone) {
    if (!TryClone(src_fd, dst_fd)) {
      int err = errno;
      return Fail(Error::Sys("ioctl FICLONE", names.dst, err));
    }
    return {};
  }
  bool sparse = st.st_blocks * 512 < size;
  bool kernel = method == CopyMethod::kCopyFileRange ||
                (method == CopyMethod::kAuto && (sparse || size >= kInKernelCopyThreshold));
  // A clone shares the extents, holes included; file systems without it
  // refuse at once, which costs less than copying one block.
  if (method == CopyMethod::kAuto && kernel && TryClone(src_fd, dst_fd)) return {};
  if (sparse) return SegmentCopy(src_fd, dst_fd, size, kernel, names);
  // A small file in one copy_file_range rather than a read and a write:
  // one call, and no pass through a user buffer.
  if (method == CopyMethod::kAuto) return KernelRange(src_fd, dst_fd, 0, size, names);
  return kernel ? KernelRange(src_fd, dst_fd, 0, size, names)
                : ReadWriteRange(src_fd, dst_fd, 0, size, names);
}

}  // namespace

Status CopyFileContentWith(int src_fd, int dst_fd, off_t size, CopyMethod method) {
  if (size <= 0) return {};
  struct stat st;
  if (::fstat(src_fd, &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("fstat", "", err));
  }
  st.st_size = size;
  return CopyKnown(src_fd, dst_fd, st, method, {});
}

Status CopyFileContent(int src_fd, std::string_view src_path, int dst_fd, std::string_view dst_path,
                       const struct stat& src_st) {
  return CopyKnown(src_fd, dst_fd, src_st, CopyMethod::kAuto, {src_path, dst_path});
}

}  // namespace orvane::file
