#include "internal/subcmd/init/merge_modification.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/subcmd/init/logger.h"
#include "internal/subcmd/init/merge_var_upper.h"
#include "internal/subcmd/init/plan.h"
#include "internal/subcmd/init/resolve_opt_dirs.h"
#include "pkg/cli/cli.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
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
  bool dry_run = false;
  std::string deploy_dir;
  std::string work_dir;
};

// Writes what is cached for the file system holding `path` to disk.
Status SyncFs(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  if (swap_ops->Syncfs(fd.get()) != 0) return Fail(Error::Sys("syncfs", path, errno));
  return {};
}

// Makes the entries of directory `dir` (names, not contents) durable.
Status SyncDir(const std::string& dir) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", dir, errno));
  if (swap_ops->Fsync(fd.get()) != 0) return Fail(Error::Sys("fsync", dir, errno));
  return {};
}

// The etc directory beside a usr directory: "etc-upper" beside "...-upper",
// "etc" otherwise.
std::string EtcBeside(std::string_view usr_dir) {
  const std::string usr = pathutil::Clean(usr_dir);
  return pathutil::Join(pathutil::Dir(usr),
                        pathutil::Base(usr).ends_with("-upper") ? "etc-upper" : "etc");
}

// The identity of the directory open as `fd` that a copy of it never has:
// its inode number and, where the file system keeps one, its birth time.
// The device number is left out: it may differ from one boot to the next.
Result<std::string> TreeIdentity(int fd, const std::string& path) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) {
    return Fail(Error::Sys("statx", path, errno));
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
  if (!fd) return Fail(Error::Sys("open", path, errno));
  return fd;
}

