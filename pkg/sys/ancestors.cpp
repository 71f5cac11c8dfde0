/*
 * Climbs from a directory to the root through "..", recording device and inode at each level,
 * nearest first. If a step fails, the chain collected so far is returned.
 */
#include "pkg/sys/ancestors.h"

#include <fcntl.h>

#include <algorithm>

#include "pkg/sys/fd.h"

namespace orvane::sys {

std::vector<DirId> AncestorChain(int fd) {
  std::vector<DirId> chain;
  // Works on a duplicate, so the caller's descriptor stays open.
  UniqueFd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  while (cur) {
    struct stat st;
    if (::fstat(cur.get(), &st) != 0) break;
    DirId id = DirId::Of(st);
    if (!chain.empty() && chain.back() == id) break;  // "/" is its own parent
    chain.push_back(id);
    // The parent is opened before Reset closes the current directory.
    cur.Reset(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return chain;
}

std::vector<DirId> AncestorChain(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  return AncestorChain(fd.get());
}

bool Contains(const std::vector<DirId>& ids, const DirId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace orvane::sys
