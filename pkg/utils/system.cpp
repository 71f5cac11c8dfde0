/*
 * Holds the package's logger and thin checks for effective root and block devices.
 */
#include <unistd.h>

#include <string>

#include "pkg/file/file.h"
#include "pkg/log/logger.h"
#include "pkg/utils/utils.h"

namespace orvane::utils {

log::Logger& PackageLogger() {
  // Looked up once, on the first call, and reused afterwards.
  static log::Logger& l = log::GetLogger("orvane-ctl/utils");
  return l;
}

bool IsRoot() { return geteuid() == 0; }

Result<bool> IsBlockDevice(std::string_view path) { return file::IsBlockDevice(std::string(path)); }

}  // namespace orvane::utils
