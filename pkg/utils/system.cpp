#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/log/logger.h"
#include "pkg/utils/utils.h"

namespace orvane::utils {

log::Logger& PackageLogger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/utils");
  return l;
}

bool IsRoot() { return geteuid() == 0; }

Result<bool> IsBlockDevice(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("stat", p, err));
  }
  return S_ISBLK(st.st_mode);
}

}  // namespace orvane::utils
