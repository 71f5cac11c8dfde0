#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "pkg/format/split.h"
#include "pkg/log/logger.h"
#include "pkg/mount/mount.h"

namespace orvane::mount {
namespace {

// The overlay file system splits its options at "," and lower layers at ":",
// and drops a backslash in front of any character; escaping these three
// keeps a path one value, whatever its name.
std::string EscapeLayer(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == ',' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

log::Logger& PackageLogger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/mount");
  return l;
}

Result<std::string> OverlayOptions(const std::vector<std::string>& lower_dirs,
                                   std::string_view upper_dir, std::string_view work_dir,
                                   const std::vector<std::string>& options) {
  if (lower_dirs.empty()) return Fail(Error::New("lowerDirs cannot be empty"));
  std::string data = "lowerdir=";
  for (size_t i = 0; i < lower_dirs.size(); ++i) {
    if (i > 0) data += ':';
    data += EscapeLayer(lower_dirs[i]);
  }
  if (upper_dir.empty() && work_dir.empty()) {
    data += ",ro";
  } else if (upper_dir.empty() || work_dir.empty()) {
    return Fail(Error::New("for read-write overlay, both upperDir and workDir must be non-empty"));
  } else {
    data += ",upperdir=" + EscapeLayer(upper_dir) + ",workdir=" + EscapeLayer(work_dir);
  }
  data += ",metacopy=off";
  for (const std::string& o : options) data += "," + o;
  return data;
}

Status MountOverlayWithOptions(const std::vector<std::string>& lower_dirs,
                               std::string_view upper_dir, std::string_view work_dir,
                               std::string_view target, const std::vector<std::string>& options) {
  auto data = OverlayOptions(lower_dirs, upper_dir, work_dir, options);
  if (!data) return Fail(data.error());
  // "ro" is a flag of the mount, not an option of the file system: kernels
  // before 6.5 hand the whole string to overlayfs, which refuses it (EINVAL),
  // so it goes as MS_RDONLY. (Layer paths escape their commas.)
  unsigned long flags = 0;
  std::string fs_options;
  for (std::string_view option : format::SplitEscaped(*data, ',')) {
    if (option == "ro") {
      flags |= MS_RDONLY;
    } else {
      if (!fs_options.empty()) fs_options += ',';
      fs_options += option;
    }
  }
  std::string t(target);
  if (::mount("overlay", t.c_str(), "overlay", flags, fs_options.c_str()) != 0) {
    return Failf("failed to mount overlay filesystem: %w", Error::Errno(errno));
  }
  return {};
}

Status MountOverlay(const std::vector<std::string>& lower_dirs, std::string_view upper_dir,
                    std::string_view work_dir, std::string_view target) {
  return MountOverlayWithOptions(lower_dirs, upper_dir, work_dir, target, {});
}

Status UmountLazy(std::string_view target) {
  std::string t(target);
  if (::umount2(t.c_str(), MNT_DETACH) != 0) {
    return Failf("lazy umount failed: %w", Error::Errno(errno));
  }
  return {};
}

Status RemountRw(std::string_view target) {
  std::string t(target);
  // A remount sets every per-mount flag anew: the flags not passed are
  // cleared. Passing the current ones keeps nosuid, nodev, noexec and the
  // atime behaviour; only read-only is left out.
  struct statvfs sv;
  if (statvfs(t.c_str(), &sv) != 0) return Fail(Error::Errno(errno));
  struct FlagPair {
    unsigned long st;
    unsigned long ms;
  };
  static constexpr FlagPair kKept[] = {
      {ST_NOSUID, MS_NOSUID},           {ST_NODEV, MS_NODEV},     {ST_NOEXEC, MS_NOEXEC},
      {ST_SYNCHRONOUS, MS_SYNCHRONOUS}, {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME},
      {ST_RELATIME, MS_RELATIME},
  };
  unsigned long flags = MS_REMOUNT;
  for (const FlagPair& f : kKept) {
    if (sv.f_flag & f.st) flags |= f.ms;
  }
  if (::mount("", t.c_str(), "", flags, "") != 0) return Fail(Error::Errno(errno));
  return {};
}

}  // namespace orvane::mount