// The mark's value on the tree open as `fd`; empty when it has none.
Result<std::string> ReadMark(int fd, const std::string& path) {
  std::string value(256, '\0');
  ssize_t n = ::fgetxattr(fd, std::string(kRetiredLowerAttr).c_str(), value.data(), value.size());
  if (n < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return std::string();
    return Fail(Error::Sys("fgetxattr", path, errno));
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
    return Failf("%s %s: %w", what, path, Error::Sys("statx", path, errno));
  }
  if (!S_ISDIR(self.stx_mode)) {
    return Failf("%s %s is %s, not a plain directory", what, path, KindName(self.stx_mode));
  }
  if (!exchanged) return {};
  const std::string parent = pathutil::Dir(path);
  struct statx up {};
  if (::statx(AT_FDCWD, parent.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &up) != 0) {
    return Failf("%s %s: %w", what, path, Error::Sys("statx", parent, errno));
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
        logger().Warningf("failed to remove overlay mount dir: %v",
                          Error::Sys("rmdir", dir_, errno));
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

Result<bool> IsRetiredLower(const std::string& dir) {
  auto fd = OpenTree(dir);
  if (!fd) return Fail(fd.error());
  auto mark = ReadMark(fd->get(), dir);
  if (!mark) return Fail(mark.error());
  if (mark->empty()) return false;
  auto id = TreeIdentity(fd->get(), dir);
  if (!id) return Fail(id.error());
  return *mark == *id;
}

Status MarkRetiredLower(const std::string& lower, const std::string& backup) {
  auto fd = OpenTree(lower);
  if (!fd) return Fail(fd.error());
  auto id = TreeIdentity(fd->get(), lower);
  if (!id) return Fail(id.error());
  if (::fsetxattr(fd->get(), std::string(kRetiredLowerAttr).c_str(), id->data(), id->size(), 0) !=
      0) {
    return Fail(Error::Sys("fsetxattr", lower, errno));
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
    return Fail(Error::Sys("fremovexattr", backup, errno));
  }
  return {};
}

Result<bool> InterruptedSwapLeft(const std::string& lower_dir) {
  const std::string backup = pathutil::Clean(lower_dir) + ".bak";
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return IsRetiredLower(backup);
}

Result<std::string> FinishInterruptedSwap(const std::string& lower_dir) {
  const std::string lower = pathutil::Clean(lower_dir);
  const std::string backup = lower + ".bak";
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  auto retired = IsRetiredLower(backup);
  if (!retired) return Fail(retired.error());
  if (!*retired) return std::string();
  // The trash of an earlier run may still hold the name: the old tree then
  // goes beside it under a name of its own, never into it.
  std::string trash = lower + ".trash";
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, trash.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    if ((errno != EEXIST && errno != ENOTEMPTY) || attempt >= 100) {
      return Fail(Error::Sys("rename", backup, errno));
    }
    trash = lower + "." + file::RandomHex() + ".trash";
  }
  // Durable before the run goes on: a later step must never find the old
  // tree back under the backup name after a power cut.
  sys::UniqueFd parent(::open(pathutil::Dir(lower).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const char* call = !parent ? "open" : ::fsync(parent.get()) != 0 ? "fsync" : nullptr;
  if (call != nullptr) {
    int err = errno;
    return Fail(Error::Sys(call, pathutil::Dir(lower), err));
  }
  return trash;
}

Status CheckSubDir(const std::string& lower_dir, const std::string& upper_dir,
                   const std::string& name, bool only_merge) {
  const std::string lower = pathutil::Clean(lower_dir);
  const std::string upper = pathutil::Clean(upper_dir);
  const std::string backup = lower + ".bak";
  struct stat st;
  if (::stat(backup.c_str(), &st) != 0) {
    return Failf("failed to stat lower backup dir %s: %w", backup,
                 Error::Sys("stat", backup, errno));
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
  if (auto s = CheckPlainDir("lower backup dir", backup, !only_merge); !s) {
    return Failf("refusing to merge %s: %w", name, s.error());
  }
  auto retired = IsRetiredLower(backup);
  if (!retired) return Failf("refusing to merge %s: %w", name, retired.error());
  if (*retired) {
    return Failf(
        "refusing to merge %s: lower backup dir %s is the old lower tree that an earlier run "
        "swapped out (it carries %s), not a prepared copy; remove it and prepare a new copy",
        name, backup, kRetiredLowerAttr);
  }
  if (!only_merge) {
    if (auto s = CheckPlainDir("lower dir", lower, true); !s) {
      return Failf("refusing to merge %s: %w", name, s.error());
    }
  }
  // With only a merge asked for, a missing upper means nothing to merge.
  struct stat ust;
  if (!only_merge || ::lstat(upper.c_str(), &ust) == 0) {
    if (auto s = CheckPlainDir("upper dir", upper, !only_merge); !s) {
      return Failf("refusing to merge %s: %w", name, s.error());
    }
    // An overlay still mounted on the upper would go on writing into it
    // while it is merged, and into the trash after the swap.
    if (auto s = CheckUpperUnused(upper); !s) {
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
      return Failf("failed to create temp empty sibling of %s: %w", upper,
                   Error::Sys("mkdir", dir, errno));
    }
  }
  if (::chmod(dir.c_str(), 0755) != 0) {
    return Failf("failed to chmod temp dir %s: %w", dir, Error::Sys("chmod", dir, errno));
  }
  return dir;
}

Status mergeSubDir(const std::string& mount_dir, const std::string& lower_dir,
                   const std::string& upper_dir, const std::string& name, overlay::MergeMode mode,
                   bool only_merge, SubDirProgress* progress, const std::string& work_dir,
                   std::optional<uint64_t> counted) {
  SubDirProgress ignored;
  if (progress == nullptr) progress = &ignored;
  // Cleaned, so that "usr/" has its backup "usr.bak" beside it, not inside.
  const std::string lower = pathutil::Clean(lower_dir);
  const std::string upper = pathutil::Clean(upper_dir);
  const std::string backup = lower + ".bak";
  if (auto s = CheckSubDir(lower, upper, name, only_merge); !s) return s;
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0) {
    return Failf("failed to stat lower backup dir %s: %w", backup,
                 Error::Sys("lstat", backup, errno));
  }
  auto merger = overlay::NewMerger(pathutil::Join(mount_dir, name), backup, upper, mode);
  if (!merger) return Failf("failed to create overlay merger for %s: %w", name, merger.error());
  const auto merge_start = Clock::now();
  Status merged = MergeShowingProgress(*merger, name, counted);
  if (!merged) return Failf("failed to merge overlay for %s: %w", name, merged.error());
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
  if (only_merge) return {};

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
                 Error::Sys("renameat2", backup, errno));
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
    logger().Warningf("failed to rename %s to %s: %v", backup, trash,
                      Error::Sys("rename", backup, errno));
  }

  logger().Debugf("Exchange %s with %s", upper, *sibling);
  if (swap_ops->Exchange(upper, *sibling) != 0) {
    return Failf("failed to exchange upper %s with %s: %w", upper, *sibling,
                 Error::Sys("renameat2", upper, errno));
  }
  if (auto s = SyncDir(pathutil::Dir(upper)); !s) {
    return Failf("failed to flush exchange of %s: %w", upper, s.error());
  }
  if (!work_dir.empty()) {
    if (auto s = ClearOverlayIndex(work_dir); !s) {
      return Failf("failed to clear the overlay index for %s: %w", name, s.error());
    }
  }
  return {};
}

Status PlanSubDir(const std::string& mount_dir, const std::string& lower_dir,
                  const std::string& upper_dir, const std::string& name, overlay::MergeMode mode,
                  bool only_merge, const std::string& work_dir, SubDirPlan& plan) {
  const std::string lower = pathutil::Clean(lower_dir);
  const std::string upper = pathutil::Clean(upper_dir);
  const std::string backup = lower + ".bak";
  if (auto s = CheckSubDir(lower, upper, name, only_merge); !s) return s;
  auto merger = overlay::NewMerger(pathutil::Join(mount_dir, name), backup, upper, mode);
  if (!merger) return Failf("failed to create overlay merger for %s: %w", name, merger.error());
  merger->SetDryRun(&plan.changes);
  if (auto s = merger->Merge(); !s)
    return Failf("failed to merge overlay for %s: %w", name, s.error());
  if (merger->Skipped() > 0) {
    return Failf("failed to merge overlay for %s: %s", name, FailedEntries(*merger));
  }
  if (only_merge) return {};
  plan.swaps.push_back(Errorf("exchange %s with %s", backup, lower).Text());
  plan.swaps.push_back(Errorf("rename %s to %s.trash", backup, lower).Text());
  plan.swaps.push_back(Errorf("exchange %s with a new empty directory", upper).Text());
  if (!work_dir.empty()) {
    plan.swaps.push_back(Errorf("clear the overlay index of %s", work_dir).Text());
  }
  return {};
}

Result<ModificationDirs> ParseModificationDirs(std::string_view lower_dir,
                                               std::string_view upper_dir) {
  const std::vector<std::string_view> fields = format::Split(lower_dir, ':');
  const std::vector<std::string> pieces(fields.begin(), fields.end());
  if (pieces.size() != 3) {
    return Failf("invalid lowerDir format: expected 3 colon-separated paths, got %d: %+v",
                 pieces.size(), pieces);
  }
  ModificationDirs dirs;
  dirs.usr_lower = pieces[0];
  dirs.usr_upper = std::string(upper_dir);
  dirs.etc_lower = EtcBeside(dirs.usr_lower);
  dirs.etc_upper = EtcBeside(dirs.usr_upper);
  dirs.data_deploy_dir = pathutil::Dir(pieces[1]);
  dirs.sys_deploy_dir = pathutil::Dir(pieces[2]);
  return dirs;
}

std::string EtcWorkBeside(std::string_view usr_work) {
  const std::string work = pathutil::Clean(usr_work);
  const std::string base = pathutil::Base(work);
  if (!base.starts_with("usr")) return "";
  return pathutil::Join(pathutil::Dir(work), "etc" + base.substr(3));
}

Result<bool> IsIndexedUpper(const std::string& upper) {
  // An overlay with index=on records the lower root on its upper root at
  // mount; without an index nothing sets it there.
  if (::lgetxattr(upper.c_str(), "trusted.overlay.origin", nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOENT || errno == EOPNOTSUPP) return false;
  return Fail(Error::Sys("lgetxattr", upper, errno));
}

Status ClearOverlayIndex(const std::string& work_dir) {
  const std::string index = pathutil::Join(work_dir, "index");
  struct stat st;
  if (::lstat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("lstat", index, errno));
  }
  const std::string trash = pathutil::Join(work_dir, "index-" + file::RandomHex() + ".trash");
  logger().Debugf("Rename %s to %s", index, trash);
  if (::rename(index.c_str(), trash.c_str()) != 0) return Fail(Error::Sys("rename", index, errno));
  if (auto s = SyncDir(work_dir); !s) return s;
  if (auto s = file::RemoveAll(trash); !s) {
    logger().Warningf("failed to remove %s: %v", trash, s.error());
  }
  return {};
}

namespace {

// Refuses an upper written by an overlay with index=on unless its work
// directory is known: after the swap the index there would name the old
// upper, and the next mount would fail.
Status CheckIndex(const std::string& upper, const std::string& work, const std::string& name,
                  bool only_merge) {
  if (only_merge || !work.empty()) return {};
  const std::string dir = pathutil::Clean(upper);
  auto indexed = IsIndexedUpper(dir);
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
  std::string work;                 // the overlay's work directory, when known
  std::optional<uint64_t> entries;  // below the upper, when the space check counted them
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
        return Fail(Error::Sys("open", dir, errno));
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return Fail(Error::Sys("fstat", dir, errno));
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
        logger().Warningf("failed to unmark lower dir %s: %v", lower,
                          Error::Sys("lremovexattr", lower, errno));
      }
    }
  }

 private:
  const std::vector<SubTree>& subs_;
};

}  // namespace

