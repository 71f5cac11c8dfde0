#include "internal/subcmd/init/merge_modification.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/subcmd/init/logger.h"
#include "internal/subcmd/init/merge_var_upper.h"
#include "internal/subcmd/init/resolve_opt_dirs.h"
#include "pkg/cli/cli.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::init {

int SwapOps::Syncfs(int fd) { return ::syncfs(fd); }
int SwapOps::Fsync(int fd) { return ::fsync(fd); }
int SwapOps::Exchange(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}
int SwapOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

namespace {

using Clock = std::chrono::steady_clock;

SwapOps real_ops;
SwapOps* swap_ops = &real_ops;

// The settings of the command line, filled by its parsing and read by the
// handler.
struct Flags {
  std::string mode = "link";
  bool only_merge = false;
  std::string deploy_dir;
  std::string work_dir;
};

// Writes what is cached for the file system holding `path` to disk.
Status SyncFs(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  if (swap_ops->Syncfs(fd.get()) != 0) return Fail(SysErr("syncfs", path));
  return {};
}

// Makes the entries of directory `dir` (names, not contents) durable.
Status SyncDir(const std::string& dir) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", dir));
  if (swap_ops->Fsync(fd.get()) != 0) return Fail(SysErr("fsync", dir));
  return {};
}

// The etc directory beside a usr directory: "etc-upper" beside "...-upper",
// "etc" otherwise.
std::string EtcBeside(std::string_view usrDir) {
  const std::string usr = pathutil::Clean(usrDir);
  return pathutil::Join(pathutil::Dir(usr),
                        pathutil::Base(usr).ends_with("-upper") ? "etc-upper" : "etc");
}

// The identity of the directory open as `fd` that a copy of it never has:
// its inode number and, where the file system keeps one, its birth time.
// The device number is left out: it may differ from one boot to the next.
Result<std::string> TreeIdentity(int fd, const std::string& path) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) {
    return Fail(SysErr("statx", path));
  }
  std::string id = "ino=" + std::to_string(stx.stx_ino);
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id += " btime=" + std::to_string(stx.stx_btime.tv_sec) + "." +
          std::to_string(stx.stx_btime.tv_nsec);
  }
  return id;
}

Result<sys::UniqueFd> OpenTree(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  return fd;
}

// The mark's value on the tree open as `fd`; empty when it has none.
Result<std::string> ReadMark(int fd, const std::string& path) {
  std::string value(256, '\0');
  ssize_t n = ::fgetxattr(fd, std::string(kRetiredLowerAttr).c_str(), value.data(), value.size());
  if (n < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return std::string();
    return Fail(SysErr("getxattr", path));
  }
  value.resize(static_cast<size_t>(n));
  return value;
}

// "symbolic link", "regular file", ... for the type bits of `mode`.
const char* KindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFREG:
      return "a regular file";
    case S_IFCHR:
    case S_IFBLK:
      return "a device file";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a directory";
  }
}

// Fails unless `path` is a directory itself (a final symbolic link is not
// followed) and, when it is to be exchanged or renamed, lies on the mount
// of its parent: a mount point cannot change its name, and the exchange
// partner beside it would be on another file system.
Status CheckPlainDir(const char* what, const std::string& path, bool exchanged) {
  struct statx self {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &self) != 0) {
    return Failf("%s %s: %w", what, path, SysErr("statx", path));
  }
  if (!S_ISDIR(self.stx_mode)) {
    return Failf("%s %s is %s, not a plain directory", what, path, KindName(self.stx_mode));
  }
  if (!exchanged) return {};
  const std::string parent = pathutil::Dir(path);
  struct statx up {};
  if (::statx(AT_FDCWD, parent.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &up) != 0) {
    return Failf("%s %s: %w", what, path, SysErr("statx", parent));
  }
  const bool ids = (self.stx_mask & up.stx_mask & STATX_MNT_ID) != 0;
  if ((ids && self.stx_mnt_id != up.stx_mnt_id) || self.stx_dev_major != up.stx_dev_major ||
      self.stx_dev_minor != up.stx_dev_minor) {
    return Failf("%s %s is a mount point, which cannot be exchanged", what, path);
  }
  return {};
}

