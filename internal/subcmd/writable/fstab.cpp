/*
 * Turns a parsed fstab into mounts below a root directory. The public entry points parse the
 * table, then hand the entries to one loop that filters each entry, settles its source, opens or
 * creates its mount point and runs the mount program. Source and target are opened through the
 * same root object, and the kernel's names for the opened objects go on the command line. Entries
 * run in file order, so an earlier mount can decide whether a later entry is skipped. A returned
 * failure leaves the mounts already made in place.
 */
#include "internal/subcmd/writable/fstab.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/subcmd/writable/logger.h"
#include "pkg/executil/executil.h"
#include "pkg/format/split.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {

// Judges the fields as written in the table, before any resolving, so a bind source "-x" is
// refused even though its resolved name would not begin with a dash.
bool RejectDashEntry(const mount::MountEntry& e) {
  if (!e.FsName.starts_with('-') && !e.Dir.starts_with('-')) return false;
  logger().Warningf("Cannot mount %q on %q: a source or mount point must not start with \"-\"",
                    e.FsName, e.Dir);
  return true;
}

// Compares whole elements: "rw,noauto" holds "noauto" but not "auto", and an option with a value
// matches only if the value is given too.
bool HasOption(std::string_view options, std::string_view option) {
  for (std::string_view o : format::Split(options, ',')) {
    if (o == option) return true;
  }
  return false;
}

bool LeftForLater(const mount::MountEntry& e) {
  if (HasOption(e.Options, "noauto")) {
    logger().Debugf("%s is not mounted at boot: noauto", e.Dir);
    return true;
  }
  if (HasOption(e.Options, "x-systemd.automount")) {
    logger().Debugf("%s is not mounted at boot: systemd mounts it on first use", e.Dir);
    return true;
  }
  return false;
}

// Only ENOENT becomes kMissing; other open failures go back as errors, which lets the caller warn
// about an absent source without failing the run.
Result<BindSource> ResolveBindSource(const file::Root& root, const std::string& fs_name) {
  BindSource src;
  src.shown = root.Show(fs_name);
  auto fd = root.Open(fs_name, O_PATH | O_NOFOLLOW);
  if (!fd) {
    if (!fd.error().HasErrno(ENOENT)) return Fail(fd.error());
    src.kind = BindSource::kMissing;
    return src;
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    int err = errno;
    return Fail(Error::Sys("fstat", src.shown, err));
  }
  // Because the open did not follow a final link, st describes the link itself here, so a link to
  // a directory is kWrongKind. The descriptor and path are filled in for this kind as well.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) src.kind = BindSource::kWrongKind;
  auto real = sys::FdPath(fd->get());
  if (!real) return Fail(real.error());
  src.path = std::move(*real);
  src.fd = std::move(*fd);
  return src;
}

