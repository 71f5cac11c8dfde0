#include "pkg/file/content_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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

// Copies [off, off+len) by pread/pwrite. Stops early at the source's end.
Status ReadWriteRange(int src, int dst, off_t off, off_t len) {
  char* buf = SharedBuffer();
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(len, kBufferSize));
    ssize_t n = ::pread(src, buf, want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read: %w", Error::Errno(errno));
    }
    if (n == 0) break;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::pwrite(dst, buf + w, static_cast<size_t>(n - w), off + w);
      if (m < 0) {
        if (errno == EINTR) continue;
        return Failf("write: %w", Error::Errno(errno));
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
Status KernelRange(int src, int dst, off_t off, off_t len) {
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
    if (n < 0 && errno == EINTR) continue;
    // 0 is the source's end, or a file system that reports no content this
    // way (pseudo files); read/write settles which.
    if (n == 0 || KernelRefused(errno)) return ReadWriteRange(src, dst, off, len);
    return Failf("copy_file_range: %w", Error::Errno(errno));
  }
  return {};
}

// Copies the data segments of the source (SEEK_DATA/SEEK_HOLE) so holes stay
// holes, then sets the final size.
Status SegmentCopy(int src, int dst, off_t size, bool kernel) {
  off_t off = 0;
  while (off < size) {
    off_t data = ::lseek(src, off, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      if (errno != EINVAL && errno != EOPNOTSUPP) return Failf("lseek: %w", Error::Errno(errno));
      data = off;  // no hole information: all data
    }
    if (data >= size) break;
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    Status st = kernel ? KernelRange(src, dst, data, hole - data)
                       : ReadWriteRange(src, dst, data, hole - data);
    if (!st) return st;
    off = hole;
  }
  if (::ftruncate(dst, size) != 0) return Failf("ftruncate: %w", Error::Errno(errno));
  return {};
}

bool TryClone(int src, int dst) { return ::ioctl(dst, FICLONE, src) == 0; }

}  // namespace

namespace {

Status CopyKnown(int src_fd, int dst_fd, const struct stat& st, CopyMethod method) {
  const off_t size = st.st_size;
  if (size <= 0) return {};
  if (method == CopyMethod::kClone) {
    if (!TryClone(src_fd, dst_fd)) return Failf("ioctl FICLONE: %w", Error::Errno(errno));
    return {};
  }
  bool sparse = st.st_blocks * 512 < size;
  bool kernel = method == CopyMethod::kCopyFileRange ||
                (method == CopyMethod::kAuto && (sparse || size >= kInKernelCopyThreshold));
  // A clone shares the extents, holes included; file systems without it
  // refuse at once, which costs less than copying one block.
  if (method == CopyMethod::kAuto && kernel && TryClone(src_fd, dst_fd)) return {};
  if (sparse) return SegmentCopy(src_fd, dst_fd, size, kernel);
  // A small file in one copy_file_range rather than a read and a write:
  // one call, and no pass through a user buffer.
  if (method == CopyMethod::kAuto) return KernelRange(src_fd, dst_fd, 0, size);
  return kernel ? KernelRange(src_fd, dst_fd, 0, size) : ReadWriteRange(src_fd, dst_fd, 0, size);
}

}  // namespace

Status CopyFileContentWith(int src_fd, int dst_fd, off_t size, CopyMethod method) {
  if (size <= 0) return {};
  struct stat st;
  if (::fstat(src_fd, &st) != 0) return Failf("fstat: %w", Error::Errno(errno));
  st.st_size = size;
  return CopyKnown(src_fd, dst_fd, st, method);
}

Status CopyFileContent(int src_fd, int dst_fd, off_t size) {
  return CopyFileContentWith(src_fd, dst_fd, size, CopyMethod::kAuto);
}

Status CopyFileContent(int src_fd, int dst_fd, const struct stat& src_st) {
  return CopyKnown(src_fd, dst_fd, src_st, CopyMethod::kAuto);
}

}  // namespace orvane::file