// On every way out of mergeModification: detaches the overlay, then removes
// its mount directory once it is detached.
class MountDirGuard {
 public:
  MountDirGuard() = default;
  MountDirGuard(const MountDirGuard&) = delete;
  MountDirGuard& operator=(const MountDirGuard&) = delete;
  ~MountDirGuard() {
    if (mounted_) {
      if (auto s = mount::UmountLazy(dir_); !s) {
        logger().Warningf("failed to unmount overlay %s: %v", dir_, s.error());
      } else {
        mounted_ = false;
      }
    }
    if (!dir_.empty() && !mounted_) {
      logger().Debugf("Remove overlay mount dir: %s", dir_);
      if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
        logger().Warningf("failed to remove overlay mount dir: %v", SysErr("remove", dir_));
      }
    }
  }
  void Created(std::string dir) { dir_ = std::move(dir); }
  void Mounted() { mounted_ = true; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class TimingLine {
 public:
  TimingLine() : start_(Clock::now()) {}
  TimingLine(const TimingLine&) = delete;
  TimingLine& operator=(const TimingLine&) = delete;
  ~TimingLine() { logger().Infof("Merge modification done in %s", Clock::now() - start_); }

 private:
  Clock::time_point start_;
};

}  // namespace

void SetSwapOpsForTesting(SwapOps* ops) { swap_ops = ops != nullptr ? ops : &real_ops; }

Result<bool> isRetiredLower(const std::string& dir) {
  auto fd = OpenTree(dir);
  if (!fd) return Fail(fd.error());
  auto mark = ReadMark(fd->get(), dir);
  if (!mark) return Fail(mark.error());
  if (mark->empty()) return false;
  auto id = TreeIdentity(fd->get(), dir);
  if (!id) return Fail(id.error());
  return *mark == *id;
}

Status markRetiredLower(const std::string& lower, const std::string& backup) {
  auto fd = OpenTree(lower);
  if (!fd) return Fail(fd.error());
  auto id = TreeIdentity(fd->get(), lower);
  if (!id) return Fail(id.error());
  if (::fsetxattr(fd->get(), std::string(kRetiredLowerAttr).c_str(), id->data(), id->size(), 0) !=
      0) {
    return Fail(SysErr("setxattr", lower));
  }
  // A prepared copy made with its attributes carries the mark of the tree it
  // was copied from; it never matches the copy, but it must not travel on
  // into the next lower directory.
  auto bak = OpenTree(backup);
  if (!bak) return Fail(bak.error());
  auto copied = ReadMark(bak->get(), backup);
  if (!copied) return Fail(copied.error());
  if (!copied->empty() && ::fremovexattr(bak->get(), std::string(kRetiredLowerAttr).c_str()) != 0 &&
      errno != ENODATA) {
    return Fail(SysErr("removexattr", backup));
  }
  return {};
}

Status checkSubDir(const std::string& lowerDir, const std::string& upperDir,
                   const std::string& name, bool onlyMerge) {
  const std::string lower = pathutil::Clean(lowerDir);
  const std::string upper = pathutil::Clean(upperDir);
  const std::string backup = lower + ".bak";
  struct stat st;
  if (::stat(backup.c_str(), &st) != 0) {
    return Failf("failed to stat lower backup dir %s: %w", backup, SysErr("stat", backup));
  }
  // A swap between directories that hold one another would move a tree into
  // itself or replace a tree by an empty one: refuse before changing anything.
  for (const auto& [a, b] : {std::pair{lower, upper}, {backup, upper}, {backup, lower}}) {
    if (auto apart = CheckLayersApart(a, b); !apart) {
      return Failf("refusing to merge %s: %w", name, apart.error());
    }
  }
  // The merge writes into the backup and the swaps move names: each must be
  // the directory itself, never one a symbolic link leads to.
  if (auto s = CheckPlainDir("lower backup dir", backup, !onlyMerge); !s) {
    return Failf("refusing to merge %s: %w", name, s.error());
  }
  auto retired = isRetiredLower(backup);
  if (!retired) return Failf("refusing to merge %s: %w", name, retired.error());
  if (*retired) {
    return Failf(
        "refusing to merge %s: lower backup dir %s is the old lower tree that an earlier run "
        "swapped out (it carries %s), not a prepared copy; remove it and prepare a new copy",
        name, backup, kRetiredLowerAttr);
  }
  if (!onlyMerge) {
    if (auto s = CheckPlainDir("lower dir", lower, true); !s) {
      return Failf("refusing to merge %s: %w", name, s.error());
    }
  }
  // With only a merge asked for, a missing upper means nothing to merge.
  struct stat ust;
  if (!onlyMerge || ::lstat(upper.c_str(), &ust) == 0) {
    if (auto s = CheckPlainDir("upper dir", upper, !onlyMerge); !s) {
      return Failf("refusing to merge %s: %w", name, s.error());
    }
  }
  return {};
}