Status mergeModification(std::string_view lower_dir, std::string_view upper_dir,
                         std::string_view opt_lower_dir, std::string_view opt_upper_dir,
                         overlay::MergeMode mode, bool only_merge, std::string_view work_dir,
                         std::ostream* dry_run) {
  std::optional<TimingLine> timing;
  if (dry_run == nullptr) timing.emplace();
  logger().Debugf("lowerDir: %s, upperDir: %s", lower_dir, upper_dir);
  // The upper goes to the trash after its exchange anyway: linking its
  // entries instead of moving them leaves it whole until then, so that a
  // merge that fails midway leaves the boot's overlay of lower and upper
  // showing what it showed. Every merge and plan of the run links.
  if (mode == overlay::MergeMode::Move) mode = overlay::MergeMode::HardLink;

  auto dirs = ParseModificationDirs(lower_dir, upper_dir);
  if (!dirs) return Fail(dirs.error());
  std::vector<SubTree> subs = {{"usr", dirs->usr_lower, dirs->usr_upper},
                               {"etc", dirs->etc_lower, dirs->etc_upper}};
  if (!opt_lower_dir.empty() && !opt_upper_dir.empty()) {
    subs.push_back({"opt", std::string(opt_lower_dir), std::string(opt_upper_dir)});
  }
  if (!work_dir.empty()) {
    subs[0].work = pathutil::Clean(work_dir);
    subs[1].work = EtcWorkBeside(work_dir);
  }
  auto locks = LockTrees(subs);
  if (!locks) return Fail(locks.error());

  // A run stopped between the exchange of a lower tree and its move to the
  // trash left the old tree under the backup name: that step is finished
  // first, and the sub-tree then has no prepared copy, as after a whole run.
  std::string dry_text;
  for (size_t i = 0; i < subs.size(); ++i) {
    const std::string lower = pathutil::Clean(subs[i].lower);
    if (dry_run != nullptr) {
      // Nothing is healed: the run would move the old tree to the trash,
      // and then find no prepared copy.
      auto retired = InterruptedSwapLeft(lower);
      Status s = retired ? Status{} : Fail(retired.error());
      if (s && *retired) {
        dry_text += format::Sprintf("finish an interrupted swap: rename %s.bak to %s.trash\n",
                                    lower, lower);
        s = Failf("failed to stat lower backup dir %s.bak: %w", lower,
                  Error::Sys("stat", lower + ".bak", ENOENT));
      }
      if (!s) {
        if (subs[i].name != "opt") return Failf("failed to merge %s: %w", subs[i].name, s.error());
        logger().Warningf("failed to merge opt (non-fatal): %v", s.error());
        dry_text += format::Sprintf("opt left out: %v\n", s.error());
        subs.pop_back();
        break;
      }
      continue;
    }
    auto trash = FinishInterruptedSwap(lower);
    if (!trash) {
      auto e = Errorf("failed to finish the interrupted swap of %s: %w", lower, trash.error());
      if (subs[i].name != "opt") return Failf("failed to merge %s: %w", subs[i].name, e);
      logger().Warningf("failed to merge opt (non-fatal): %v", e);
      subs.pop_back();
      break;
    }
    if (!trash->empty()) {
      logger().Warningf(
          "lower backup dir %s.bak was the old lower tree of an interrupted run (the merged tree "
          "is in place): moved it to %s; %s has no prepared copy until a new one is made",
          lower, *trash, lower);
    }
  }

  const std::string runtime(kRuntimeDir);
  if (auto s = file::MkdirAll(runtime, 0755); !s)
    return Failf("failed to create runtime directory: %w", s.error());
  MountDirGuard guard;
  std::string mount_dir = pathutil::Join(runtime, "merge-modification-XXXXXX");
  if (::mkdtemp(mount_dir.data()) == nullptr) {
    return Failf("failed to create overlay mount dir: %w", Error::Sys("mkdtemp", mount_dir, errno));
  }
  guard.Created(mount_dir);

  logger().Debugf("sysDeployDir: %s, dataDeployDir: %s", dirs->sys_deploy_dir,
                  dirs->data_deploy_dir);
  if (auto s =
          mount::MountOverlay({dirs->data_deploy_dir, dirs->sys_deploy_dir}, "", "", mount_dir);
      !s) {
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
    if (dry_run != nullptr) dry_text += format::Sprintf("opt left out: %v\n", e);
    subs.pop_back();
  };
  for (size_t i = 0; i < subs.size(); ++i) {
    auto& sub = subs[i];
    Status s = CheckSubDir(sub.lower, sub.upper, sub.name, only_merge);
    // What the merger cannot fold is refused here, before any tree of the
    // run changes.
    if (s) {
      s = overlay::CheckUpperLayer(pathutil::Clean(sub.upper), pathutil::Clean(sub.lower) + ".bak",
                                   pathutil::Join(mount_dir, sub.name));
    }
    if (s) s = CheckIndex(sub.upper, sub.work, sub.name, only_merge);
    if (!s) {
      if (sub.name != "opt") return Failf("failed to merge %s: %w", sub.name, s.error());
      drop_opt(s.error());
    }
  }
  // A copy merge that runs out of space half-way fails after its work; with
  // the figures known first it fails before any.
  if (mode == overlay::MergeMode::Copy) {
    std::vector<CopyMerge> copies;
    for (const auto& sub : subs) {
      const std::string lower = pathutil::Clean(sub.lower);
      copies.push_back({sub.name, lower + ".bak", pathutil::Clean(sub.upper)});
    }
    auto counted = CheckCopyMergeSpace(copies);
    if (!counted) return Fail(counted.error());
    for (size_t i = 0; i < subs.size(); ++i) subs[i].entries = (*counted)[i];
  }
  if (dry_run != nullptr) {
    std::vector<overlay::PlannedChange> all;
    for (const auto& sub : subs) {
      SubDirPlan plan;
      auto s =
          PlanSubDir(mount_dir, sub.lower, sub.upper, sub.name, mode, only_merge, sub.work, plan);
      if (!s) {
        if (sub.name != "opt") return Failf("failed to merge %s: %w", sub.name, s.error());
        logger().Warningf("failed to merge opt (non-fatal): %v", s.error());
        dry_text += format::Sprintf("opt left out: %v\n", s.error());
        continue;
      }
      dry_text += FormatPlanLines(plan.changes, sub.name + "/");
      for (const auto& swap : plan.swaps) dry_text += "swap " + sub.name + ": " + swap + "\n";
      all.insert(all.end(), plan.changes.begin(), plan.changes.end());
    }
    *dry_run << dry_text << FormatPlanSummary(all, mode);
    dry_run->flush();
    return {};
  }
  MarkGuard marks(subs);
  for (size_t i = 0; !only_merge && i < subs.size(); ++i) {
    auto& sub = subs[i];
    const std::string lower = pathutil::Clean(sub.lower);
    if (auto s = MarkRetiredLower(lower, lower + ".bak"); !s) {
      auto e = Errorf("failed to mark lower dir %s: %w", lower, s.error());
      if (sub.name != "opt") return Failf("failed to merge %s: %w", sub.name, e);
      drop_opt(e);
      continue;
    }
    sub.marked = true;
  }

  for (auto& sub : subs) {
    auto s = mergeSubDir(mount_dir, sub.lower, sub.upper, sub.name, mode, only_merge, &sub.progress,
                         sub.work, sub.entries);
    if (s) continue;
    if (sub.name != "opt") {
      return Failf("failed to merge %s: %w", sub.name, s.error());
    }
    logger().Warningf("failed to merge opt (non-fatal): %v", s.error());
  }
  return {};
}

