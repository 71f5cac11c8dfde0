#include "internal/subcmd/writable/fstab.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/subcmd/writable/logger.h"
#include "pkg/executil/executil.h"
#include "pkg/mount/mount.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {

Status MountFstab(const std::string& path, bool ignoreErrors) {
  auto entries = mount::ParseFstab(path);
  if (!entries) return Fail(entries.error());
  constexpr std::string_view kSuffix = "/etc/fstab";
  const std::string prefix =
      path.ends_with(kSuffix) ? path.substr(0, path.size() - kSuffix.size()) : path;
  for (const mount::MountEntry& e : *entries) {
    if (e.Type == "swap") continue;
    std::string source;
    if (e.FsName.starts_with("UUID=") || e.FsName.starts_with("LABEL=")) {
      auto dev = utils::GetDeviceFromBlkid(e.FsName);
      if (!dev) {
        if (!ignoreErrors) return Fail(dev.error());
        logger().Warningf("Ignore error: failed to get device from blkid %s: %v", e.FsName,
                          dev.error());
        continue;
      }
      source = *dev;
    } else if (e.Options.find("bind") != std::string::npos) {
      const std::string s = pathutil::Join(prefix, e.FsName);
      struct stat st;
      if (::lstat(s.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          logger().Warningf("Cannot mount bind mount point %v: not exist", s);
          continue;
        }
        Error err = SysErr("lstat", s);
        if (!ignoreErrors) return Fail(err);
        logger().Warningf("Ignore error: failed to stat %v: %v", s, err);
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        logger().Warningf("Cannot mount bind mount point %v: not a directory or regular file", s);
        continue;
      }
      source = s;
    } else {
      source = e.FsName;
    }
    if (mount::IsDeviceMounted(source)) continue;
    const std::string target = pathutil::Join(prefix, e.Dir);
    auto mounted = mount::IsMountPoint(target);
    if (!mounted) {
      if (!ignoreErrors) {
        return Failf("failed to check if %v is mounted: %v", e.Dir, mounted.error());
      }
      logger().Warningf("Ignore error: failed to check if %v is mounted: %v", e.Dir,
                        mounted.error());
      continue;
    }
    if (*mounted) continue;
    auto run = executil::Run(executil::Command(std::string(kMountProgram),
                                               {"-t", e.Type, "-o", e.Options, source, target}));
    if (!run) {
      if (!ignoreErrors) return Fail(run.error());
      logger().Warningf("Ignore error: failed to mount %s to %s: %v", source, target, run.error());
    }
  }
  return {};
}

}  // namespace orvane::subcmd::writable