Result<std::string> createTempEmptySibling(const std::string& upper, const std::string& name) {
  const std::string parent = pathutil::Dir(upper);
  std::string dir;
  for (int attempt = 0;; ++attempt) {
    dir = pathutil::Join(parent, "tmp-upper-" + name + "-" + file::RandomHex() + ".trash");
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt >= 100) {
      return Failf("failed to create temp empty sibling of %s: %w", upper, SysErr("mkdir", dir));
    }
  }
  if (::chmod(dir.c_str(), 0755) != 0) {
    return Failf("failed to chmod temp dir %s: %w", dir, SysErr("chmod", dir));
  }
  return dir;
}

Status mergeSubDir(const std::string& mountDir, const std::string& lowerDir,
                   const std::string& upperDir, const std::string& name, overlay::MergeMode mode,
                   bool onlyMerge, SubDirProgress* progress, const std::string& workDir) {
  SubDirProgress ignored;
  if (progress == nullptr) progress = &ignored;
  // Cleaned, so that "usr/" has its backup "usr.bak" beside it, not inside.
  const std::string lower = pathutil::Clean(lowerDir);
  const std::string upper = pathutil::Clean(upperDir);
  const std::string backup = lower + ".bak";
  if (auto s = checkSubDir(lower, upper, name, onlyMerge); !s) return s;
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0) {
    return Failf("failed to stat lower backup dir %s: %w", backup, SysErr("stat", backup));
  }
  // The upper goes to the trash after its exchange anyway: linking its
  // entries instead of moving them leaves it whole until then, so that a
  // merge that fails midway leaves the boot's overlay of lower and upper
  // showing what it showed.
  const overlay::MergeMode merge_mode =
      mode == overlay::MergeMode::Move ? overlay::MergeMode::HardLink : mode;
  auto merger = overlay::NewMerger(pathutil::Join(mountDir, name), backup, upper, merge_mode);
  if (!merger) return Failf("failed to create overlay merger for %s: %w", name, merger.error());
  const auto merge_start = Clock::now();
  progress->merge_started = true;
  if (auto s = merger->Merge(); !s)
    return Failf("failed to merge overlay for %s: %w", name, s.error());
  // A merge that passed over entries left a tree that is not the one the
  // overlay showed; making it the lower directory would lose those entries.
  if (merger->Skipped() > 0) {
    return Failf("failed to merge overlay for %s: %s", name, FailedEntries(*merger));
  }
  if (merger->LinkFallbacks() > 0) {
    logger().Infof("merged overlay for %s in %s (%d entries copied where a hard link failed)", name,
                   Clock::now() - merge_start, merger->LinkFallbacks());
  } else {
    logger().Infof("merged overlay for %s in %s", name, Clock::now() - merge_start);
  }
  if (onlyMerge) return {};

  auto sibling = createTempEmptySibling(upper, name);
  if (!sibling)
    return Failf("failed to create temp empty sibling for %s upper: %w", name, sibling.error());

  // The exchanges are atomic for names only: the merged files (and the mark
  // on the lower tree) must be on disk before their tree becomes the lower
  // directory.
  if (auto s = SyncFs(backup); !s)
    return Failf("failed to flush merged tree %s: %w", backup, s.error());
  struct stat upper_parent;
  if (::stat(pathutil::Dir(upper).c_str(), &upper_parent) == 0 &&
      upper_parent.st_dev != st.st_dev) {
    if (auto s = SyncFs(*sibling); !s)
      return Failf("failed to flush upper %s: %w", upper, s.error());
  }

  logger().Debugf("Exchange %s with %s", backup, lower);
  if (swap_ops->Exchange(backup, lower) != 0) {
    return Failf("failed to exchange lower bak %s with %s: %w", backup, lower,
                 SysErr("renameat2", backup));
  }
  progress->lower_exchanged = true;
  // The upper exchange must never reach the disk without the lower one: a
  // power cut in between would leave the old lower with an empty upper.
  if (auto s = SyncDir(pathutil::Dir(lower)); !s) {
    return Failf("failed to flush exchange of %s: %w", lower, s.error());
  }

  // Should this rename fail, the old tree stays under the backup name; its
  // mark keeps a later run from taking it for a prepared copy.
  const std::string trash = backup.substr(0, backup.size() - 4) + ".trash";
  logger().Debugf("Rename %s to %s", backup, trash);
  if (swap_ops->Rename(backup, trash) != 0) {
    logger().Warningf("failed to rename %s to %s: %v", backup, trash, SysErr("rename", backup));
  }

  logger().Debugf("Exchange %s with %s", upper, *sibling);
  if (swap_ops->Exchange(upper, *sibling) != 0) {
    return Failf("failed to exchange upper %s with %s: %w", upper, *sibling,
                 SysErr("renameat2", upper));
  }
  if (auto s = SyncDir(pathutil::Dir(upper)); !s) {
    return Failf("failed to flush exchange of %s: %w", upper, s.error());
  }
  if (!workDir.empty()) {
    if (auto s = clearOverlayIndex(workDir); !s) {
      return Failf("failed to clear the overlay index for %s: %w", name, s.error());
    }
  }
  return {};
}

