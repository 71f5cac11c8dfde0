// Opening through directory descriptors: directories opened or made without
// following a symbolic link at their name, and small regular files read
// whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::file {

/// Opens the directory at `path` for reading its names, following symbolic
/// links. Error: "open <path>: ...".
Result<sys::UniqueFd> OpenDir(const std::string& path);

/// Opens the directory `name` below `dir` for reading its names without
/// following a symbolic link at `name` (a link there fails with ELOOP or
/// ENOTDIR). `path` names it in the error: "open <path>: ...".
Result<sys::UniqueFd> OpenDirNoFollow(int dir, const std::string& name, const std::string& path);

/// mkdirat `name` in `dir` with `mode` (an existing entry is fine), then
/// OpenDirNoFollow. `created` tells whether this call made it. Errors:
/// "mkdir <path>: ...", "open <path>: ...".
Result<sys::UniqueFd> MakeDirNoFollow(int dir, const std::string& name, const std::string& path,
                                      mode_t mode, bool* created = nullptr);

/// The whole content of the regular file `name` in `dir`, opened without
/// following a symbolic link and without blocking (a named pipe never hangs
/// the caller), and at most `max_size` bytes long, also when it grows while
/// it is read. Errors: "open <path>: ...", "open <path>: not a regular
/// file", "read <path>: larger than <max_size> bytes".
Result<std::string> ReadRegularFileAt(int dir, const std::string& name, const std::string& path,
                                      size_t max_size);

}  // namespace orvane::file
