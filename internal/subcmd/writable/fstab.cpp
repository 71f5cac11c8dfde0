/*
 * Turns fstab entries into runs of the mount program, one at a time and in file order. Each entry
 * passes through the same stages: filtering, working out the source, checking whether the source
 * or target is already mounted, and then mounting. The source stage depends on the entry's form,
 * with blkid for tags, in-root resolution for binds and the literal text for the rest. Nothing is
 * undone on failure, so mounts made before an error stay in place.
 */
#include "internal/subcmd/writable/fstab.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/subcmd/writable/logger.h"
#include "pkg/executil/executil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {

bool rejectDashEntry(const mount::MountEntry& e) {
  if (!e.FsName.starts_with('-') && !e.Dir.starts_with('-')) return false;
  logger().Warningf("Cannot mount %q on %q: a source or mount point must not start with \"-\"",
                    e.FsName, e.Dir);
  return true;
}

// A missing or unsuitable source is a successful result with a kind, not an error, which lets the
// caller warn and go on whatever its error policy.
Result<BindSource> resolveBindSource(const std::string& root, const std::string& fsName) {
  BindSource src;
  src.shown = pathutil::Join(root, fsName);
  auto resolved = sys::ResolveInRoot(root, fsName, /*nofollow=*/true);
  if (!resolved) {
    if (!resolved.error().HasErrno(ENOENT)) return Fail(resolved.error());
    src.kind = BindSource::kMissing;
    // Second attempt that tolerates a missing last element, so the caller still learns where the
    // source would be. Its own failure is dropped and leaves path empty.
    auto parent = sys::ResolveInRoot(root, fsName, true, /*allow_missing_last=*/true);
    if (parent) src.path = std::move(*parent);
    return src;
  }
  src.path = std::move(*resolved);
  struct stat st;
  // The path was resolved without following a final link, so lstat sees the link itself and it
  // ends up as kWrongKind. ENOENT here means the entry vanished after resolution.
  if (::lstat(src.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysErr("lstat", src.shown));
    src.kind = BindSource::kMissing;
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    src.kind = BindSource::kWrongKind;
  }
  return src;
}

Result<std::vector<mount::MountEntry>> parseFstabInRoot(const std::string& root) {
  const std::string lexical = pathutil::Join(root, "etc/fstab");
  auto path = sys::ResolveInRoot(root, "/etc/fstab");
  if (!path) return Failf("failed to read %s: %w", lexical, path.error());
  return mount::ParseFstab(*path);
}

Status MountFstab(const std::string& path, bool ignoreErrors) {
  constexpr std::string_view kSuffix = "/etc/fstab";
  const bool in_root = path.ends_with(kSuffix);
  // For "/sysroot/etc/fstab" the ten-character suffix is cut and the prefix is "/sysroot".
  const std::string prefix = in_root ? path.substr(0, path.size() - kSuffix.size()) : path;
  auto entries = in_root ? parseFstabInRoot(prefix) : mount::ParseFstab(path);
  // Returned even with ignoreErrors, which covers only failures of single entries.
  if (!entries) return Fail(entries.error());
  for (const mount::MountEntry& e : *entries) {
    if (e.Type == "swap") continue;
    // Runs before blkid or any path lookup, so a rejected entry costs nothing further.
    if (rejectDashEntry(e)) continue;
    std::string source;
    if (e.FsName.starts_with("UUID=") || e.FsName.starts_with("LABEL=")) {
      auto dev = utils::GetDeviceFromBlkid(e.FsName);
      if (!dev) {
        if (!ignoreErrors) return Fail(dev.error());
        logger().Warningf("Ignore error: failed to get device from blkid %s: %v", e.FsName,
                          dev.error());
        continue;
      }
      // Tags are tested before the bind option, so an entry with both is looked up as a device.
      source = *dev;
    } else if (e.Options.find("bind") != std::string::npos) {
      // The search is for a substring, so "rbind" takes this branch too.
      auto src = resolveBindSource(prefix, e.FsName);
      if (!src) {
        if (!ignoreErrors) return Fail(src.error());
        logger().Warningf("Ignore error: failed to stat %v: %v", pathutil::Join(prefix, e.FsName),
                          src.error());
        continue;
      }
      // This case and the wrong kind below skip the entry even when ignoreErrors is false.
      if (src->kind == BindSource::kMissing) {
        logger().Warningf("Cannot mount bind mount point %v: not exist", src->shown);
        continue;
      }
      if (src->kind == BindSource::kWrongKind) {
        logger().Warningf("Cannot mount bind mount point %v: not a directory or regular file",
                          src->shown);
        continue;
      }
      source = std::move(src->path);
    } else {
      source = e.FsName;
    }
    if (mount::IsDeviceMounted(source)) continue;
    // The mount point inside the root; a missing last element is left to the
    // mount program to report.
    auto target = sys::ResolveInRoot(prefix, e.Dir, false, /*allow_missing_last=*/true);
    if (!target) {
      if (!ignoreErrors) return Fail(target.error());
      logger().Warningf("Ignore error: failed to mount %s to %s: %v", source,
                        pathutil::Join(prefix, e.Dir), target.error());
      continue;
    }
    auto mounted = mount::IsMountPoint(*target);
    if (!mounted) {
      if (!ignoreErrors) {
        return Failf("failed to check if %v is mounted: %v", e.Dir, mounted.error());
      }
      logger().Warningf("Ignore error: failed to check if %v is mounted: %v", e.Dir,
                        mounted.error());
      continue;
    }
    // Lets the function run again over the same fstab without stacking a second mount on a target.
    if (*mounted) continue;
    // Source and target go in as resolved above, not as written in the fstab: a target of "/data"
    // under the prefix "/sysroot" is passed as "/sysroot/data" when no links are involved.
    auto run = executil::Run(executil::Command(std::string(kMountProgram),
                                               {"-t", e.Type, "-o", e.Options, source, *target}));
    if (!run) {
      if (!ignoreErrors) return Fail(run.error());
      logger().Warningf("Ignore error: failed to mount %s to %s: %v", source, *target, run.error());
    }
  }
  return {};
}

}  // namespace orvane::subcmd::writable