// What a copy merge needs from the file system of the copies, and the
// progress display.
namespace {

uint64_t RoundUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// A whiteout: a character device with device number 0.
bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// 1.5 KiB, 12.0 MiB, ... for a line a person reads.
std::string Size(uint64_t bytes) {
  static const char* const kUnits[] = {" KiB", " MiB", " GiB", " TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  size_t u = 0;
  uint64_t unit = 1024;
  while (bytes / unit >= 1024 && u + 1 < std::size(kUnits)) {
    unit *= 1024;
    ++u;
  }
  const uint64_t tenths = bytes * 10 / unit;  // a count of bytes below 2^60
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + kUnits[u];
}

// One walk of an upper directory beside the prepared copy: what copying it
// takes, and its entries.
class Scan {
 public:
  explicit Scan(uint64_t block) : block_(block) {}

  // The upper directory is open as `c`, the copy as `b`.
  Status Run(int c, int b, const std::string& upper) {
    copy_root_ = b;
    return file::WalkAt(c, ".", upper,
                        [this](const file::WalkEntry& e) -> Result<file::WalkAction> {
                          if (e.err != nullptr) return Fail(*e.err);
                          if (e.depth > 0) Entry(e);
                          return file::WalkAction::kContinue;
                        });
  }

  uint64_t entries = 0;  // every entry, whiteouts too
  SpaceFigures need;
  SpaceFigures freed;

 private:
  void Entry(const file::WalkEntry& e) {
    ++entries;
    const struct stat& cst = *e.st;
    if (IsWhiteout(cst)) return;
    const int b = CopyDir(e.depth - 1);
    struct stat bst;
    const bool in_b = b >= 0 && ::fstatat(b, e.name.data(), &bst, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(cst.st_mode)) {
      // The walk goes below a directory right after reporting it: the copy's
      // directory of the same name is kept open for its entries until the
      // next directory at this depth.
      sys::UniqueFd bd;
      if (in_b && S_ISDIR(bst.st_mode)) {
        bd.Reset(::openat(b, e.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      } else {
        need.inodes += 1;
        need.bytes += RoundUp(static_cast<uint64_t>(cst.st_size), block_);
        Freed(in_b, bst);
      }
      const auto depth = static_cast<size_t>(e.depth);
      if (copy_dirs_.size() <= depth) copy_dirs_.resize(depth + 1);
      copy_dirs_[depth] = std::move(bd);
      return;
    }
    need.inodes += 1;
    if (S_ISREG(cst.st_mode) || S_ISLNK(cst.st_mode)) {
      need.bytes += RoundUp(static_cast<uint64_t>(cst.st_size), block_);
    }
    Freed(in_b, bst);
  }

  // The copy's directory at `depth` on the walk's path, -1 where the copy
  // has none.
  int CopyDir(int depth) const {
    if (depth == 0) return copy_root_;
    const auto d = static_cast<size_t>(depth);
    return d < copy_dirs_.size() && copy_dirs_[d] ? copy_dirs_[d].get() : -1;
  }

  // The copy's entry that the new one replaces goes, and with it its inode
  // and blocks when nothing else links to them (a copy that shares its files
  // with the lower directory frees nothing).
  void Freed(bool in_b, const struct stat& bst) {
    if (!in_b || S_ISDIR(bst.st_mode) || bst.st_nlink != 1) return;
    freed.inodes += 1;
    freed.bytes += static_cast<uint64_t>(bst.st_blocks) * 512;
  }

  uint64_t block_;
  int copy_root_ = -1;
  std::vector<sys::UniqueFd> copy_dirs_;  // by depth
};

// What copying `upper` into `backup` takes (CopyMergeNeeds) and the entries
// below `upper` (CountEntries), from one walk.
struct CopyScan {
  SpaceFigures need;
  uint64_t entries = 0;
};

Result<CopyScan> ScanCopyMerge(const std::string& backup, const std::string& upper,
                               uint64_t block) {
  if (block == 0) block = 1;
  sys::UniqueFd c(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!c) {
    // No upper directory: nothing to merge.
    if (errno == ENOENT) return CopyScan{};
    return Fail(Error::Sys("open", upper, errno));
  }
  sys::UniqueFd b(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!b) return Fail(Error::Sys("open", backup, errno));
  Scan scan(block);
  if (auto s = scan.Run(c.get(), b.get(), upper); !s) return Fail(s.error());
  CopyScan out{scan.need, scan.entries};
  out.need.bytes -= std::min(out.need.bytes, scan.freed.bytes);
  out.need.inodes -= std::min(out.need.inodes, scan.freed.inodes);
  return out;
}

}  // namespace

Result<SpaceFigures> CopyMergeNeeds(const std::string& backup, const std::string& upper,
                                    uint64_t block) {
  auto scan = ScanCopyMerge(backup, upper, block);
  if (!scan) return Fail(scan.error());
  return scan->need;
}

Result<uint64_t> CountEntries(const std::string& upper) {
  // The listing's types are enough to count and to find the directories: no
  // entry's status is read.
  sys::UniqueFd c(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!c) return Fail(Error::Sys("open", upper, errno));
  uint64_t entries = 0;
  auto s = file::WalkAt(c.get(), ".", upper,
                        [&entries](const file::WalkEntry& e) -> Result<file::WalkAction> {
                          if (e.err != nullptr) return Fail(*e.err);
                          if (e.depth > 0) ++entries;
                          return file::WalkAction::kContinue;
                        },
                        {.stat_all = false});
  if (!s) return Fail(s.error());
  return entries;
}

Result<std::vector<uint64_t>> CheckCopyMergeSpace(const std::vector<CopyMerge>& merges) {
  struct Fs {
    unsigned long id = 0;
    std::string backup, names;
    SpaceFigures need, free;
    bool counts_inodes = true;
  };
  std::vector<Fs> by_fs;
  std::vector<uint64_t> entries;
  for (const auto& m : merges) {
    struct statvfs vfs;
    if (::statvfs(m.backup.c_str(), &vfs) != 0) return Fail(Error::Sys("statvfs", m.backup, errno));
    auto scan = ScanCopyMerge(m.backup, m.upper, vfs.f_frsize);
    if (!scan) return Failf("failed to count what the merge of %s needs: %w", m.name, scan.error());
    const SpaceFigures& need = scan->need;
    entries.push_back(scan->entries);
    auto it =
        std::find_if(by_fs.begin(), by_fs.end(), [&](const Fs& f) { return f.id == vfs.f_fsid; });
    if (it == by_fs.end()) it = by_fs.insert(by_fs.end(), Fs{});
    Fs& fs = *it;
    if (fs.backup.empty()) {
      fs.id = vfs.f_fsid;
      fs.backup = m.backup;
      fs.free = {static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                 static_cast<uint64_t>(vfs.f_favail)};
      fs.counts_inodes = vfs.f_files != 0;
    }
    fs.names += (fs.names.empty() ? "" : " and ") + m.name;
    fs.need.bytes += need.bytes;
    fs.need.inodes += need.inodes;
  }
  for (const auto& fs : by_fs) {
    if (fs.need.bytes > fs.free.bytes || (fs.counts_inodes && fs.need.inodes > fs.free.inodes)) {
      return Failf(
          "not enough free space on the file system of %s for the copy merge of %s: it needs %s "
          "and %d inodes, %s and %d inodes are free",
          fs.backup, fs.names, Size(fs.need.bytes), fs.need.inodes, Size(fs.free.bytes),
          fs.free.inodes);
    }
  }
  return entries;
}

// The progress of a long merge (see ProgressSinks).
namespace {

// One datagram to systemd's notify socket; a failure only means that no one
// sees the status.
void Notify(const std::string& socket_path, const std::string& message) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  const auto len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_path.size());
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr*>(&addr), len);
}

// A short line to standard error in one call (below the size the system
// writes whole).
void WriteErr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

}  // namespace