// Tries a plain open first and creates only after ENOENT. Just one level is made: for "/a/b" with
// "/a" missing, opening the parent fails and that error is returned.
Result<sys::UniqueFd> OpenMountPoint(const file::Root& root, const std::string& dir, bool file) {
  auto fd = root.Open(dir, O_PATH);
  if (fd || !fd.error().HasErrno(ENOENT)) return fd;
  const std::string clean = pathutil::Clean("/" + dir);
  const std::string name = pathutil::Base(clean);
  if (clean == "/" || name == "..") return fd;
  auto parent = root.Open(pathutil::Dir(clean), O_RDONLY | O_DIRECTORY);
  if (!parent) return Fail(parent.error());
  // A link whose target is missing stays as it is: creating through it
  // would make something where the link points, not where the entry says.
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(Error::Sys("open", root.Show(clean), ENOENT));
  }
  if (file) {
    // O_EXCL ensures an existing file is never taken for a new one. EEXIST means something else
    // created the name after the check above, and the open at the end then uses that object.
    sys::UniqueFd made(::openat(parent->get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Saved at once, since later calls may overwrite errno before the message is built.
    int err = errno;
    if (!made && err != EEXIST) return Fail(Error::Sys("create", root.Show(clean), err));
  } else if (::mkdirat(parent->get(), name.c_str(), 0755) != 0) {
    int err = errno;
    if (err != EEXIST) return Fail(Error::Sys("mkdir", root.Show(clean), err));
  }
  // Reopening gives both branches the same O_PATH descriptor, whoever created the entry.
  // O_NOFOLLOW keeps a link that appeared in the meantime from leading elsewhere.
  sys::UniqueFd made(::openat(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  int err = errno;
  if (!made) return Fail(Error::Sys("open", root.Show(clean), err));
  return made;
}

Result<std::vector<mount::MountEntry>> ParseFstabInRoot(const file::Root& root) {
  const std::string lexical = root.Show("etc/fstab");
  auto fd = root.Open("/etc/fstab", O_PATH);
  if (!fd) return Failf("failed to read %s: %w", lexical, fd.error());
  // Read through the opened file itself.
  auto entries = mount::ParseFstab(file::ProcFdPath(fd->get()));
  if (!entries) return Failf("failed to read %s: %w", lexical, entries.error());
  return entries;
}

namespace {

// Without ignore_errors the first failure ends the loop. Dash entries and missing or wrong-kind
// bind sources only warn and continue in either mode.
Status MountEntries(const file::Root& root, const std::vector<mount::MountEntry>& entries,
                    bool ignore_errors) {
  for (const mount::MountEntry& e : entries) {
    // Comes first so that a swap entry with a UUID never costs a blkid lookup.
    if (e.Type == "swap") continue;
    if (LeftForLater(e)) continue;
    if (RejectDashEntry(e)) continue;
    std::string source;
    bool file_source = false;
    if (e.FsName.starts_with("UUID=") || e.FsName.starts_with("LABEL=")) {
      auto dev = utils::GetDeviceFromBlkid(e.FsName);
      if (!dev) {
        if (!ignore_errors) return Fail(dev.error());
        logger().Warningf("Ignore error: failed to get device from blkid %s: %v", e.FsName,
                          dev.error());
        continue;
      }
      source = *dev;
    } else if (e.Options.find("bind") != std::string::npos || HasOption(e.Options, "loop")) {
      auto src = ResolveBindSource(root, e.FsName);
      if (!src) {
        if (!ignore_errors) return Fail(src.error());
        logger().Warningf("Ignore error: failed to stat %v: %v", root.Show(e.FsName), src.error());
        continue;
      }
      if (src->kind == BindSource::kMissing) {
        logger().Warningf("Cannot mount bind mount point %v: not exist", src->shown);
        continue;
      }
      if (src->kind == BindSource::kWrongKind) {
        logger().Warningf("Cannot mount bind mount point %v: not a directory or regular file",
                          src->shown);
        continue;
      }
      struct stat st;
      // A file can only be bound onto a file, so a missing target must then be created as one. A
      // loop image is a regular file too, but its file system needs a directory to mount on.
      file_source =
          ::fstat(src->fd.get(), &st) == 0 && S_ISREG(st.st_mode) && !HasOption(e.Options, "loop");
      source = std::move(src->path);
    } else {
      source = e.FsName;
    }
    // Checked before the mount point is opened, so an entry skipped here creates nothing in the
    // root.
    if (mount::IsDeviceMounted(source)) continue;
    // The mount point inside the root, made there when it is missing.
    auto target = OpenMountPoint(root, e.Dir, file_source);
    // Folds a failed open and a failed name lookup into one result, handled once below.
    auto target_path =
        target ? sys::FdPath(target->get()) : Result<std::string>(Fail(target.error()));
    if (!target_path) {
      if (!ignore_errors) return Fail(target_path.error());
      logger().Warningf("Ignore error: failed to mount %s to %s: %v", source, root.Show(e.Dir),
                        target_path.error());
      continue;
    }
    auto mounted = mount::IsMountPoint(*target_path);
    if (!mounted) {
      if (!ignore_errors) {
        return Failf("failed to check if %v is mounted: %v", e.Dir, mounted.error());
      }
      logger().Warningf("Ignore error: failed to check if %v is mounted: %v", e.Dir,
                        mounted.error());
      continue;
    }
    if (*mounted) continue;
    auto run = executil::Run(executil::Command(
        std::string(kMountProgram), {"-t", e.Type, "-o", e.Options, source, *target_path}));
    // A mount point created above is left in place when the mount fails.
    if (!run) {
      if (!ignore_errors) return Fail(run.error());
      logger().Warningf("Ignore error: failed to mount %s to %s: %v", source, *target_path,
                        run.error());
    }
  }
  return {};
}

}  // namespace

Status MountFstab(const file::Root& root, bool ignore_errors) {
  auto entries = ParseFstabInRoot(root);
  if (!entries) return Fail(entries.error());
  return MountEntries(root, *entries, ignore_errors);
}

Status MountFstab(const std::string& path, bool ignore_errors) {
  constexpr std::string_view kSuffix = "/etc/fstab";
  if (path.ends_with(kSuffix)) {
    // "/sysroot/etc/fstab" has 18 characters and the suffix 10, which leaves the 8 of "/sysroot"
    // as the root.
    auto root = file::Root::Open(path.substr(0, path.size() - kSuffix.size()));
    if (!root) return Failf("failed to read %s: %w", path, root.error());
    return MountFstab(*root, ignore_errors);
  }
  // Parsed before the root is opened, so an unreadable file is reported with the parser's error.
  auto entries = mount::ParseFstab(path);
  if (!entries) return Fail(entries.error());
  // The path itself is the prefix: a file, below which nothing opens.
  auto root = file::Root::Open(path);
  return MountEntries(root ? std::move(*root) : file::Root(sys::UniqueFd(), path), *entries,
                      ignore_errors);
}

}  // namespace orvane::subcmd::writable
