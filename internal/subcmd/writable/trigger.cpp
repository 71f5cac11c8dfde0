#include "internal/subcmd/writable/trigger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/subcmd/writable/fstab.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/file/names.h"
#include "pkg/file/open_at.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/sys/lock.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

// The directory holding the booted marker.
constexpr std::string_view kMarkerDir = kBootedMarker.substr(0, kBootedMarker.rfind('/'));

std::vector<std::string> Listed(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// The top-level directories of the root directory that receive a layer when
// every directory does: real directories only, reserved ones left out.
Result<std::vector<std::string>> allOverlayDirs(const std::string& rootDir) {
  InitReservedDirs();
  auto fd = file::OpenDir(rootDir);
  if (!fd) return Fail(fd.error());
  file::NameList names;
  if (auto r = names.Read(fd->get(), {rootDir, ""}); !r) return Fail(r.error());
  const auto& reserved = reservedDirs();
  std::vector<std::string> dirs;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names.IsDirAt(fd->get(), i)) continue;
    const std::string name = names.name(i);
    if (std::find(reserved.begin(), reserved.end(), pathutil::Join("/", name)) != reserved.end()) {
      continue;
    }
    dirs.push_back(pathutil::Join(rootDir, name));
  }
  return dirs;
}

Status writeMarker(std::string_view method) {
  const std::string dir(kMarkerDir);
  if (auto made = file::MkdirAll(dir, 0755); !made) {
    return Failf("create dir: %s error: %w", dir, made.error());
  }
  const std::string marker(kBootedMarker);
  sys::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Failf("create file: %s error: %w", marker, SysErr("open", marker));
  size_t done = 0;
  while (done < method.size()) {
    const ssize_t n = ::write(fd.get(), method.data() + done, method.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("create file: %s error: %w", marker, SysErr("write", marker));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    return Failf("create file: %s error: %w", marker, SysErr("close", marker));
  }
  return {};
}

// True when `target` already shows `source` (the same file or directory):
// the bind mount is in place and visible.
bool showsSource(const std::string& target, const std::string& source) {
  struct stat t, s;
  return ::stat(target.c_str(), &t) == 0 && ::stat(source.c_str(), &s) == 0 &&
         t.st_dev == s.st_dev && t.st_ino == s.st_ino;
}

// The fstab's bind entries once more, now on top of the layers, with the
// checks of the fstab reader: sources and mount points inside the root, no
// entry that starts with "-", sources that are directories or regular files.
// An entry already visible on its target is not mounted a second time.
Status mountBindEntries(const std::string& rootDir) {
  auto entries = parseFstabInRoot(rootDir);
  if (!entries) return Failf("failed to parse fstab: %v", entries.error());
  for (const mount::MountEntry& e : *entries) {
    if (e.Options.find("bind") == std::string::npos) continue;
    if (rejectDashEntry(e)) continue;
    auto src = resolveBindSource(rootDir, e.FsName);
    if (!src) return Failf("failed to mount %q: %v", e.FsName, src.error());
    if (src->kind == BindSource::kWrongKind) {
      logger().Warningf("Cannot mount bind mount point %v: not a directory or regular file",
                        src->shown);
      continue;
    }
    // A missing source inside the root is left to the mount program to
    // report; one whose very directory cannot be found inside it fails here.
    if (src->path.empty()) {
      return Failf("failed to mount %q: %v", e.FsName, Error::Sys("stat", src->shown, ENOENT));
    }
    auto target = sys::ResolveInRoot(rootDir, e.Dir, false, /*allow_missing_last=*/true);
    if (!target) return Failf("failed to mount %q: %v", e.FsName, target.error());
    if (src->kind == BindSource::kUsable && showsSource(*target, src->path)) {
      logger().Debugf("Bind mount %s on %s is in place already", src->path, *target);
      continue;
    }
    auto run = executil::Run(executil::Command(
        std::string(kMountProgram), {"-t", e.Type, "-o", e.Options, src->path, *target}));
    if (!run) return Failf("failed to mount %q: %v", e.FsName, run.error());
  }
  return {};
}

// The whitelist of this boot: each entry taken inside the root (".." stops at
// it, links are followed as if it were "/"), as far as it exists; the part
// that does not exist yet is kept as written, so that a path made on the
// running system inside a layer (and present only in its upper directory)
// is still kept. Entries are named below the root as given; repeats and
// entries inside earlier ones drop out.
std::vector<std::string> bootWhitelist(const std::string& rootDir,
                                       const std::vector<std::string>& entries) {
  auto root_fd = sys::OpenRoot(rootDir);
  auto real_root =
      root_fd ? sys::FdPath(root_fd->get()) : Result<std::string>(Fail(root_fd.error()));
  if (!real_root) return {};
  std::vector<std::string> out;
  for (const std::string& w : entries) {
    // With the running system as root, relative entries mean nothing.
    if (rootDir == "/" && (w.empty() || w[0] != '/')) continue;
    const std::string clean = pathutil::Clean("/" + w);
    std::string head = clean;
    std::string tail;
    std::string resolved;
    for (;;) {
      if (auto r = sys::ResolveInRoot(rootDir, head); r) {
        resolved = std::move(*r);
        break;
      } else if (!r.error().HasErrno(ENOENT) || head == "/") {
        break;
      }
      tail = tail.empty() ? pathutil::Base(head) : pathutil::Join(pathutil::Base(head), tail);
      head = pathutil::Dir(head);
    }
    if (resolved.empty()) continue;
    auto rel = pathutil::Rel(*real_root, resolved);
    if (!rel) continue;
    out.push_back(pathutil::Join({rootDir, *rel, tail}));
  }
  std::vector<std::string> unique;
  for (const std::string& p : out) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  return filterChildPaths(unique);
}

// Disabled: every layer and file list of the three stores goes.
Status discardLayers(const std::string& rootDir) {
  const std::string stores[] = {
      pathutil::Join(rootDir, kLayerStoreName),
      pathutil::Join({rootDir, "home", kLayerStoreName}),
      pathutil::Join({rootDir, "persistent", kLayerStoreName}),
  };
  for (const std::string& store : stores) {
    struct stat st;
    if (::lstat(store.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Failf("failed to check if %s exists: %w", store, SysErr("lstat", store));
    }
    if (!S_ISDIR(st.st_mode)) {
      // A link here points at data that is not ours to discard.
      logger().Errorf("Layer store %s is not a directory, it is left alone", store);
      continue;
    }
    if (auto c = cleanAllDirs(store); !c) {
      logger().Errorf("failed to clean writable layer data: %v", c.error());
    }
    const std::string list = pathutil::Join(store, kFileListName);
    auto sfd = file::OpenDirNoFollow(AT_FDCWD, store, store);
    if (!sfd) {
      if (sfd.error().HasErrno(ENOENT)) continue;
      return Failf("failed to remove file list: %w", sfd.error());
    }
    if (::unlinkat(sfd->get(), std::string(kFileListName).c_str(), 0) != 0 && errno != ENOENT) {
      return Failf("failed to remove file list: %w", SysErr("unlink", list));
    }
  }
  logger().Debugf("Writable is disabled");
  return {};
}

// The layer stores of `root` as prefixes of their layers' upper directories,
// for the root as given and as the kernel names it.
std::vector<std::string> storePrefixes(const std::string& root, int root_fd) {
  std::vector<std::string> roots{pathutil::Clean(root)};
  if (auto real = sys::FdPath(root_fd); real && *real != roots[0]) roots.push_back(*real);
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    for (const char* sub : {"", "home", "persistent"}) {
      out.push_back(pathutil::Join({r, sub, kLayerStoreName}) + "/");
    }
  }
  return out;
}

}  // namespace

