// Directories by identity, and the chain of a directory's ancestors: what
// tells whether one tree lies inside another whatever the paths say.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::sys {

/// The identity of a directory.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
  static DirId Of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

/// The directory open at `fd` and every directory above it, up to the root
/// of the process, by identity (through "..", across mounts).
std::vector<DirId> AncestorChain(int fd);

/// The same for the directory at `path` (followed if it is a link); empty
/// when it cannot be opened as a directory.
std::vector<DirId> AncestorChain(const std::string& path);

/// True when `id` is one of `ids`.
bool Contains(const std::vector<DirId>& ids, const DirId& id);

}  // namespace orvane::sys
