#include "internal/subcmd/writable/trigger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/subcmd/writable/fsops.h"
#include "internal/subcmd/writable/fstab.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

constexpr std::string_view kMarkerDir = "/run/orvane-writable";

std::vector<std::string> Listed(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// The top-level directories of the root directory that receive a layer when
// every directory does: real directories only, reserved ones left out.
Result<std::vector<std::string>> allOverlayDirs(const std::string& rootDir) {
  InitReservedDirs();
  auto fd = OpenDir(rootDir);
  if (!fd) return Fail(fd.error());
  auto entries = ListDirFd(fd->get(), rootDir);
  if (!entries) return Fail(entries.error());
  const auto& reserved = reservedDirs();
  std::vector<std::string> dirs;
  for (const DirEntry& e : *entries) {
    if (!IsDirEntry(fd->get(), e)) continue;
    if (std::find(reserved.begin(), reserved.end(), pathutil::Join("/", e.name)) !=
        reserved.end()) {
      continue;
    }
    dirs.push_back(pathutil::Join(rootDir, e.name));
  }
  return dirs;
}

Status writeMarker(std::string_view method) {
  const std::string dir(kMarkerDir);
  if (auto made = MkdirAll(dir, 0755); !made) {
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
    auto sfd = OpenDirNoFollow(AT_FDCWD, store, store);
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

}  // namespace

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

  auto exists = ConfigExists(configFile, rootDir);
  if (!exists) {
    logger().Warningf("Failed to check file existence: %v", exists.error());
  } else if (!*exists) {
    logger().Infof("No available configuration files were found, creating with default settings");
    if (auto saved = DefaultConfig().save(configFile, rootDir); !saved) {
      logger().Warningf("Failed to save config: %v", saved.error());
    }
  }

  const std::string upperRel = upperConfigRelPath(kConfigPath);
  logger().Infof("Upper config file: %s", upperRel);
  const std::string rootStore = pathutil::Join(rootDir, kLayerStoreName);
  const std::string upperConfig = pathutil::Join(rootStore, upperRel);
  std::vector<std::string> candidates;
  struct stat store_st;
  if (::lstat(rootStore.c_str(), &store_st) == 0 && S_ISLNK(store_st.st_mode)) {
    logger().Warningf("Layer store %s is a symbolic link, its configuration copy is not used",
                      rootStore);
  } else {
    candidates.push_back(upperConfig);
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
      dirs.push_back(pathutil::Join(rootDir, d));
    }
    cfg.Conf.OverlayDirs = std::move(dirs);
  }
  logger().Infof("Overlay dirs: %v", *cfg.Conf.OverlayDirs);

  std::vector<std::string> whitelist = Listed(cfg.Conf.Whitelist);
  whitelist.insert(whitelist.end(), whiteList.begin(), whiteList.end());
  if (rootDir != "/") {
    for (std::string& w : whitelist) w = pathutil::Join(rootDir, w);
  }
  cfg.Conf.Whitelist = std::move(whitelist);
  cfg.filterWhitelist();

  if (!cfg.Conf.Enable) return discardLayers(rootDir);

  logger().Debugf("%s", cfg.toJSON());
  if (mountFstab) {
    if (auto m = MountFstab(pathutil::Join({rootDir, "etc", "fstab"}), true); !m) {
      return Failf("failed to mount fstab: %w", m.error());
    }
  }
  std::string_view method;
  if (cfg.Conf.CleanData) {
    if (auto t = triggerByOverlay(rootDir, cfg); !t) {
      return Failf("failed to trigger overlay: %w", t.error());
    }
    method = kMethodOverlay;
  } else {
    if (auto t = triggerByMountRW(cfg); !t) {
      return Failf("failed to trigger mount rw: %w", t.error());
    }
    method = kMethodRemount;
  }
  return writeMarker(method);
}

Status triggerByOverlay(const std::string& rootDir, const Config& cfg) {
  const std::vector<WritableTree> trees =
      getWritableTrees(rootDir, Listed(cfg.Conf.OverlayDirs), Listed(cfg.Conf.Whitelist));
  if (cfg.Conf.ClearAfterReboot) {
    logger().Debug("Cleaning: ", cfg.toJSON());
    for (const WritableTree& tree : trees) {
      const std::string list = pathutil::Join({tree.MountPoint, kLayerStoreName, kFileListName});
      struct stat st;
      if (::lstat(list.c_str(), &st) != 0) {
        if (errno != ENOENT) {
          return Failf("failed to stat dir list file: %w", SysErr("lstat", list));
        }
        if (auto f = tree.FlushfileList(); !f) {
          return Failf("failed to flush file list: %w", f.error());
        }
      }
      if (auto c = tree.Clean(); !c) {
        logger().Errorf("failed to clean writable layer: %v", c.error());
      }
    }
    logger().Debugf("Clean all dirs");
  }
  for (const WritableTree& tree : trees) {
    if (auto m = tree.Mount(); !m) return Failf("failed to mount writable layer: %v", m.error());
  }
  auto entries = mount::ParseFstab(pathutil::Join(rootDir, "etc/fstab"));
  if (!entries) return Failf("failed to parse fstab: %v", entries.error());
  for (const mount::MountEntry& e : *entries) {
    if (e.Options.find("bind") == std::string::npos) continue;
    auto run = executil::Run(
        executil::Command(std::string(kMountProgram),
                          {"-t", e.Type, "-o", e.Options, pathutil::Join(rootDir, e.FsName),
                           pathutil::Join(rootDir, e.Dir)}));
    if (!run) return Failf("failed to mount %q: %v", e.FsName, run.error());
  }
  return {};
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
