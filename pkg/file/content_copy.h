// Copying the content of one open regular file into another.
#pragma once

#include <sys/types.h>

#include "pkg/errors/errors.h"

namespace orvane::file {

/// Copies `size` bytes of content from `src_fd` (offset 0) to the empty file
/// `dst_fd`, keeping holes as holes, and leaves the destination exactly
/// `size` bytes long. Uses a reflink clone or an in-kernel copy for large
/// files where the file system allows, a plain read/write loop otherwise.
/// The error carries the failing call's errno.
Status CopyFileContent(int src_fd, int dst_fd, off_t size);

}  // namespace orvane::file
