// Copying the content of one open regular file into another.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::file {

/// Files at least this large are first offered to the file system as a
/// reflink clone; smaller dense files go straight to copy_file_range, one
/// call for the whole file, where a failed clone would cost a call more.
inline constexpr off_t kInKernelCopyThreshold = off_t{64} * 1024;

/// Copies the content of `src_fd` (offset 0), whose status `src_st` the
/// caller holds (its size and block count decide the method), to the empty
/// file `dst_fd`, keeping holes as holes, and leaves the destination exactly
/// as long as the source. Uses a reflink clone for large files where the file
/// system allows, an in-kernel copy otherwise, and a plain read/write loop
/// wherever the kernel refuses (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP). File
/// offsets of the descriptors are not used. The error names the failing call
/// and the file it worked on ("pwrite <dst_path>: no space left on device"),
/// carrying its errno; the two paths are for messages only, nothing is opened
/// by them.
Status CopyFileContent(int src_fd, std::string_view src_path, int dst_fd, std::string_view dst_path,
                       const struct stat& src_st);

/// How CopyFileContentWith moves the bytes (for measurements and tests).
enum class CopyMethod {
  kAuto,           // what CopyFileContent does
  kReadWrite,      // data segments by pread/pwrite only
  kCopyFileRange,  // data segments by copy_file_range (read/write where refused)
  kClone,          // reflink clone only; fails where the file system has none
};

/// CopyFileContent with a fixed method.
Status CopyFileContentWith(int src_fd, int dst_fd, off_t size, CopyMethod method);

}  // namespace orvane::file