std::string etcWorkBeside(std::string_view usrWork) {
  const std::string work = pathutil::Clean(usrWork);
  const std::string base = pathutil::Base(work);
  if (!base.starts_with("usr")) return "";
  return pathutil::Join(pathutil::Dir(work), "etc" + base.substr(3));
}

Result<bool> isIndexedUpper(const std::string& upper) {
  // An overlay with index=on records the lower root on its upper root at
  // mount; without an index nothing sets it there.
  if (::lgetxattr(upper.c_str(), "trusted.overlay.origin", nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOENT || errno == EOPNOTSUPP) return false;
  return Fail(SysErr("getxattr", upper));
}

Status clearOverlayIndex(const std::string& workDir) {
  const std::string index = pathutil::Join(workDir, "index");
  struct stat st;
  if (::lstat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysErr("lstat", index));
  }
  const std::string trash = pathutil::Join(workDir, "index-" + file::RandomHex() + ".trash");
  logger().Debugf("Rename %s to %s", index, trash);
  if (::rename(index.c_str(), trash.c_str()) != 0) return Fail(SysErr("rename", index));
  if (auto s = SyncDir(workDir); !s) return s;
  if (auto s = file::RemoveAll(trash); !s) {
    logger().Warningf("failed to remove %s: %v", trash, s.error());
  }
  return {};
}

namespace {

// Refuses an upper written by an overlay with index=on unless its work
// directory is known: after the swap the index there would name the old
// upper, and the next mount would fail.
Status checkIndex(const std::string& upper, const std::string& work, const std::string& name,
                  bool onlyMerge) {
  if (onlyMerge || !work.empty()) return {};
  const std::string dir = pathutil::Clean(upper);
  auto indexed = isIndexedUpper(dir);
  if (!indexed) return Failf("refusing to merge %s: %w", name, indexed.error());
  if (*indexed) {
    return Failf(
        "refusing to merge %s: upper %s was written by an overlay with index=on, whose work "
        "directory's index must be cleared with the swap: give that work directory with "
        "--work-dir (etc's beside it), or mount the overlay with index=off",
        name, dir);
  }
  return {};
}

// One sub-tree of a run.
struct SubTree {
  SubTree(std::string n, std::string l, std::string u)
      : name(std::move(n)), lower(std::move(l)), upper(std::move(u)) {}
  std::string name, lower, upper;
  std::string work;  // the overlay's work directory, when known
  bool marked = false;
  SubDirProgress progress;
};

// Locks the directories that hold the lower and upper trees of a run (their
// names change, the directories holding them do not), so that two runs on
// one deployment, or on two deployments that share an opt layer, never work
// at once. A second run fails at once: waiting would only let it find the
// prepared copies consumed. Directories that do not exist are passed over;
// the checks report them.
Result<std::vector<sys::TreeLock>> LockTrees(const std::vector<SubTree>& subs) {
  struct Held {
    dev_t dev;
    ino_t ino;
    std::string dir;
    sys::UniqueFd fd;
  };
  std::vector<Held> held;
  for (const auto& sub : subs) {
    for (const auto& tree : {sub.lower, sub.upper}) {
      std::string dir = pathutil::Dir(pathutil::Clean(tree));
      sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return Fail(SysErr("open", dir));
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return Fail(SysErr("fstat", dir));
      bool seen = std::any_of(held.begin(), held.end(), [&](const Held& h) {
        return h.dev == st.st_dev && h.ino == st.st_ino;
      });
      if (!seen) held.push_back({st.st_dev, st.st_ino, dir, std::move(fd)});
    }
  }
  // One order for every run.
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  });
  std::vector<sys::TreeLock> locks;
  for (auto& h : held) {
    auto lock = sys::LockFd(std::move(h.fd), h.dir, 0);
    if (!lock) {
      return Failf("another merge-modification run is working on %s: %w", h.dir, lock.error());
    }
    locks.push_back(std::move(*lock));
  }
  return locks;
}

