// Durable replacement of a whole file.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// Replaces the content of `path` with `data` so that the path holds either
/// the old or the new bytes at every moment, also across a power cut: the
/// data goes to a new temporary file in the same directory, which is flushed,
/// given the old file's owner and permission bits (a new file: 0644 reduced
/// by the file-creation mask), renamed over the old file, and then the
/// directory is flushed. When `path` is a symbolic link (or a chain of them),
/// the file it resolves to is replaced and the links stay. Fails for an
/// existing target that is not a regular file. On every failure before the
/// rename the old file is untouched and the temporary file removed; a failure
/// to flush the directory after the rename is reported too.
Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace orvane::subcmd::writable