ProgressSinks ProgressSinks::FromEnvironment() {
  ProgressSinks s;
  if (const char* n = std::getenv("NOTIFY_SOCKET"); n != nullptr) s.notify_socket = n;
  s.terminal = ::isatty(STDERR_FILENO) == 1;
  // The boot script runs in the initramfs with the root below ORVANE_BOOT_ROOT.
  const char* root = std::getenv("ORVANE_BOOT_ROOT");
  const bool initramfs =
      (root != nullptr && *root != '\0') || ::access("/etc/initrd-release", F_OK) == 0;
  // In the initramfs the console is where a person looks, also when systemd
  // runs it (its status line is not shown there).
  s.console = initramfs && !s.terminal;
  return s;
}

std::string ProgressLine(const std::string& name, uint64_t done, uint64_t total) {
  // The count is made before the merge (or not at all: 0); an upper that
  // gained entries since shows as its end what the merge has met.
  if (done > total) total = done;
  return "merging " + name + ": " + std::to_string(done) + " of ~" + std::to_string(total) +
         " entries";
}

MergeProgress::MergeProgress(ProgressSinks sinks, std::string name, uint64_t total,
                             const std::atomic<uint64_t>& done)
    : sinks_(std::move(sinks)), name_(std::move(name)), total_(total), done_(done) {
  if (!sinks_.any() || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  started_ = ::pthread_create(
                 &thread_, nullptr,
                 [](void* self) -> void* {
                   static_cast<MergeProgress*>(self)->Loop();
                   return nullptr;
                 },
                 this) == 0;
}

MergeProgress::~MergeProgress() {
  if (started_) {
    ::close(stop_[1]);  // wakes the thread: its poll sees the end of the pipe
    stop_[1] = -1;
    ::pthread_join(thread_, nullptr);
    Finish();
  }
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void MergeProgress::Loop() {
  const int tick_ms = sinks_.terminal ? 500 : !sinks_.notify_socket.empty() ? 2000 : 10000;
  int console_ms = 0;
  struct pollfd stop {
    stop_[0], POLLIN, 0
  };
  for (;;) {
    const int r = ::poll(&stop, 1, tick_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;  // the pipe's end (or a broken poll): the merge is over
    const std::string line = ProgressLine(name_, done_.load(std::memory_order_relaxed), total_);
    if (!sinks_.notify_socket.empty()) Notify(sinks_.notify_socket, "STATUS=" + line);
    if (sinks_.terminal) WriteErr("\r\033[K" + line);
    console_ms += tick_ms;
    if (sinks_.console && console_ms >= 10000) {
      WriteErr(line + "\n");
      console_ms = 0;
    }
  }
}

void MergeProgress::Finish() {
  if (!sinks_.notify_socket.empty()) {
    Notify(sinks_.notify_socket, "STATUS=merged " + name_ + ": " +
                                     std::to_string(done_.load(std::memory_order_relaxed)) +
                                     " entries");
  }
  if (sinks_.terminal) WriteErr("\r\033[K");
}

Status MergeShowingProgress(overlay::Merger& merger, const std::string& name,
                            std::optional<uint64_t> counted) {
  // Someone watching (systemd's status, a terminal, the initramfs console)
  // sees the merge's progress; a count of the upper first gives its end.
  const ProgressSinks sinks = ProgressSinks::FromEnvironment();
  uint64_t total = counted.value_or(0);
  if (sinks.any() && !counted) {
    auto n = CountEntries(merger.LayerC());
    total = n ? *n : 0;
  }
  std::atomic<uint64_t> done{0};
  merger.SetProgress(&done);
  MergeProgress shown(sinks, name, total, done);
  auto merged = merger.Merge();
  merger.SetProgress(nullptr);
  return merged;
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
    "upper directory lies beside it the same way. An upper directory that a mounted\n"
    "overlay uses is refused.\n"
    "\n"
    "With --dry-run every check runs (the deploy overlay is mounted below /run as\n"
    "for a merge) and each merge's decisions are made, but no tree changes, an\n"
    "interrupted swap is not finished and nothing is marked. Printed: one line per\n"
    "entry each merge would change in the prepared copy, \"ACTION TYPE PATH\" as\n"
    "merge-var-upper --dry-run prints them, the path after \"usr/\", \"etc/\" or\n"
    "\"opt/\"; the swaps, \"swap NAME: ...\"; and a summary line with the count of\n"
    "each action and the bytes to link or copy. The exit status is 0 when the run\n"
    "would start, 1 with the run's own error otherwise.";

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
  cmd->Flags().BoolVar(
      &flags->dry_run, "dry-run", "n", false,
      "Change nothing: check and decide as the run does and print each change its merges "
      "would make (\"ACTION TYPE PATH\"), the swaps, then a summary");
  cmd->Flags().StringVar(&flags->deploy_dir, "deploy-dir", "", "",
                         "Deploy directory to resolve opt refs from config");
  cmd->Flags().StringVar(&flags->work_dir, "work-dir", "", "",
                         "Work directory of the usr overlay (etc's lies beside it), whose "
                         "index is cleared with the swap");
  cmd->Run = [flags](cli::Command& c, const std::vector<std::string>& args) -> Status {
    auto mode = overlay::ParseMergeMode(flags->mode);
    if (!mode) return Failf("failed to parse merge mode: %w", mode.error());
    std::pair<std::string, std::string> opt;
    if (!flags->deploy_dir.empty()) opt = resolveOptDirs(flags->deploy_dir);
    if (auto s =
            mergeModification(args[0], args[1], opt.first, opt.second, *mode, flags->only_merge,
                              flags->work_dir, flags->dry_run ? &c.OutOrStdout() : nullptr);
        !s) {
      return Failf("failed to merge modification: %w", s.error());
    }
    return {};
  };
  return cmd;
}

}  // namespace orvane::subcmd::init
