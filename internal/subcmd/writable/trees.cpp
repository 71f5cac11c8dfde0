#include "internal/subcmd/writable/trees.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "pkg/file/file.h"
#include "pkg/file/mount_guard.h"
#include "pkg/file/names.h"
#include "pkg/file/open_at.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

const std::string kFiles(kFileListName);
// Explicit, not the module's defaults: the lower is replaced at every update
// of the base, and an index (which records the lower's identity) or metadata
// copies (which point into the old lower) would make the upper unusable
// over the new one.
const std::vector<std::string> kLayerOptions = {"index=off"};

std::string StorePath(const std::string& mount_point) {
  return pathutil::Join(mount_point, kLayerStoreName);
}

// The names of the directory open at `fd`, from its start: one descriptor
// of a mount point serves several listings.
Status ReadNames(file::NameList& names, int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    return Fail(Error::Sys("lseek", path, err));
  }
  return names.Read(fd, {path, ""});
}

// Removal and cleaning stay on the mount they start on: an entry on another
// file system or mount is logged and left in place.
file::MountGuard KeepOtherMounts(const file::FsIdentity& fs) {
  return file::MountGuard(fs, [](std::string_view path) {
    logger().Warningf("%s is on another file system, it is neither entered nor removed", path);
  });
}

// Removes the entry `name` of `dir` (at `path`) with everything below it that
// `guard` lets go. A missing entry is success.
Status RemoveTree(int dir, const std::string& name, const std::string& path,
                  const file::MountGuard& guard) {
  std::string p = path;
  auto gone = file::RemoveTreeAt(dir, name.c_str(), DT_UNKNOWN, p, &guard);
  if (!gone) return Fail(gone.error());
  return {};
}

// The whitelist entries that lie in, hold or equal `path`.
std::vector<std::string> RelatedEntries(const std::string& path,
                                        const std::vector<std::string>& whitelist) {
  std::vector<std::string> out;
  for (const std::string& w : whitelist) {
    if (w == path || utils::IsChild(path, w) || utils::IsChild(w, path)) out.push_back(w);
  }
  return out;
}

}  // namespace

std::vector<std::string> KeepList(const std::string& dir,
                                  const std::vector<std::string>& whitelist) {
  std::vector<std::string> keep;
  for (const std::string& w : whitelist) {
    if (w == dir || utils::IsChild(w, dir)) {
      // An entry that holds the whole directory keeps the whole layer.
      keep.emplace_back(".");
    } else if (utils::IsChild(dir, w)) {
      auto rel = pathutil::Rel(dir, w);
      if (rel) keep.push_back(std::move(*rel));
    }
  }
  return keep;
}

// True when a record of the mount table puts the whole file system of a block device at exactly
// `path`. A bind mount of a subdirectory has a root other than "/" and does not count. An
// unreadable table gives false, and getWritableTrees then treats the directory as part of the root
// tree.
bool isBlockMountpoint(const std::string& path) {
  auto records = mount::ReadMountInfo(mount::kThreadMountInfo);
  if (!records) return false;
  bool found = false;
  for (const mount::MountInfoRecord& r : *records) {
    if (r.MountPoint != path || r.Root != "/") continue;
    // The source of these types is free text rather than a device path, so it is not looked up.
    if (r.Type == "overlay" || r.Type == "tmpfs") continue;
    auto block = utils::IsBlockDevice(r.Source);
    if (block && *block) found = true;
  }
  return found;
}

std::vector<WritableTree> getWritableTrees(const std::string& root_dir,
                                           const std::vector<std::string>& overlay_dirs,
                                           const std::vector<std::string>& whitelist) {
  return getWritableTrees(root_dir, overlay_dirs, whitelist, nullptr);
}