// On every way out: takes the mark off each lower directory that was not
// exchanged after all, so that it never travels on with a copy of it.
class MarkGuard {
 public:
  explicit MarkGuard(const std::vector<SubTree>& subs) : subs_(subs) {}
  MarkGuard(const MarkGuard&) = delete;
  MarkGuard& operator=(const MarkGuard&) = delete;
  ~MarkGuard() {
    for (const auto& sub : subs_) {
      if (!sub.marked || sub.progress.lower_exchanged) continue;
      const std::string lower = pathutil::Clean(sub.lower);
      if (::lremovexattr(lower.c_str(), std::string(kRetiredLowerAttr).c_str()) != 0 &&
          errno != ENODATA) {
        logger().Warningf("failed to unmark lower dir %s: %v", lower, SysErr("removexattr", lower));
      }
    }
  }

 private:
  const std::vector<SubTree>& subs_;
};

}  // namespace

Status mergeModification(std::string_view lowerDir, std::string_view upperDir,
                         std::string_view optLowerDir, std::string_view optUpperDir,
                         overlay::MergeMode mode, bool onlyMerge, std::string_view workDir) {
  TimingLine timing;
  logger().Debugf("lowerDir: %s, upperDir: %s", lowerDir, upperDir);

  std::vector<std::string> pieces;
  for (size_t pos = 0;;) {
    size_t colon = lowerDir.find(':', pos);
    pieces.emplace_back(lowerDir.substr(pos, colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (pieces.size() != 3) {
    return Failf("invalid lowerDir format: expected 3 colon-separated paths, got %d: %+v",
                 pieces.size(), pieces);
  }

  const std::string usr_lower = pieces[0];
  const std::string usr_upper(upperDir);
  std::vector<SubTree> subs = {{"usr", usr_lower, usr_upper},
                               {"etc", EtcBeside(usr_lower), EtcBeside(usr_upper)}};
  if (!optLowerDir.empty() && !optUpperDir.empty()) {
    subs.push_back({"opt", std::string(optLowerDir), std::string(optUpperDir)});
  }
  if (!workDir.empty()) {
    subs[0].work = pathutil::Clean(workDir);
    subs[1].work = etcWorkBeside(workDir);
  }
  auto locks = LockTrees(subs);
  if (!locks) return Fail(locks.error());

  const std::string runtime(kRuntimeDir);
  if (auto s = file::MkdirAll(runtime, 0755); !s)
    return Failf("failed to create runtime directory: %w", s.error());
  MountDirGuard guard;
  std::string mount_dir = pathutil::Join(runtime, "merge-modification-XXXXXX");
  if (::mkdtemp(mount_dir.data()) == nullptr) {
    return Failf("failed to create overlay mount dir: %w", SysErr("mkdtemp", mount_dir));
  }
  guard.Created(mount_dir);

  const std::string data_deploy_dir = pathutil::Dir(pieces[1]);
  const std::string sys_deploy_dir = pathutil::Dir(pieces[2]);
  logger().Debugf("sysDeployDir: %s, dataDeployDir: %s", sys_deploy_dir, data_deploy_dir);
  if (auto s = mount::MountOverlay({data_deploy_dir, sys_deploy_dir}, "", "", mount_dir); !s) {
    // A failed mount leaves nothing on the directory, so it is removed too
    // (rmdir could not remove a mount point anyway).
    return Failf("failed to mount overlay: %w", s.error());
  }
  guard.Mounted();

  // Everything each sub-tree's merge and swaps need is checked, and each
  // lower tree marked, before the first of them changes anything: a run
  // that has to fail leaves every tree as it was. A problem with opt only
  // means that opt is left out.
  auto drop_opt = [&](const Error& e) {
    logger().Warningf("failed to merge opt (non-fatal): %v", e);
    subs.pop_back();
  };
  for (size_t i = 0; i < subs.size(); ++i) {
    auto& sub = subs[i];
    Status s = checkSubDir(sub.lower, sub.upper, sub.name, onlyMerge);
    // What the merger cannot fold is refused here, before any tree of the
    // run changes.
    if (s) {
      s = overlay::CheckUpperLayer(pathutil::Clean(sub.upper), pathutil::Clean(sub.lower) + ".bak",
                                   pathutil::Join(mount_dir, sub.name));
    }
    if (s) s = checkIndex(sub.upper, sub.work, sub.name, onlyMerge);
    if (!s) {
      if (sub.name != "opt") return Failf("failed to merge %s: %w", sub.name, s.error());
      drop_opt(s.error());
    }
  }
  MarkGuard marks(subs);
  for (size_t i = 0; !onlyMerge && i < subs.size(); ++i) {
    auto& sub = subs[i];
    const std::string lower = pathutil::Clean(sub.lower);
    if (auto s = markRetiredLower(lower, lower + ".bak"); !s) {
      auto e = Errorf("failed to mark lower dir %s: %w", lower, s.error());
      if (sub.name != "opt") return Failf("failed to merge %s: %w", sub.name, e);
      drop_opt(e);
      continue;
    }
    sub.marked = true;
  }

  for (auto& sub : subs) {
    auto s = mergeSubDir(mount_dir, sub.lower, sub.upper, sub.name, mode, onlyMerge, &sub.progress,
                         sub.work);
    if (s) continue;
    if (sub.name != "opt") {
      return Failf("failed to merge %s: %w", sub.name, s.error());
    }
    logger().Warningf("failed to merge opt (non-fatal): %v", s.error());
  }
  return {};
}

// The help shows the real shape of the two arguments: the first is three
// paths joined by ":", not one directory.
constexpr const char* kMergeModificationLong =
    "Merge modification.\n"
    "\n"
    "Merges a deployment's modifications of usr, etc and (with --deploy-dir and a\n"
    "configured opt lower layer) opt into the prepared copies of their lower\n"
    "directories (the lower directory's name followed by \".bak\"), then swaps each\n"
    "merged copy into place and the upper directory for an empty one.\n"
    "\n"
    "The first argument is three paths joined by \":\":\n"
    "  usrLower         the usr lower directory; etc (or etc-upper beside usr-upper)\n"
    "                   lies beside it\n"
    "  dataDeployPath   a path in the data deploy directory (its parent is used)\n"
    "  sysDeployPath    a path in the system deploy directory (its parent is used)\n"
    "The two deploy directories are mounted as one read-only overlay that tells the\n"
    "merge what the lower layers hold. upperDir is the usr upper directory; the etc\n"
    "upper directory lies beside it the same way.";

constexpr const char* kMergeModificationExample =
    "orvane-init merge-modification --deploy-dir /sysroot/persistent/ostree/data/$ID \\\n"
    "  /sysroot/deploy/usr:/sysroot/data/$ID/x:/sysroot/system/$ID/x "
    "/sysroot/overlay/usr-upper";

std::unique_ptr<cli::Command> NewMergeModificationCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "merge-modification usrLower:dataDeployPath:sysDeployPath upperDir";
  cmd->Short = "Merge modification.";
  cmd->Long = kMergeModificationLong;
  cmd->Example = kMergeModificationExample;
  cmd->Args = cli::ExactArgs(2);
  auto flags = std::make_shared<Flags>();
  cmd->Flags().StringVar(&flags->mode, "mode", "m", "link", "Merge mode: link, copy, or move");
  cmd->Flags().BoolVar(&flags->only_merge, "only-merge", "o", false, "Only merge");
  cmd->Flags().StringVar(&flags->deploy_dir, "deploy-dir", "", "",
                         "Deploy directory to resolve opt refs from config");
  cmd->Flags().StringVar(&flags->work_dir, "work-dir", "", "",
                         "Work directory of the usr overlay (etc's lies beside it), whose "
                         "index is cleared with the swap");
  cmd->Run = [flags](cli::Command&, const std::vector<std::string>& args) -> Status {
    auto mode = overlay::ParseMergeMode(flags->mode);
    if (!mode) return Failf("failed to parse merge mode: %w", mode.error());
    std::pair<std::string, std::string> opt;
    if (!flags->deploy_dir.empty()) opt = resolveOptDirs(flags->deploy_dir);
    if (auto s = mergeModification(args[0], args[1], opt.first, opt.second, *mode,
                                   flags->only_merge, flags->work_dir);
        !s) {
      return Failf("failed to merge modification: %w", s.error());
    }
    return {};
  };
  return cmd;
}

}  // namespace orvane::subcmd::init
