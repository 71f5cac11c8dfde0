// Directory helpers of the boot work: sorted listings, directories created
// and opened without following symbolic links, and removal that never leaves
// the file system (and mount) it starts on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::subcmd::writable {

/// One name of a directory and its type from the directory entry (S_IFMT
/// bits; 0 when the file system does not say).
struct DirEntry {
  std::string name;
  mode_t type = 0;
};

/// The entries of the directory open at `fd` ("." and ".." left out), in
/// ascending byte order of names. `path` names the directory in errors.
Result<std::vector<DirEntry>> ListDirFd(int fd, const std::string& path);

/// True when the entry `name` in `dir_fd` is a directory: by its entry type,
/// or, when the listing gave none, by fstatat without following links.
bool IsDirEntry(int dir_fd, const DirEntry& e);

/// Opens the directory `name` below `dir_fd` without following a symbolic
/// link at `name` (a link there fails with ELOOP or ENOTDIR). `path` names it
/// in errors ("open <path>: ...").
Result<sys::UniqueFd> OpenDirNoFollow(int dir_fd, const std::string& name, const std::string& path);

/// Opens the directory at `path`, following symbolic links.
Result<sys::UniqueFd> OpenDir(const std::string& path);

/// mkdirat `name` in `dir_fd` with `mode` (an existing entry is fine), then
/// OpenDirNoFollow. `created` tells whether this call made it.
Result<sys::UniqueFd> MakeDirNoFollow(int dir_fd, const std::string& name, const std::string& path,
                                      mode_t mode, bool* created = nullptr);

/// Reads `fd` to its end; `path` names the file in errors.
Result<std::string> ReadFd(int fd, const std::string& path);

/// The whole content of the regular file `name` in `dir_fd`, opened without
/// following a symbolic link.
Result<std::string> ReadFileAtNoFollow(int dir_fd, const std::string& name,
                                       const std::string& path);

/// The whole content of the regular file `name` in `dir_fd`, opened without
/// following a symbolic link and without blocking (a FIFO never hangs the
/// caller), and at most `max_size` bytes long. Errors: "open <path>: ...",
/// "open <path>: not a regular file", "read <path>: larger than <max_size>
/// bytes".
Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const std::string& path,
                                      size_t max_size);

/// Which file system and which mount an entry belongs to.
struct FsIdentity {
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  uint64_t mnt_id = 0;  // 0 when the kernel does not report mount IDs
  bool operator==(const FsIdentity&) const = default;
};

/// The identity of `name` in `dir_fd` (the entry itself, links not
/// followed; an empty name means `dir_fd` itself).
Result<FsIdentity> FsIdentityAt(int dir_fd, const std::string& name, const std::string& path);

/// Removes the entry `name` of `dir_fd` (known as `path`) with everything
/// below it, never following a symbolic link and never entering or removing
/// an entry whose FsIdentity differs from `fs`: such an entry (a mount point
/// of another file system, or a bind mount) is logged at warning level and
/// left in place together with the directories leading to it. A missing
/// entry is success. The first system error otherwise.
Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& path,
                    const FsIdentity& fs);

}  // namespace orvane::subcmd::writable
