// Disk usage of a tree.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/file/file.h"

namespace orvane::file {

// Adds up apparent sizes, not allocated blocks. Only regular files are rounded up to blockSize,
// and 0 turns rounding off; directories count as they are and other types add nothing. No inode is
// remembered here.
Result<uint64_t> CalculateDiskUsage(const std::string& root, uint64_t blockSize) {
  uint64_t total = 0;
  // An entry that vanished during the walk is skipped; other errors end it.
  auto walk_error = [](const WalkEntry& e, const Error& err) -> Result<WalkAction> {
    if (err.HasErrno(ENOENT)) return WalkAction::kContinue;
    return Failf("walk error for %s: %w", e.path, err);
  };
  WalkFunc fn = [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.err != nullptr) return walk_error(e, *e.err);
    if (e.type == S_IFDIR) {
      total += static_cast<uint64_t>(e.st->st_size);
    } else if (e.type == S_IFREG) {
      auto st = e.Stat();
      if (!st) return walk_error(e, st.error());
      uint64_t size = static_cast<uint64_t>((*st)->st_size);
      // With blockSize 4096, 5000 bytes become (1 + 1) * 4096 = 8192, while 4096 and 0 stay
      // unchanged.
      if (blockSize != 0 && size % blockSize != 0) size = (size / blockSize + 1) * blockSize;
      total += size;
    }
    return WalkAction::kContinue;
  };
  if (auto r = Walk(root, fn, WalkOptions{.stat_all = false}); !r) {
    return Failf("failed to calculate directory size for %s: %w", root, r.error());
  }
  return total;
}

}  // namespace orvane::file
