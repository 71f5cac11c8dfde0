#include "internal/subcmd/init/merge_modification.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/subcmd/init/logger.h"
#include "internal/subcmd/init/merge_var_upper.h"
#include "internal/subcmd/init/resolve_opt_dirs.h"
#include "pkg/cli/cli.h"
#include "pkg/mount/mount.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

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

SwapOps kRealOps;
SwapOps* g_ops = &kRealOps;

// Settings of the command line, read by the handler.
std::string g_mode_text = "link";
bool g_only_merge = false;
std::string g_deploy_dir;

std::string RandomPart() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from the exclusive mkdir; this only spreads the names.
    auto t = Clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// mkdir -p with mode 0755 for the missing directories.
Status MkdirAll(const std::string& path) {
  std::string prefix;
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::Sys("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Writes what is cached for the file system holding `path` to disk.
Status SyncFs(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  if (g_ops->Syncfs(fd.get()) != 0) return Fail(SysErr("syncfs", path));
  return {};
}

// Makes the entries of directory `dir` (names, not contents) durable.
Status SyncDir(const std::string& dir) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", dir));
  if (g_ops->Fsync(fd.get()) != 0) return Fail(SysErr("fsync", dir));
  return {};
}

// The etc directory beside a usr directory: "etc-upper" beside "...-upper",
// "etc" otherwise.
std::string EtcBeside(std::string_view usrDir) {
  const std::string usr = pathutil::Clean(usrDir);
  return pathutil::Join(pathutil::Dir(usr),
                        pathutil::Base(usr).ends_with("-upper") ? "etc-upper" : "etc");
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

void SetSwapOpsForTesting(SwapOps* ops) { g_ops = ops != nullptr ? ops : &kRealOps; }

Result<std::string> createTempEmptySibling(const std::string& upper, const std::string& name) {
  const std::string parent = pathutil::Dir(upper);
  std::string dir;
  for (int attempt = 0;; ++attempt) {
    dir = pathutil::Join(parent, "tmp-upper-" + name + "-" + RandomPart() + ".trash");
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
                   bool onlyMerge) {
  // Cleaned, so that "usr/" has its backup "usr.bak" beside it, not inside.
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
  auto merger = overlay::NewMerger(pathutil::Join(mountDir, name), backup, upper, mode);
  if (!merger) return Failf("failed to create overlay merger for %s: %w", name, merger.error());
  const auto merge_start = Clock::now();
  if (auto s = merger->Merge(); !s)
    return Failf("failed to merge overlay for %s: %w", name, s.error());
  // A merge that passed over entries left a tree that is not the one the
  // overlay showed; making it the lower directory would lose those entries.
  if (merger->Skipped() > 0) {
    return Failf("failed to merge overlay for %s: %d entries failed", name, merger->Skipped());
  }
  logger().Infof("merged overlay for %s in %s", name, Clock::now() - merge_start);
  if (onlyMerge) return {};

  auto sibling = createTempEmptySibling(upper, name);
  if (!sibling)
    return Failf("failed to create temp empty sibling for %s upper: %w", name, sibling.error());

  // The exchanges are atomic for names only: the merged files must be on disk
  // before their tree becomes the lower directory.
  if (auto s = SyncFs(backup); !s)
    return Failf("failed to flush merged tree %s: %w", backup, s.error());
  struct stat upper_parent;
  if (::stat(pathutil::Dir(upper).c_str(), &upper_parent) == 0 &&
      upper_parent.st_dev != st.st_dev) {
    if (auto s = SyncFs(*sibling); !s)
      return Failf("failed to flush upper %s: %w", upper, s.error());
  }

  logger().Debugf("Exchange %s with %s", backup, lower);
  if (g_ops->Exchange(backup, lower) != 0) {
    return Failf("failed to exchange lower bak %s with %s: %w", backup, lower,
                 SysErr("renameat2", backup));
  }
  // The upper exchange must never reach the disk without the lower one: a
  // power cut in between would leave the old lower with an empty upper.
  if (auto s = SyncDir(pathutil::Dir(lower)); !s) {
    return Failf("failed to flush exchange of %s: %w", lower, s.error());
  }

  const std::string trash = backup.substr(0, backup.size() - 4) + ".trash";
  logger().Debugf("Rename %s to %s", backup, trash);
  if (g_ops->Rename(backup, trash) != 0) {
    logger().Warningf("failed to rename %s to %s: %v", backup, trash, SysErr("rename", backup));
  }

  logger().Debugf("Exchange %s with %s", upper, *sibling);
  if (g_ops->Exchange(upper, *sibling) != 0) {
    return Failf("failed to exchange upper %s with %s: %w", upper, *sibling,
                 SysErr("renameat2", upper));
  }
  if (auto s = SyncDir(pathutil::Dir(upper)); !s) {
    return Failf("failed to flush exchange of %s: %w", upper, s.error());
  }
  return {};
}

Status mergeModification(std::string_view lowerDir, std::string_view upperDir,
                         std::string_view optLowerDir, std::string_view optUpperDir,
                         overlay::MergeMode mode, bool onlyMerge) {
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

  const std::string runtime(kRuntimeDir);
  if (auto s = MkdirAll(runtime); !s)
    return Failf("failed to create runtime directory: %w", s.error());
  MountDirGuard guard;
  std::string mountDir = pathutil::Join(runtime, "merge-modification-XXXXXX");
  if (::mkdtemp(mountDir.data()) == nullptr) {
    return Failf("failed to create overlay mount dir: %w", SysErr("mkdtemp", mountDir));
  }
  guard.Created(mountDir);

  const std::string dataDeployDir = pathutil::Dir(pieces[1]);
  const std::string sysDeployDir = pathutil::Dir(pieces[2]);
  logger().Debugf("sysDeployDir: %s, dataDeployDir: %s", sysDeployDir, dataDeployDir);
  if (auto s = mount::MountOverlay({dataDeployDir, sysDeployDir}, "", "", mountDir); !s) {
    // A failed mount leaves nothing on the directory, so it is removed too
    // (rmdir could not remove a mount point anyway).
    return Failf("failed to mount overlay: %w", s.error());
  }
  guard.Mounted();

  const std::string usrLower = pieces[0];
  const std::string usrUpper(upperDir);
  if (auto s = mergeSubDir(mountDir, usrLower, usrUpper, "usr", mode, onlyMerge); !s) {
    return Failf("failed to merge usr: %w", s.error());
  }
  if (auto s =
          mergeSubDir(mountDir, EtcBeside(usrLower), EtcBeside(usrUpper), "etc", mode, onlyMerge);
      !s) {
    return Failf("failed to merge etc: %w", s.error());
  }
  if (!optLowerDir.empty() && !optUpperDir.empty()) {
    if (auto s = mergeSubDir(mountDir, std::string(optLowerDir), std::string(optUpperDir), "opt",
                             mode, onlyMerge);
        !s) {
      logger().Warningf("failed to merge opt (non-fatal): %v", s.error());
    }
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
  cmd->Flags().StringVar(&g_mode_text, "mode", "m", "link", "Merge mode: link, copy, or move");
  cmd->Flags().BoolVar(&g_only_merge, "only-merge", "o", false, "Only merge");
  cmd->Flags().StringVar(&g_deploy_dir, "deploy-dir", "", "",
                         "Deploy directory to resolve opt refs from config");
  cmd->Run = [](cli::Command&, const std::vector<std::string>& args) -> Status {
    auto mode = overlay::ParseMergeMode(g_mode_text);
    if (!mode) return Failf("failed to parse merge mode: %w", mode.error());
    std::pair<std::string, std::string> opt;
    if (!g_deploy_dir.empty()) opt = resolveOptDirs(g_deploy_dir);
    if (auto s = mergeModification(args[0], args[1], opt.first, opt.second, *mode, g_only_merge);
        !s) {
      return Failf("failed to merge modification: %w", s.error());
    }
    return {};
  };
  return cmd;
}

}  // namespace orvane::subcmd::init
