// Descriptor-relative building blocks shared by the operations of this
// module (not part of its interface).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"

namespace orvane::file::detail {

bool HasAnyPrefix(const std::string& name, const std::vector<std::string>& prefixes);

/// Makes the entry `at` with `make` (0, or -1 with errno) unless its
/// directory is missing; the errno of the failure, or 0.
template <class Make>
int MakeIn(const Entry& at, Make make) {
  if (at.dir < 0 && at.dir != AT_FDCWD) return at.missing_errno;
  return make() == 0 ? 0 : errno;
}

/// SyncMetadata with the failing step and the call's own error instead of
/// its words (see MetadataError).
std::expected<xattrutil::SourceXattrs, CopyError> SyncMetadataSteps(
    Context& ctx, const struct stat& st, const Entry& src, std::string_view src_path,
    const Entry& dst, std::string_view dst_path, const MetadataOptions& opts);

}  // namespace orvane::file::detail
