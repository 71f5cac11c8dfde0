#include "internal/subcmd/writable/trigger.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/writable/fstab.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/file/names.h"
#include "pkg/file/open_at.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/sys/io.h"
#include "pkg/sys/lock.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

std::vector<std::string> Listed(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

std::string JoinErrors(const std::vector<Error>& errors) {
  std::string what;
  for (const Error& e : errors) {
    if (!what.empty()) what += "; ";
    what += e.Text();
  }
  return what;
}

// The top-level directories of the root that receive a layer when every
// directory does: real directories only, reserved ones left out.
Result<std::vector<std::string>> AllOverlayDirs(const file::Root& root) {
  InitReservedDirs();
  auto fd = root.OpenDir("/");
  if (!fd) return Fail(fd.error());
  file::NameList names;
  if (auto r = names.Read(fd->get(), {root.path(), ""}); !r) return Fail(r.error());
  const auto& reserved = reservedDirs();
  std::vector<std::string> dirs;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names.IsDirAt(fd->get(), i)) continue;
    const std::string name = names.name(i);
    if (std::find(reserved.begin(), reserved.end(), pathutil::Join("/", name)) != reserved.end()) {
      continue;
    }
    dirs.push_back(root.Show(name));
  }
  return dirs;
}

// A file of the run directory (the booted marker, the record of --now),
// every element of its path opened without following a link, and replaced
// as a whole: a link planted in its place is replaced, never followed.
// Without text the file is removed.
Status WriteRunFile(const std::string& file, std::optional<std::string_view> text) {
  const std::string dir = pathutil::Dir(file);
  auto fs_root = file::Root::Open("/");
  if (!fs_root) return Failf("create dir: %s error: %w", dir, fs_root.error());
  auto parent = fs_root->Open(pathutil::Dir(dir), O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
  if (!parent) return Failf("create dir: %s error: %w", dir, parent.error());
  auto dfd = file::MakeDirNoFollow(parent->get(), pathutil::Base(dir), dir, 0755);
  if (!dfd) return Failf("create dir: %s error: %w", dir, dfd.error());
  if (!text) {
    if (::unlinkat(dfd->get(), pathutil::Base(file).c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::Sys("unlink", file, errno));
    }
    return {};
  }
  if (auto w = file::ReplaceFile(dfd->get(), dir, pathutil::Base(file), *text, {.mode = 0644});
      !w) {
    return Failf("create file: %s error: %w", file, w.error());
  }
  return {};
}

// True when `a` and `b` are open on the same file or directory.
bool SameObject(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The fstab's bind entries once more, now on top of the layers, with the
// checks of the fstab reader: sources and mount points inside the root, no
// entry that starts with "-", sources that are directories or regular files.
// An entry already visible on its target is not mounted a second time. An
// entry marked "nofail" that cannot be mounted is a warning; the failures
// of the others are added to `failed`.
Status MountBindEntries(const file::Root& root, std::vector<Error>& failed) {
  auto entries = ParseFstabInRoot(root);
  if (!entries) return Failf("failed to parse fstab: %v", entries.error());
  for (const mount::MountEntry& e : *entries) {
    if (e.Options.find("bind") == std::string::npos) continue;
    if (LeftForLater(e)) continue;
    if (RejectDashEntry(e)) continue;
    const bool nofail = HasOption(e.Options, "nofail");
    const auto fail = [&](Error err) {
      if (nofail) {
        logger().Warningf("Bind entry %s on %s (nofail) is not mounted: %v", e.FsName, e.Dir, err);
      } else {
        failed.push_back(std::move(err));
      }
    };
    auto src = ResolveBindSource(root, e.FsName);
    if (!src) {
      fail(Errorf("failed to mount %q: %v", e.FsName, src.error()));
      continue;
    }
    if (src->kind == BindSource::kWrongKind) {
      logger().Warningf("Cannot mount bind mount point %v: not a directory or regular file",
                        src->shown);
      continue;
    }
    if (src->kind == BindSource::kMissing) {
      fail(Errorf("failed to mount %q: %v", e.FsName, Error::Sys("stat", src->shown, ENOENT)));
      continue;
    }
    struct stat sst;
    const bool file_source = ::fstat(src->fd.get(), &sst) == 0 && S_ISREG(sst.st_mode);
    auto target = OpenMountPoint(root, e.Dir, file_source);
    auto target_path =
        target ? sys::FdPath(target->get()) : Result<std::string>(Fail(target.error()));
    if (!target_path) {
      fail(Errorf("failed to mount %q: %v", e.FsName, target_path.error()));
      continue;
    }
    if (SameObject(target->get(), src->fd.get())) {
      logger().Debugf("Bind mount %s on %s is in place already", src->path, *target_path);
      continue;
    }
    auto run = executil::Run(executil::Command(
        std::string(kMountProgram), {"-t", e.Type, "-o", e.Options, src->path, *target_path}));
    if (!run) fail(Errorf("failed to mount %q: %v", e.FsName, run.error()));
  }
  return {};
}

// The whitelist of this boot: each entry taken inside the root (".." stops at
// it, links are followed as if it were "/"), as far as it exists; the part
// that does not exist yet is kept as written, so that a path made on the
// running system inside a layer (and present only in its upper directory)
// is still kept. Entries are named below the root as given; repeats and
// entries inside earlier ones drop out.
std::vector<std::string> BootWhitelist(const file::Root& root,
                                       const std::vector<std::string>& entries) {
  auto real_root = sys::FdPath(root.fd());
  if (!real_root) return {};
  std::vector<std::string> out;
  for (const std::string& w : entries) {
    // With the running system as root, relative entries mean nothing.
    if (root.path() == "/" && (w.empty() || w[0] != '/')) continue;
    std::string head = pathutil::Clean("/" + w);
    std::string tail;
    std::string resolved;
    for (;;) {
      auto fd = root.Open(head, O_PATH);
      if (fd) {
        if (auto r = sys::FdPath(fd->get()); r) resolved = std::move(*r);
        break;
      } else if (!fd.error().HasErrno(ENOENT) || head == "/") {
        break;
      }
      tail = tail.empty() ? pathutil::Base(head) : pathutil::Join(pathutil::Base(head), tail);
      head = pathutil::Dir(head);
    }
    if (resolved.empty()) continue;
    auto rel = pathutil::Rel(*real_root, resolved);
    if (!rel) continue;
    out.push_back(pathutil::Join({root.path(), *rel, tail}));
  }
  std::vector<std::string> unique;
  for (const std::string& p : out) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  return filterChildPaths(unique);
}

// The three layer stores of a root, relative to it.
constexpr const char* kStoreDirs[] = {"", "home", "persistent"};

// Disabled: every layer and file list of the three stores goes. Each store
// is reached from the root's descriptor (a link on the way is read inside
// the root); a store that is itself a link is left alone.
Status DiscardLayers(const file::Root& root) {
  for (const char* sub : kStoreDirs) {
    const std::string holder_rel = sub;
    const std::string store = root.Show(pathutil::Join(holder_rel, kStore));
    auto holder = root.OpenDir(holder_rel.empty() ? "/" : holder_rel);
    if (!holder) {
      if (holder.error().HasErrno(ENOENT) || holder.error().HasErrno(ENOTDIR)) continue;
      return Failf("failed to check if %s exists: %w", store, holder.error());
    }
    struct stat st;
    if (::fstatat(holder->get(), kStore.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Failf("failed to check if %s exists: %w", store, Error::Sys("lstat", store, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      // A link here points at data that is not ours to discard.
      logger().Errorf("Layer store %s is not a directory, it is left alone", store);
      continue;
    }
    auto sfd = file::OpenDirNoFollow(holder->get(), kStore, store);
    if (!sfd) {
      if (sfd.error().HasErrno(ENOENT)) continue;
      return Failf("failed to remove file list: %w", sfd.error());
    }
    if (auto c = CleanAllDirsAt(sfd->get(), store); !c) {
      logger().Errorf("failed to clean writable layer data: %v", c.error());
    }
    const std::string list = pathutil::Join(store, kFileListName);
    if (::unlinkat(sfd->get(), std::string(kFileListName).c_str(), 0) != 0 && errno != ENOENT) {
      return Failf("failed to remove file list: %w", Error::Sys("unlink", list, errno));
    }
    ::unlinkat(sfd->get(), std::string(kInUseMarkName).c_str(), 0);
  }
  logger().Debugf("Writable is disabled");
  return {};
}

// The layer stores of `root` as prefixes of their layers' upper directories,
// for the root as given and as the kernel names it.
std::vector<std::string> StorePrefixes(const std::string& root, int root_fd) {
  std::vector<std::string> roots{pathutil::Clean(root)};
  if (auto real = sys::FdPath(root_fd); real && *real != roots[0]) roots.push_back(*real);
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    for (const char* sub : kStoreDirs) {
      out.push_back(pathutil::Join({r, sub, kLayerStoreName}) + "/");
    }
  }
  return out;
}

// The overlays in the mount table `table` with their upper directories, in
// table order (an overlay without an upper directory is left out).
std::vector<LayerMount> OverlayMounts(std::string_view table) {
  std::vector<LayerMount> out;
  auto records = mount::ReadMountInfo(table);
  if (!records) return out;
  for (const mount::MountInfoRecord& r : *records) {
    if (r.Type != "overlay") continue;
    const std::string_view super = r.SuperOptions;
    for (std::string_view option : format::Split(super, ',')) {
      if (option.starts_with("upperdir=")) {
        out.push_back(LayerMount{r.MountPoint, mount::UnescapeOctal(option.substr(9))});
      }
    }
  }
  return out;
}

// The upper directories of the overlays in the mount table `table`.
std::vector<std::string> OverlayUppers(std::string_view table) {
  std::vector<std::string> out;
  for (LayerMount& m : OverlayMounts(table)) out.push_back(std::move(m.Upper));
  return out;
}

std::string ReadLine(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[256];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(format::TrimRight(std::string_view(buf, static_cast<size_t>(n)), "\n "));
}

std::string BootId() { return ReadLine("/proc/sys/kernel/random/boot_id"); }

std::string MountNamespaceOf(const std::string& pid) {
  const std::string link = "/proc/" + pid + "/ns/mnt";
  return sys::ReadLinkAt(AT_FDCWD, link.c_str()).value_or(std::string());
}

// The upper directories of the overlays this boot mounted, with the boot
// and the mount namespace, as the mark in the root's layer store.
Status WriteInUseMark(const file::Root& root, const std::vector<std::string>& uppers) {
  auto sfd = file::OpenDirNoFollow(root.fd(), kStore, root.Show(kStore));
  if (!sfd) return Fail(sfd.error());
  std::string text = BootId() + "\n" + MountNamespaceOf("self") + "\n";
  for (const std::string& u : uppers) text += u + "\n";
  return file::ReplaceFile(sfd->get(), root.Show(kStore), std::string(kInUseMarkName), text,
                           {.mode = 0644});
}

// The upper directories below the layer stores of `root` that overlays of
// the calling thread's mount table use.
std::vector<std::string> OwnLayerUppers(const file::Root& root) {
  const std::vector<std::string> stores = StorePrefixes(root.path(), root.fd());
  std::vector<std::string> out;
  for (const std::string& u : OverlayUppers(mount::kThreadMountInfo)) {
    for (const std::string& s : stores) {
      if (u.starts_with(s)) {
        out.push_back(u);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<sys::TreeLock> LockRoot(const std::string& root_dir, int timeout_ms) {
  auto root = file::Root::Open(root_dir);
  if (!root) return Failf("failed to lock %s: %w", root_dir, root.error());
  return LockRoot(*root, timeout_ms);
}

Result<LockedRoot> OpenLocked(const std::string& root_dir) {
  if (!pathutil::IsAbs(root_dir)) {
    return Failf("invalid root directory %q: it must be an absolute path", root_dir);
  }
  auto root = file::Root::Open(root_dir);
  if (!root) return Failf("failed to open root directory: %w", root.error());
  auto lock = LockRoot(*root, kTriggerLockWaitMs);
  if (!lock) return Fail(lock.error());
  return LockedRoot{std::move(*root), std::move(*lock)};
}

Result<sys::TreeLock> LockRoot(const file::Root& root, int timeout_ms) {
  const std::string& root_dir = root.path();
  // A descriptor of its own: the lock lives as long as it.
  auto fd = root.OpenDir("/");
  if (!fd) return Failf("failed to lock %s: %w", root_dir, fd.error());
  auto lock = sys::LockFd(std::move(*fd), root_dir, timeout_ms);
  if (!lock) {
    if (lock.error().HasErrno(EWOULDBLOCK)) {
      return Failf("another trigger is running for %s: %w", root_dir, lock.error());
    }
    return Failf("failed to lock %s: %w", root_dir, lock.error());
  }
  return lock;
}

bool LayersMounted(const std::string& root_dir, int root_fd) {
  const std::vector<std::string> stores = StorePrefixes(root_dir, root_fd);
  for (const std::string& upper : OverlayUppers(mount::kThreadMountInfo)) {
    for (const std::string& s : stores) {
      if (upper.starts_with(s)) return true;
    }
  }
  return false;
}

bool LayersInUseElsewhere(const file::Root& root) { return !LayersUsedElsewhere(root).empty(); }

std::vector<std::string> LayersUsedElsewhere(const file::Root& root) {
  std::vector<std::string> used;
  auto sfd = file::OpenDirNoFollow(root.fd(), kStore, root.Show(kStore));
  if (!sfd) return used;
  auto text =
      file::ReadRegularFileAt(sfd->get(), std::string(kInUseMarkName), root.Show(kStore), 1 << 20);
  if (!text) return used;
  std::vector<std::string> lines;
  for (std::string_view line : format::Lines(*text)) lines.emplace_back(line);
  // A mark of an earlier boot, or of this namespace (whose own table was
  // asked already), says nothing.
  if (lines.size() < 3 || lines[0].empty() || lines[0] != BootId()) return used;
  if (lines[1] == MountNamespaceOf("self")) return used;
  const std::vector<std::string> uppers(lines.begin() + 2, lines.end());
  sys::UniqueDir proc(::opendir("/proc"));
  if (proc.get() == nullptr) return used;
  while (const struct dirent* d = ::readdir(proc.get())) {
    const std::string pid = d->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (MountNamespaceOf(pid) != lines[1]) continue;
    for (const std::string& u : OverlayUppers("/proc/" + pid + "/mountinfo")) {
      if (std::find(uppers.begin(), uppers.end(), u) != uppers.end()) used.push_back(u);
    }
    // One process shows the namespace's whole table.
    break;
  }
  return used;
}

std::string UpperConfigRelPath(std::string_view config_path) {
  std::vector<std::string_view> parts = format::Split(config_path, '/');
  std::erase_if(parts, [](std::string_view p) { return p.empty(); });
  if (parts.empty()) return "upper";
  std::string rel(parts[0]);
  rel += "/upper";
  for (size_t i = 1; i < parts.size(); ++i) {
    rel += '/';
    rel += parts[i];
  }
  return rel;
}

Status WriteMarker(std::string_view method) {
  return WriteRunFile(std::string(kBootedMarker), method);
}

Status RemoveMarker() { return WriteRunFile(std::string(kBootedMarker), std::nullopt); }

std::vector<NowEntry> ReadNowRecord() {
  std::vector<NowEntry> out;
  const std::string record(kNowRecord);
  auto dir = file::Root::Open(pathutil::Dir(record));
  if (!dir) return out;
  auto text = file::ReadRegularFileAt(dir->fd(), pathutil::Base(record), record, 1 << 20);
  if (!text) return out;
  for (std::string_view line : format::Lines(*text)) {
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 1 >= line.size()) continue;
    out.push_back(NowEntry{std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))});
  }
  return out;
}

Status WriteNowRecord(const std::vector<NowEntry>& entries) {
  std::string text;
  for (const NowEntry& e : entries) text += e.Method + " " + e.Path + "\n";
  return WriteRunFile(std::string(kNowRecord),
                      entries.empty() ? std::nullopt : std::optional<std::string_view>(text));
}

std::vector<LayerMount> OverlayMounts() { return OverlayMounts(mount::kThreadMountInfo); }

std::vector<LayerMount> OwnLayerMounts(const file::Root& root) {
  const std::vector<std::string> stores = StorePrefixes(root.path(), root.fd());
  std::vector<LayerMount> out;
  for (const LayerMount& m : OverlayMounts(mount::kThreadMountInfo)) {
    for (const std::string& s : stores) {
      if (m.Upper.starts_with(s)) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

Status RefreshInUseMark(const file::Root& root) {
  // The mark of another namespace that still holds its layers stays.
  if (!LayersUsedElsewhere(root).empty()) return {};
  const std::vector<std::string> uppers = OwnLayerUppers(root);
  if (!uppers.empty()) return WriteInUseMark(root, uppers);
  auto sfd = file::OpenDirNoFollow(root.fd(), kStore, root.Show(kStore));
  if (!sfd) return sfd.error().HasErrno(ENOENT) ? Status{} : Status(Fail(sfd.error()));
  if (::unlinkat(sfd->get(), std::string(kInUseMarkName).c_str(), 0) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return Fail(Error::Sys("unlink", pathutil::Join(root.Show(kStore), kInUseMarkName), err));
    }
  }
  return {};
}

Result<std::optional<Config>> ChooseConfig(const file::Root& root, const std::string& config_file) {
  const std::string& root_dir = root.path();
  // Every creation and rewrite of the file happens under the lock the
  // configuration commands take, so that none of their saves is undone.
  auto config_lock = LockConfig(config_file, root_dir, kConfigLockTimeoutMs);
  if (!config_lock) {
    // Without its directory there is no file to protect, and the save below
    // says so.
    if (config_lock.error().HasErrno(ENOENT)) {
      logger().Debugf("Failed to lock config: %v", config_lock.error());
    } else {
      logger().Warningf("Failed to lock config: %v", config_lock.error());
    }
  }
  auto exists = ConfigExists(config_file, root_dir);
  if (!exists) {
    logger().Warningf("Failed to check file existence: %v", exists.error());
  } else if (!*exists) {
    logger().Infof("No available configuration files were found, creating with default settings");
    if (auto saved = DefaultConfig().save(config_file, root_dir); !saved) {
      logger().Warningf("Failed to save config: %v", saved.error());
    }
  }

  const std::string upper_rel = UpperConfigRelPath(kConfigPath);
  logger().Infof("Upper config file: %s", upper_rel);
  std::vector<std::string> candidates;
  struct stat store_st;
  if (::fstatat(root.fd(), kStore.c_str(), &store_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(store_st.st_mode)) {
    logger().Warningf("Layer store %s is a symbolic link, its configuration copy is not used",
                      root.Show(kStore));
  } else if (auto fd = root.Open(pathutil::Join(kStore, upper_rel), O_PATH); fd) {
    // Found inside the root, links followed as if it were "/".
    candidates.push_back(root.Show(pathutil::Join(kStore, upper_rel)));
  }
  candidates.push_back(config_file);
  std::string chosen;
  for (const std::string& c : candidates) {
    auto found = ConfigExists(c, root_dir, c == config_file);
    if (found && *found) {
      chosen = c;
      logger().Infof("Found available config file: %s", c);
      break;
    }
  }
  if (chosen.empty()) {
    logger().Warningf("No available configuration files were found");
    return std::optional<Config>();
  }

  auto loaded = InitConfig(chosen, root_dir, chosen == config_file);
  if (!loaded.status) return Failf("failed to load config: %w", loaded.status.error());
  if (chosen != config_file) {
    if (auto saved = loaded.config.save(config_file, root_dir); !saved) {
      return Failf("failed to save config: %w", saved.error());
    }
  }
  return std::optional<Config>(std::move(loaded.config));
}

Result<std::vector<std::string>> ConfiguredDirs(const file::Root& root, const Config& cfg) {
  if (cfg.Conf.OverlayAllDirs) {
    auto dirs = AllOverlayDirs(root);
    if (!dirs) return Failf("failed to read root dir: %w", dirs.error());
    return dirs;
  }
  std::vector<std::string> dirs;
  for (const std::string& d : Listed(cfg.Conf.OverlayDirs)) {
    // ".." stops at the root: the directory is one of the root's.
    const std::string in_root = pathutil::Clean("/" + d);
    if (in_root == "/") {
      logger().Warningf("Overlay directory %q is the root directory itself, it is skipped", d);
      continue;
    }
    dirs.push_back(root.Show(in_root));
  }
  return dirs;
}

Result<BootPlan> PlanBoot(const file::Root& root, const Config& cfg, bool mount_fstab,
                          const std::vector<std::string>& extra_whitelist) {
  BootPlan plan;
  plan.Enable = cfg.Conf.Enable;
  plan.Method = cfg.Conf.CleanData ? kMethodOverlay : kMethodRemount;
  plan.Clear = cfg.Conf.ClearAfterReboot;
  plan.MountFstab = mount_fstab;
  auto dirs = ConfiguredDirs(root, cfg);
  if (!dirs) return Fail(dirs.error());
  plan.Dirs = std::move(*dirs);
  logger().Infof("Overlay dirs: %v", plan.Dirs);
  std::vector<std::string> whitelist = Listed(cfg.Conf.Whitelist);
  whitelist.insert(whitelist.end(), extra_whitelist.begin(), extra_whitelist.end());
  plan.Whitelist = BootWhitelist(root, whitelist);
  return plan;
}

namespace {

// The overlay method: file lists on first use and cleaning when the plan
// clears, then the layers. `attempted` counts the layers planned and
// `mounted` those mounted, `read_only` names those skipped; failures that
// leave the boot incomplete without stopping it are logged and added to
// `problems`.
Status ApplyOverlay(const file::Root& root, const BootPlan& plan, size_t& attempted,
                    size_t& mounted, std::vector<std::string>& read_only,
                    std::vector<Error>& problems) {
  const std::vector<OpenTree> trees = OpenWritableTrees(root, plan.Dirs, plan.Whitelist, &problems);
  for (const OpenTree& t : trees) attempted += t.tree.WritableInfo.size();
  if (plan.Clear) {
    logger().Debugf("Cleaning: dirs %v, whitelist %v", plan.Dirs, plan.Whitelist);
    for (const OpenTree& t : trees) {
      const WritableTree& tree = t.tree;
      // Without a usable file list nothing at the top level is removed; the
      // upper directories are still emptied down to the whitelist.
      bool list_usable = true;
      const std::string list = pathutil::Join({tree.MountPoint, kLayerStoreName, kFileListName});
      auto sfd = file::OpenDirNoFollow(t.dir.fd(), kStore, pathutil::Join(tree.MountPoint, kStore));
      struct stat st;
      const bool have_list = sfd && ::fstatat(sfd->get(), std::string(kFileListName).c_str(), &st,
                                              AT_SYMLINK_NOFOLLOW) == 0;
      const int list_errno = sfd ? errno : sfd.error().Errnum();
      if (!have_list) {
        if (list_errno != ENOENT) {
          Error err =
              Errorf("failed to stat dir list file: %w", Error::Sys("lstat", list, list_errno));
          logger().Warningf("%v", err);
          problems.push_back(std::move(err));
          list_usable = false;
        } else if (auto f = tree.FlushfileList(t.dir); !f) {
          Error err = Errorf("failed to flush file list: %w", f.error());
          logger().Warningf("%v", err);
          problems.push_back(std::move(err));
          list_usable = false;
        }
      }
      if (list_usable) {
        bool unreadable = false;
        if (auto c = tree.CleanTopLevel(t.dir, &unreadable); !c) {
          logger().Errorf("failed to clean writable layer: %v", c.error());
          if (unreadable) problems.push_back(c.error());
        }
      }
      if (auto c = tree.CleanLayers(t.dir); !c) {
        logger().Errorf("failed to clean writable layer: %v", c.error());
      }
    }
    logger().Debugf("Clean all dirs");
  }
  for (const OpenTree& t : trees) {
    const size_t skipped_before = read_only.size();
    auto m = t.tree.Mount(t.dir, &read_only);
    mounted += t.tree.WritableInfo.size() - (read_only.size() - skipped_before);
    if (!m) {
      // Only the nodes before the failing one are mounted.
      mounted = OwnLayerUppers(root).size();
      return Failf("failed to mount writable layer: %v", m.error());
    }
  }
  return {};
}

// The remount method: each overlay directory that is a mount point is
// remounted read-write; one that is not stays read-only (a warning). With
// `now` (a run on the running system), a mount point that is read-write
// already is left as it is and counted in now->already, every directory
// left read-only adds its reason to now->problems, and each one remounted is
// printed and added to now->made.

void ApplyRemount(const file::Root& root, const BootPlan& plan, size_t& writable,
                  std::vector<std::string>& read_only, NowResult* now) {
  const auto stays = [&](const std::string& d, const Error& err) {
    logger().Warningf("%s stays read-only: %v", d, err);
    read_only.push_back(d);
    if (now != nullptr) now->problems.push_back(Errorf("%s stays read-only: %w", d, err));
  };
  for (const std::string& d : plan.Dirs) {
    auto rel = pathutil::Rel(root.path(), d);
    auto fd =
        rel ? root.Open(*rel, O_PATH | O_DIRECTORY) : Result<sys::UniqueFd>(Fail(rel.error()));
    auto real = fd ? sys::FdPath(fd->get()) : Result<std::string>(Fail(fd.error()));
    if (!real) {
      stays(d, real.error());
      continue;
    }
    auto is_mount = mount::IsMountPoint(*real);
    if (!is_mount || !*is_mount) {
      stays(d, Error::New("it is not a mount point, and the remount method only makes a mounted "
                          "file system writable"));
      continue;
    }
    struct statvfs sv;
    if (now != nullptr && ::fstatvfs(fd->get(), &sv) == 0 && (sv.f_flag & ST_RDONLY) == 0) {
      ++now->already;
      cmdutil::PrintLine(format::Sprintf("%s is writable already", d));
      continue;
    }
    if (auto r = mount::RemountRw(file::ProcFdPath(fd->get())); !r) {
      logger().Warningf("Failed to remount rw: %v", r.error());
      stays(d, r.error());
      continue;
    }
    ++writable;
    if (now != nullptr) {
      cmdutil::PrintLine(format::Sprintf("Remounted %s read-write", d));
      now->made.push_back(NowEntry{std::string(kMethodRemount), *real});
    }
  }
}

}  // namespace

Status ApplyPlan(const file::Root& root, const BootPlan& plan) {
  if (!plan.Enable) return DiscardLayers(root);
  if (plan.MountFstab) {
    if (auto m = MountFstab(root, true); !m) return Failf("failed to mount fstab: %w", m.error());
  }
  size_t attempted = 0;
  size_t writable = 0;
  std::vector<std::string> read_only;
  std::vector<Error> problems;
  NowResult now;
  Status method_status;
  if (plan.Method == kMethodOverlay) {
    if (plan.Running) {
      ApplyOverlayNow(root, plan, attempted, writable, read_only, now);
    } else {
      method_status = ApplyOverlay(root, plan, attempted, writable, read_only, problems);
    }
    // On the running system another namespace may hold some of the layers:
    // its mark stays.
    if (writable > 0 && (!plan.Running || LayersUsedElsewhere(root).empty())) {
      if (auto w = WriteInUseMark(root, OwnLayerUppers(root)); !w) {
        logger().Warningf("Failed to mark the layers of %s as mounted: %v", root.path(), w.error());
      }
    }
    if (!method_status)
      method_status = Failf("failed to trigger overlay: %w", method_status.error());
  } else {
    attempted = plan.Dirs.size();
    ApplyRemount(root, plan, writable, read_only, plan.Running ? &now : nullptr);
  }
  // The marker says how the system is booted whenever something of it is
  // writable, also when a later step fails.
  if (writable > 0 || now.already > 0) {
    if (auto m = WriteMarker(plan.Method); !m) return m;
  }
  if (!now.made.empty()) {
    std::vector<NowEntry> record = ReadNowRecord();
    for (const NowEntry& e : now.made) {
      if (std::find(record.begin(), record.end(), e) == record.end()) record.push_back(e);
    }
    if (auto w = WriteNowRecord(record); !w) {
      logger().Warningf("Failed to record the directories made writable now: %v", w.error());
    }
  }
  if (plan.Running) {
    if (plan.Method == kMethodOverlay && writable > 0) {
      // The new layers may hide what the fstab binds on top of them.
      std::vector<Error> failed;
      if (auto b = MountBindEntries(root, failed); !b) {
        now.problems.push_back(b.error());
      }
      now.problems.insert(now.problems.end(), failed.begin(), failed.end());
    }
    if (!now.problems.empty()) return Failf("not writable now: %s", JoinErrors(now.problems));
    return {};
  }
  if (!method_status) return method_status;
  if (plan.Method == kMethodOverlay) {
    std::vector<Error> failed;
    if (auto b = MountBindEntries(root, failed); !b) {
      return Failf("failed to trigger overlay: %w", b.error());
    }
    if (!failed.empty()) return Failf("failed to trigger overlay: %s", JoinErrors(failed));
  }
  if (attempted > 0 && writable == 0) {
    return Failf("no configured directory could be made writable: %s",
                 format::Join(read_only, ", "));
  }
  if (!problems.empty()) {
    return Failf("writable layers set up incompletely: %s", JoinErrors(problems));
  }
  return {};
}

Status Trigger(const std::string& root_dir, const std::string& config_file, bool mount_fstab,
               const std::vector<std::string>& white_list) {
  if (!utils::IsRoot()) return Fail(Error::New("this operation requires root privileges"));
  // A relative root would make every whitelist entry relative, and the whole
  // whitelist would be dropped while the layers are cleaned. One run per root
  // at a time; a second one waits for the first and then finds its layers
  // mounted.
  auto locked = OpenLocked(root_dir);
  if (!locked) return Fail(locked.error());
  const file::Root* root = &locked->root;
  // The layers of this root are mounted already at this boot: cleaning now
  // would empty the live upper directories under their overlays, and
  // mounting would stack a second overlay.
  if (LayersMounted(root_dir, root->fd())) {
    logger().Infof("Writable layers of %s are mounted already at this boot, nothing to do",
                   root_dir);
    if (auto m = WriteMarker(kMethodOverlay); !m) return m;
    return {};
  }
  if (LayersInUseElsewhere(*root)) {
    logger().Infof(
        "Writable layers of %s are mounted already at this boot in another mount namespace, "
        "nothing to do",
        root_dir);
    return {};
  }

  auto cfg = ChooseConfig(*root, config_file);
  if (!cfg) return Fail(cfg.error());
  const std::optional<Config>& chosen = *cfg;
  if (!chosen.has_value()) return {};
  auto plan = PlanBoot(*root, chosen.value(), mount_fstab, white_list);
  if (!plan) return Fail(plan.error());
  if (plan->Enable) logger().Debugf("%s", chosen.value().toJSON());
  return ApplyPlan(*root, *plan);
}

}  // namespace orvane::subcmd::writable