std::vector<WritableTree> getWritableTrees(const std::string& root_dir,
                                           const std::vector<std::string>& overlay_dirs,
                                           const std::vector<std::string>& whitelist,
                                           std::vector<Error>* unlisted) {
  auto root = file::Root::Open(root_dir);
  if (!root) {
    logger().Errorf("Failed to open %s, no writable layer is set up: %v", root_dir, root.error());
    return {};
  }
  auto open = OpenWritableTrees(*root, overlay_dirs, whitelist, unlisted);
  std::vector<WritableTree> trees;
  trees.reserve(open.size());
  for (OpenTree& t : open) trees.push_back(std::move(t.tree));
  return trees;
}

std::vector<OpenTree> OpenWritableTrees(const file::Root& root,
                                        const std::vector<std::string>& overlay_dirs,
                                        const std::vector<std::string>& whitelist,
                                        std::vector<Error>* unlisted) {
  const std::string& root_dir = root.path();
  const std::string home = root.Show("home");
  const std::string persistent = root.Show("persistent");
  std::vector<std::string> block;
  WritableTree first{root_dir, {}, RelatedEntries(root_dir, whitelist)};
  for (const std::string& d : overlay_dirs) {
    bool is_block = false;
    if (d == home || d == persistent) {
      // Asked of the directory the root holds, as the kernel names it.
      auto fd = root.Open(pathutil::Base(d), O_PATH | O_NOFOLLOW | O_DIRECTORY);
      auto real = fd ? sys::FdPath(fd->get()) : Result<std::string>(Fail(fd.error()));
      is_block = real && isBlockMountpoint(*real);
    }
    if (is_block) {
      block.push_back(d);
    } else {
      first.WritableInfo.push_back(WritableNode{pathutil::Base(d), KeepList(d, whitelist)});
    }
  }
  std::vector<OpenTree> trees;
  auto own = root.OpenDir("/");
  if (!own) {
    logger().Errorf("Failed to open %s, no writable layer is set up: %v", root_dir, own.error());
    if (unlisted != nullptr)
      unlisted->push_back(Errorf("failed to open %s: %w", root_dir, own.error()));
    return {};
  }
  trees.push_back(OpenTree{std::move(first), file::Root(std::move(*own), root_dir)});
  for (const std::string& b : block) {
    auto fd = root.Open(pathutil::Base(b), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    file::NameList names;
    const Status listed = fd ? ReadNames(names, fd->get(), b) : Status(Fail(fd.error()));
    if (!listed && unlisted == nullptr) {
      // No tree at all means no layer and no cleaning at this boot, while the
      // boot still reports the overlay method: make that visible.
      logger().Errorf("Failed to list block directory %s, no writable layer is set up: %v", b,
                      listed.error());
      return {};
    }
    if (!listed) {
      logger().Warningf("Failed to list block directory %s, its writable layers are not set up: %v",
                        b, listed.error());
      unlisted->push_back(Errorf("failed to list block directory %s: %w", b, listed.error()));
      continue;
    }
    WritableTree tree{b, {}, RelatedEntries(b, whitelist)};
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names.name(i);
      if (name == kStore || !names.IsDirAt(fd->get(), i)) continue;
      tree.WritableInfo.push_back(WritableNode{name, KeepList(pathutil::Join(b, name), whitelist)});
    }
    trees.push_back(OpenTree{std::move(tree), file::Root(std::move(*fd), b)});
  }
  return trees;
}