Result<sys::TreeLock> lockRoot(const std::string& rootDir, int timeout_ms) {
  sys::UniqueFd fd(::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failf("failed to lock %s: %w", rootDir, SysErr("open", rootDir));
  auto lock = sys::LockFd(std::move(fd), rootDir, timeout_ms);
  if (!lock) {
    if (lock.error().HasErrno(EWOULDBLOCK)) {
      return Failf("another trigger is running for %s: %w", rootDir, lock.error());
    }
    return Failf("failed to lock %s: %w", rootDir, lock.error());
  }
  return lock;
}

bool layersMounted(const std::string& rootDir, int root_fd) {
  const std::vector<std::string> stores = storePrefixes(rootDir, root_fd);
  auto records = mount::ReadMountInfo(mount::kThreadMountInfo);
  if (!records) return false;
  for (const mount::MountInfoRecord& r : *records) {
    if (r.Type != "overlay") continue;
    const std::string_view super = r.SuperOptions;
    for (size_t at = super.find("upperdir="); at != std::string_view::npos;
         at = super.find("upperdir=", at + 1)) {
      if (at != 0 && super[at - 1] != ',') continue;
      const std::string upper = mount::UnescapeOctal(super.substr(at + 9));
      for (const std::string& s : stores) {
        if (upper.starts_with(s)) return true;
      }
    }
  }
  return false;
}

std::string upperConfigRelPath(std::string_view configPath) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= configPath.size()) {
    size_t slash = configPath.find('/', start);
    if (slash == std::string_view::npos) slash = configPath.size();
    if (slash > start) parts.push_back(configPath.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return "upper";
  std::string rel(parts[0]);
  rel += "/upper";
  for (size_t i = 1; i < parts.size(); ++i) {
    rel += '/';
    rel += parts[i];
  }
  return rel;
}

Status Trigger(const std::string& rootDir, const std::string& configFile, bool mountFstab,
               const std::vector<std::string>& whiteList) {
  if (!utils::IsRoot()) return Fail(Error::New("this operation requires root privileges"));
  // A relative root would make every whitelist entry relative, and the whole
  // whitelist would be dropped while the layers are cleaned.
  if (!pathutil::IsAbs(rootDir)) {
    return Failf("invalid root directory %q: it must be an absolute path", rootDir);
  }
  // One run per root at a time; a second one waits for the first and then
  // finds its layers mounted. A root that cannot be opened holds nothing to
  // protect; what follows reports on it as before.
  sys::TreeLock lock;
  if (struct stat st; ::stat(rootDir.c_str(), &st) == 0) {
    auto locked = lockRoot(rootDir, kTriggerLockWaitMs);
    if (!locked) return Fail(locked.error());
    lock = std::move(*locked);
    // The layers of this root are mounted already: this boot's trigger has
    // run. Cleaning now would empty the live upper directories under their
    // overlays, and mounting would stack a second overlay.
    if (layersMounted(rootDir, lock.fd())) {
      logger().Infof("Writable layers of %s are mounted already at this boot, nothing to do",
                     rootDir);
      return {};
    }
  }

  auto exists = ConfigExists(configFile, rootDir);
  if (!exists) {
    logger().Warningf("Failed to check file existence: %v", exists.error());
  } else if (!*exists) {
    logger().Infof("No available configuration files were found, creating with default settings");
    if (auto saved = DefaultConfig().save(configFile, rootDir); !saved) {
      logger().Warningf("Failed to save config: %v", saved.error());
    }
  }

  const std::string upper_rel = upperConfigRelPath(kConfigPath);
  logger().Infof("Upper config file: %s", upper_rel);
  const std::string root_store = pathutil::Join(rootDir, kLayerStoreName);
  std::vector<std::string> candidates;
  struct stat store_st;
  if (::lstat(root_store.c_str(), &store_st) == 0 && S_ISLNK(store_st.st_mode)) {
    logger().Warningf("Layer store %s is a symbolic link, its configuration copy is not used",
                      root_store);
  } else if (auto upper_config = sys::ResolveInRoot(
                 rootDir, pathutil::Join({"/", std::string(kLayerStoreName), upper_rel}));
             upper_config) {
    // Found inside the root, links followed as if it were "/".
    candidates.push_back(std::move(*upper_config));
  }
  candidates.push_back(configFile);
  std::string chosen;
  for (const std::string& c : candidates) {
    auto found = ConfigExists(c, rootDir, c == configFile);
    if (found && *found) {
      chosen = c;
      logger().Infof("Found available config file: %s", c);
      break;
    }
  }
  if (chosen.empty()) {
    logger().Warningf("No available configuration files were found");
    return {};
  }

  auto loaded = InitConfig(chosen, rootDir, chosen == configFile);
  if (!loaded.status) return Failf("failed to load config: %w", loaded.status.error());
  Config cfg = std::move(loaded.config);
  if (chosen != configFile) {
    if (auto saved = cfg.save(configFile, rootDir); !saved) {
      return Failf("failed to save config: %w", saved.error());
    }
  }

  if (cfg.Conf.OverlayAllDirs) {
    auto dirs = allOverlayDirs(rootDir);
    if (!dirs) return Failf("failed to read root dir: %w", dirs.error());
    cfg.Conf.OverlayDirs = std::move(*dirs);
  } else {
    std::vector<std::string> dirs;
    for (const std::string& d : Listed(cfg.Conf.OverlayDirs)) {
      // ".." stops at the root: the directory is one of the root's.
      const std::string in_root = pathutil::Clean("/" + d);
      if (in_root == "/") {
        logger().Warningf("Overlay directory %q is the root directory itself, it is skipped", d);
        continue;
      }
      dirs.push_back(pathutil::Join(rootDir, in_root));
    }
    cfg.Conf.OverlayDirs = std::move(dirs);
  }
  logger().Infof("Overlay dirs: %v", *cfg.Conf.OverlayDirs);

  std::vector<std::string> whitelist = Listed(cfg.Conf.Whitelist);
  whitelist.insert(whitelist.end(), whiteList.begin(), whiteList.end());
  cfg.Conf.Whitelist = bootWhitelist(rootDir, whitelist);

  if (!cfg.Conf.Enable) return discardLayers(rootDir);

  logger().Debugf("%s", cfg.toJSON());
  if (mountFstab) {
    if (auto m = MountFstab(pathutil::Join({rootDir, "etc", "fstab"}), true); !m) {
      return Failf("failed to mount fstab: %w", m.error());
    }
  }
  std::string_view method;
  std::vector<Error> incomplete;
  if (cfg.Conf.CleanData) {
    if (auto t = triggerByOverlay(rootDir, cfg, &incomplete); !t) {
      return Failf("failed to trigger overlay: %w", t.error());
    }
    method = kMethodOverlay;
  } else {
    if (auto t = triggerByMountRW(cfg); !t) {
      return Failf("failed to trigger mount rw: %w", t.error());
    }
    method = kMethodRemount;
  }
  if (auto m = writeMarker(method); !m) return m;
  if (!incomplete.empty()) {
    std::string what;
    for (const Error& e : incomplete) {
      if (!what.empty()) what += "; ";
      what += e.Text();
    }
    return Failf("writable layers set up incompletely: %s", what);
  }
  return {};
}

Status triggerByOverlay(const std::string& rootDir, const Config& cfg,
                        std::vector<Error>* incomplete) {
  std::vector<Error> local;
  std::vector<Error>& problems = incomplete != nullptr ? *incomplete : local;
  const std::vector<WritableTree> trees = getWritableTrees(rootDir, Listed(cfg.Conf.OverlayDirs),
                                                           Listed(cfg.Conf.Whitelist), &problems);
  if (cfg.Conf.ClearAfterReboot) {
    logger().Debug("Cleaning: ", cfg.toJSON());
    for (const WritableTree& tree : trees) {
      // Without a usable file list nothing at the top level is removed; the
      // upper directories are still emptied down to the whitelist.
      bool list_usable = true;
      const std::string list = pathutil::Join({tree.MountPoint, kLayerStoreName, kFileListName});
      struct stat st;
      if (::lstat(list.c_str(), &st) != 0) {
        if (errno != ENOENT) {
          Error err = Errorf("failed to stat dir list file: %w", SysErr("lstat", list));
          logger().Warningf("%v", err);
          problems.push_back(std::move(err));
          list_usable = false;
        } else if (auto f = tree.FlushfileList(); !f) {
          Error err = Errorf("failed to flush file list: %w", f.error());
          logger().Warningf("%v", err);
          problems.push_back(std::move(err));
          list_usable = false;
        }
      }
      if (list_usable) {
        bool unreadable = false;
        if (auto c = tree.CleanTopLevel(&unreadable); !c) {
          logger().Errorf("failed to clean writable layer: %v", c.error());
          if (unreadable) problems.push_back(c.error());
        }
      }
      if (auto c = tree.CleanLayers(); !c) {
        logger().Errorf("failed to clean writable layer: %v", c.error());
      }
    }
    logger().Debugf("Clean all dirs");
  }
  for (const WritableTree& tree : trees) {
    if (auto m = tree.Mount(); !m) return Failf("failed to mount writable layer: %v", m.error());
  }
  return mountBindEntries(rootDir);
}

Status triggerByMountRW(const Config& cfg) {
  for (const std::string& d : Listed(cfg.Conf.OverlayDirs)) {
    auto mounted = mount::IsMountPoint(d);
    if (!mounted) return Failf("failed to check mount point: %w", mounted.error());
    if (!*mounted) continue;
    if (auto r = mount::RemountRw(d); !r) logger().Warningf("Failed to remount rw: %v", r.error());
  }
  return {};
}

}  // namespace orvane::subcmd::writable
