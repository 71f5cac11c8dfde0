// Durable replacement of a whole file below a root directory.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// Replaces the content of the file `rel` below the directory open as
/// `root_fd` with `data`, so that the path holds either the old or the new
/// bytes at every moment, also across a power cut: the data goes to a new
/// temporary file in the same directory, which is flushed, given the old
/// file's owner and permission bits (a new file: 0644 reduced by the
/// file-creation mask), renamed over the old file, and then the directory is
/// flushed.
///
/// `rel` and every symbolic link met on the way are resolved as if the root
/// were "/": ".." stops at the root and an absolute link is read relative to
/// it, so nothing outside the root is ever written. When `rel` is a symbolic
/// link (or a chain of them), the file it resolves to inside the root is
/// replaced and the links stay. `display` is the root directory's name in
/// errors (the paths shown are `display` joined with the path inside the
/// root).
///
/// Fails for an existing target that is not a regular file. On every failure
/// before the rename the old file is untouched and the temporary file
/// removed; a failure to flush the directory after the rename is reported too.
Status WriteFileAtomicInRoot(int root_fd, std::string_view display, std::string_view rel,
                             std::string_view data);

}  // namespace orvane::subcmd::writable