namespace {

// A file system mounted below an overlaid directory, cloned before the
// overlay hides it, and its place relative to that directory.
struct Submount {
  std::string rel;
  sys::UniqueFd tree;
};

// Clones of the mounts below the directory `real` (the kernel's name of it)
// in mount order, so that each one can be put back on top of the overlay.
Result<std::vector<Submount>> CloneSubmounts(const std::string& real) {
  auto records = mount::ReadMountInfo(mount::kThreadMountInfo);
  if (!records) return Fail(records.error());
  std::vector<Submount> out;
  const std::string prefix = real == "/" ? "/" : real + "/";
  for (const mount::MountInfoRecord& r : *records) {
    if (!r.MountPoint.starts_with(prefix) || r.MountPoint.size() == prefix.size()) continue;
    // A mount hidden by a later one on the same place is not visible now.
    std::string rel = r.MountPoint.substr(prefix.size());
    std::erase_if(out, [&](const Submount& s) { return s.rel == rel; });
    sys::UniqueFd fd(static_cast<int>(
        ::open_tree(AT_FDCWD, r.MountPoint.c_str(),
                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW)));
    if (!fd) {
      int err = errno;
      return Fail(Error::Sys("open_tree", r.MountPoint, err));
    }
    out.push_back(Submount{std::move(rel), std::move(fd)});
  }
  return out;
}

// Puts the cloned mounts back at their places below the overlay root `top`.
Status PlaceSubmounts(int top, const std::string& shown, std::vector<Submount>& subs) {
  for (Submount& s : subs) {
    const std::string path = pathutil::Join(shown, s.rel);
    auto at = sys::OpenBeneath(top, s.rel, O_PATH | O_NOFOLLOW);
    if (!at) return Fail(Error::Sys("open", path, at.error().Errnum()));
    if (::move_mount(s.tree.get(), "", at->get(), "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return Fail(Error::Sys("move_mount", path, errno));
    }
  }
  return {};
}

}  // namespace

Status WritableTree::Mount(const file::Root& m, std::vector<std::string>* skipped) const {
  for (const WritableNode& n : WritableInfo) {
    bool skip = false;
    if (auto st = n.Mount(m, &skip); !st) {
      return Failf("failed to mount writable layer: %w", st.error());
    }
    if (skip && skipped != nullptr) skipped->push_back(pathutil::Join(MountPoint, n.Target));
  }
  return {};
}

Status WritableNode::Mount(const file::Root& m, bool* skipped) const {
  const std::string& mount_point = m.path();
  const std::string store = StorePath(mount_point);
  const std::string layer = pathutil::Join(store, Target);
  const std::string upper = pathutil::Join(layer, "upper");
  const std::string work = pathutil::Join(layer, "work");
  // A failure on the way to the layer names the layer asked for; its cause
  // names the step that failed.
  auto sfd = file::MakeDirNoFollow(m.fd(), kStore, store, 0755);
  if (!sfd) return Failf("failed to create directory %q: %w", layer, sfd.error());
  auto lfd = file::MakeDirNoFollow(sfd->get(), Target, layer, 0755);
  if (!lfd) return Failf("failed to create directory %q: %w", layer, lfd.error());
  auto ufd = file::MakeDirNoFollow(lfd->get(), "upper", upper, 0755);
  if (!ufd) return Failf("failed to create directory %q: %w", upper, ufd.error());
  auto wfd = file::MakeDirNoFollow(lfd->get(), "work", work, 0755);
  if (!wfd) return Failf("failed to create directory %q: %w", work, wfd.error());

  // The overlaid directory, opened inside the mount point: a symbolic link
  // there is followed as if the mount point were "/", never out of it. The
  // overlay goes on exactly this directory.
  const std::string shown = pathutil::Join(mount_point, Target);
  auto tfd = m.Open(Target, O_PATH | O_DIRECTORY);
  if (!tfd) {
    if (tfd.error().HasErrno(ENOENT)) {
      return Failf("failed to stat %q: %w", shown, Error::Sys("stat", shown, ENOENT));
    }
    return Failf("failed to stat %q: %w", shown, tfd.error());
  }
  struct stat st;
  if (::fstat(tfd->get(), &st) != 0) {
    int err = errno;
    return Failf("failed to stat %q: %w", shown, Error::Sys("stat", shown, err));
  }
  if (::fchown(ufd->get(), st.st_uid, st.st_gid) != 0) {
    int err = errno;
    return Failf("failed to chown %q: %w", upper, Error::Sys("chown", upper, err));
  }
  // The overlay's root shows the upper directory's mode: a private directory
  // must stay private once its layer is mounted.
  if (::fchmod(ufd->get(), st.st_mode & 07777) != 0) {
    int err = errno;
    return Failf("failed to chmod %q: %w", upper, Error::Sys("chmod", upper, err));
  }
  // The layers by the names the kernel gives the opened directories: the
  // overlay records them, and they hold no link to follow.
  auto target = sys::FdPath(tfd->get());
  if (!target) return Failf("failed to stat %q: %w", shown, target.error());
  auto upper_real = sys::FdPath(ufd->get());
  if (!upper_real) return Failf("failed to mount overlay: %w", upper_real.error());
  auto work_real = sys::FdPath(wfd->get());
  if (!work_real) return Failf("failed to mount overlay: %w", work_real.error());

  // What is mounted below the directory now would be hidden by the overlay.
  auto subs = CloneSubmounts(*target);
  if (!subs) {
    logger().Warningf(
        "%s stays read-only: the file systems mounted below it cannot be kept "
        "visible over a writable layer: %v",
        shown, subs.error());
    if (skipped != nullptr) *skipped = true;
    return {};
  }
  logger().Debugf(
      "Mounting writable layer : mount -t overlay -o lowerdir=%s,upperdir=%s,workdir=%s overlay "
      "%s\n",
      *target, *upper_real, *work_real, *target);
  if (auto mo = mount::MountOverlayWithOptions({*target}, *upper_real, *work_real,
                                               file::ProcFdPath(tfd->get()), kLayerOptions);
      !mo) {
    return Failf("failed to mount overlay: %w", mo.error());
  }
  if (subs->empty()) return {};
  sys::UniqueFd top(::open(target->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Status placed = top ? PlaceSubmounts(top.get(), shown, *subs)
                      : Status(Fail(Error::Sys("open", *target, errno)));
  if (!placed) {
    // Better read-only with everything visible than writable with parts of
    // the tree hidden.
    logger().Warningf(
        "%s stays read-only: a file system mounted below it cannot be put back on "
        "top of its writable layer: %v",
        shown, placed.error());
    top.Reset();
    if (auto u = mount::UmountLazy(*target); !u) {
      return Failf("failed to mount overlay: %w", u.error());
    }
    if (skipped != nullptr) *skipped = true;
  }
  return {};
}

Status WritableNode::Clean(const file::Root& m) const {
  const std::string& mount_point = m.path();
  const std::string store = StorePath(mount_point);
  const std::string layer = pathutil::Join(store, Target);
  const std::string upper = pathutil::Join(layer, "upper");
  // Walk down from the mount point without following a link, so that a
  // layer store or layer that is a symbolic link never leads the cleaning
  // somewhere else.
  auto sfd = file::OpenDirNoFollow(m.fd(), kStore, store);
  if (!sfd) {
    if (sfd.error().HasErrno(ENOENT)) return {};
    return Failf("failed to clean dir: %w", sfd.error());
  }
  auto lfd = file::OpenDirNoFollow(sfd->get(), Target, layer);
  if (!lfd) {
    if (lfd.error().HasErrno(ENOENT)) return {};
    return Failf("failed to clean dir: %w", lfd.error());
  }
  struct stat ust;
  if (::fstatat(lfd->get(), "upper", &ust, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Failf("failed to clean dir: %w", Error::Sys("lstat", upper, errno));
  }
  if (!S_ISDIR(ust.st_mode)) {
    return Failf("failed to clean dir: %w",
                 Error::Sys("open", upper, S_ISLNK(ust.st_mode) ? ELOOP : ENOTDIR));
  }

  std::vector<std::string> kept;
  kept.reserve(Whitelist.size());
  for (const std::string& w : Whitelist) kept.push_back(pathutil::Join(upper, w));
  logger().Debugf("Clean %s. Keep: %v\n", upper, kept);
  if (auto st = CleanDirsAt(lfd->get(), "upper", upper, kept); !st) {
    return Failf("failed to clean dir: %w", st.error());
  }
  return {};
}

Status WritableTree::FlushfileList(const file::Root& m) const {
  const std::string store = StorePath(MountPoint);
  const int mfd = m.fd();
  bool created = false;
  auto sfd = file::MakeDirNoFollow(mfd, kStore, store, 0755, &created);
  file::NameList names;
  if (auto r = ReadNames(names, mfd, MountPoint); !r) {
    return Failf("failed to read dir list: %w", r.error());
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    cmdutil::PrintLine(format::Sprintf("Processing directory: %s/%s", MountPoint, names.name(i)));
    if (!text.empty()) text += '\n';
    text += names.name(i);
  }
  if (!sfd) return Failf("failed to write dir list: %w", sfd.error());
  // The new store's own name must be on disk before the list inside it counts.
  if (created && ::fsync(mfd) != 0) {
    int err = errno;
    return Failf("failed to write dir list: %w", Error::Sys("fsync", MountPoint, err));
  }
  if (auto w = file::ReplaceFile(sfd->get(), store, kFiles, text, {.mode = 0644}); !w) {
    return Failf("failed to write dir list: %w", w.error());
  }
  return {};
}

Status WritableTree::Clean(const file::Root& m) const {
  if (auto top = CleanTopLevel(m); !top) return top;
  return CleanLayers(m);
}

Status WritableTree::CleanTopLevel(const file::Root& m, bool* list_unreadable) const {
  const std::string store = StorePath(MountPoint);
  const std::string list = pathutil::Join(store, kFileListName);
  if (list_unreadable != nullptr) *list_unreadable = true;
  auto sfd = file::OpenDirNoFollow(m.fd(), kStore, store);
  if (!sfd) return Failf("failed to read file: %w", sfd.error());
  auto content = file::ReadRegularFileAt(sfd->get(), kFiles, list, kFileListMaxSize);
  if (!content) return Failf("failed to read file: %w", content.error());
  if (list_unreadable != nullptr) *list_unreadable = false;
  std::unordered_set<std::string> keep;
  for (std::string_view name : format::Split(*content, '\n')) keep.emplace(name);
  if (!keep.contains(kStore)) {
    // Every list this tool writes names the store itself: one that does not
    // was cut short or damaged, and trusting it would remove everything.
    logger().Errorf(
        "File list %s is damaged (it does not name %s): nothing at the top level of %s is "
        "removed at this boot, writing a fresh list",
        list, kStore, MountPoint);
    if (auto w = FlushfileList(m); !w) {
      logger().Errorf("Failed to write a fresh file list for %s: %v", MountPoint, w.error());
    }
  } else {
    file::NameList names;
    if (auto r = ReadNames(names, m.fd(), MountPoint); !r) {
      return Failf("failed to read dir list: %w", r.error());
    }
    auto fs = file::FsIdentityAt(m.fd(), "", MountPoint);
    if (!fs) return Failf("failed to read dir list: %w", fs.error());
    const file::MountGuard guard = KeepOtherMounts(*fs);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names.name(i);
      if (keep.contains(name)) continue;
      const std::string y = pathutil::Join(MountPoint, name);
      // A whitelisted path is kept also when it appeared after the list was
      // written.
      if (!RelatedEntries(y, Whitelist).empty()) {
        logger().Infof("%s is whitelisted, keep it", y);
        continue;
      }
      cmdutil::PrintLine(format::Sprintf("Removing directory: %s", y));
      if (auto r = RemoveTree(m.fd(), name, y, guard); !r) {
        return Failf("failed to remove directory: %w", r.error());
      }
    }
  }
  return {};
}

Status WritableTree::CleanLayers(const file::Root& m) const {
  for (const WritableNode& n : WritableInfo) {
    if (auto st = n.Clean(m); !st) {
      return Failf("failed to clean writable layer: %w", st.error());
    }
  }
  return {};
}

Status cleanDirs(const std::string& dir, const std::vector<std::string>& kept) {
  return CleanDirsAt(AT_FDCWD, dir, dir, kept);
}

Status CleanDirsAt(int parent, const std::string& name, const std::string& dir,
                   const std::vector<std::string>& kept) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, 0) != 0 && errno == ENOENT) return {};
  for (const std::string& k : kept) {
    if (k == dir) return {};
  }
  sys::UniqueFd dfd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Kept paths are looked up beneath the directory itself, no link followed
  // on the way: a link inside an upper directory protects nothing.
  std::vector<std::string> inside;
  for (const std::string& k : kept) {
    if (!dfd || !utils::IsChild(dir, k)) continue;
    auto rel = pathutil::Rel(dir, k);
    if (!rel) continue;
    auto kfd = sys::OpenBeneath(dfd.get(), *rel, O_PATH | O_NOFOLLOW | O_DIRECTORY);
    if (kfd) inside.push_back(k);
  }
  auto fs = file::FsIdentityAt(parent, name.c_str(), dir);
  if (!fs) {
    if (fs.error().HasErrno(ENOENT)) return {};
    return Failf("error walking %v: %w", dir, fs.error());
  }
  const file::MountGuard guard = KeepOtherMounts(*fs);
  auto walked =
      file::WalkAt(parent, name.c_str(), dir,
                   [&](const file::WalkEntry& e)
                       -> Result<file::WalkAction> {  // kSkipDir on a non-directory would end the
                                                      // walk of its whole parent:
                     // only directories are skipped.
                     const auto skip = e.type == S_IFDIR ? file::WalkAction::kSkipDir
                                                         : file::WalkAction::kContinue;
                     if (e.err != nullptr) {
                       // Gone meanwhile: nothing to enter (an unreadable directory's content
                       // is skipped by the walk itself).
                       if (e.err->HasErrno(ENOENT)) return file::WalkAction::kContinue;
                       return Fail(*e.err);
                     }
                     if (e.depth == 0) return file::WalkAction::kContinue;
                     const std::string name(e.name);
                     auto same = guard.Check(e.dir_fd, name.c_str(), e.path);
                     if (!same) {
                       if (same.error().HasErrno(ENOENT)) return skip;
                       return Fail(same.error());
                     }
                     if (!*same) return skip;
                     if (e.type != S_IFDIR) {
                       if (::unlinkat(e.dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                         return Fail(Error::Sys("unlink", e.path, errno));
                       }
                       return file::WalkAction::kContinue;
                     }
                     // A kept path equal to the directory keeps it whole, even when another
                     // kept path lies inside it.
                     for (const std::string& k : inside) {
                       if (k == e.path) {
                         logger().Infof("%v is a child of %v, skip it", k, e.path);
                         return file::WalkAction::kSkipDir;
                       }
                     }
                     for (const std::string& k : inside) {
                       if (utils::IsChild(e.path, k)) return file::WalkAction::kContinue;
                     }
                     if (auto r = RemoveTree(e.dir_fd, name, e.path, guard); !r)
                       return Fail(r.error());
                     return file::WalkAction::kSkipDir;
                   });
  if (!walked) return Failf("error walking %v: %w", dir, walked.error());
  return {};
}

Status cleanAllDirs(const std::string& dir) {
  auto fd = file::OpenDirNoFollow(AT_FDCWD, dir, dir);
  if (!fd) return Failf("failed to read dir: %w", fd.error());
  return CleanAllDirsAt(fd->get(), dir);
}

Status CleanAllDirsAt(int store, const std::string& dir) {
  file::NameList names;
  if (auto r = ReadNames(names, store, dir); !r) return Failf("failed to read dir: %w", r.error());
  auto fs = file::FsIdentityAt(store, "", dir);
  if (!fs) return Failf("failed to read dir: %w", fs.error());
  const file::MountGuard guard = KeepOtherMounts(*fs);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names.IsDirAt(store, i)) continue;
    const std::string name = names.name(i);
    const std::string path = pathutil::Join(dir, name);
    if (auto r = RemoveTree(store, name, path, guard); !r) {
      logger().Debugf("Failed to remove %s: %v", path, r.error());
    }
  }
  return {};
}

}  // namespace orvane::subcmd::writable
