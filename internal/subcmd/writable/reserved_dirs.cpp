/*
 * Hands out one function-local list by reference, so a caller holding it from before start-up also
 * sees the entry added later.
 */
#include "internal/subcmd/writable/reserved_dirs.h"

#include "pkg/pathutil/pathutil.h"

namespace orvane::subcmd::writable {
namespace {

std::vector<std::string>& MutableReservedDirs() {
  static std::vector<std::string> dirs = {"/dev", "/proc", "/run", "/sys", "/tmp"};
  return dirs;
}

}  // namespace

const std::vector<std::string>& reservedDirs() { return MutableReservedDirs(); }

void InitReservedDirs() {
  auto& dirs = MutableReservedDirs();
  // Five counts the literals above and must change with them; a second call finds six and adds
  // nothing.
  if (dirs.size() == 5) dirs.push_back(pathutil::Join("/", kLayerStoreName));
}

}  // namespace orvane::subcmd::writable
