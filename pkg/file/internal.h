// Descriptor-relative building blocks shared by the operations of this
// module (not part of its interface).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::file::detail {

bool HasAnyPrefix(const std::string& name, const std::vector<std::string>& prefixes);

/// SyncXattr between two open descriptors; paths name the files in messages.
Status SyncXattrFd(int src_fd, const std::string& src, int dst_fd, const std::string& dst,
                   const std::vector<std::string>& excluded);

/// LCopyFile of `src_name` in `src_dir` (path `src`) to `dst_name` in `dst_dir`
/// (path `dst`). `known_type` is the source's S_IFMT type when the caller
/// already knows it from a directory listing, 0 otherwise.
Status LCopyFileAt(int src_dir, const char* src_name, const std::string& src, int dst_dir,
                   const char* dst_name, const std::string& dst, mode_t known_type);

}  // namespace orvane::file::detail
