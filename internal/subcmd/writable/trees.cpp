/*
 * Groups overlaid directories into trees by the mount they live on, mounts an overlay for each
 * node, and removes what was written to the layers or added at a tree's top level. A tree has a
 * layer store below its mount point, with an `upper` and a `work` directory per node.
 * FlushfileList records the top-level names and CleanTopLevel removes what is not recorded, so the
 * list must be written before that cleaning can work. Directories are opened step by step from the
 * mount point, so that a link in place of the store or a layer is not followed.
 */
#include "internal/subcmd/writable/trees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <unordered_set>

#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "pkg/file/file.h"
#include "pkg/file/mount_guard.h"
#include "pkg/file/names.h"
#include "pkg/file/open_at.h"
#include "pkg/format/format.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

const std::string kStore(kLayerStoreName);
const std::string kFiles(kFileListName);

void Print(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

std::string StorePath(const std::string& mountPoint) {
  return pathutil::Join(mountPoint, kLayerStoreName);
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

}  // namespace

namespace {

// The whitelist entries that lie in, hold or equal `path`.
std::vector<std::string> relatedEntries(const std::string& path,
                                        const std::vector<std::string>& whitelist) {
  std::vector<std::string> out;
  for (const std::string& w : whitelist) {
    // Both directions count: for "/r/a" the entries "/r", "/r/a" and "/r/a/b" match, and "/r/c"
    // does not.
    if (w == path || utils::IsChild(path, w) || utils::IsChild(w, path)) out.push_back(w);
  }
  return out;
}

}  // namespace

// Rewrites whitelist entries relative to `dir`, because the layer's upper directory mirrors that
// directory and WritableNode::Clean joins the results to it. For "/r/usr", the entry
// "/r/usr/lib/x" gives "lib/x", "/r" gives "." and "/r/etc" gives nothing.
std::vector<std::string> keepList(const std::string& dir,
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

std::vector<WritableTree> getWritableTrees(const std::string& rootDir,
                                           const std::vector<std::string>& overlayDirs,
                                           const std::vector<std::string>& whitelist) {
  // The null pointer selects the strict handling: one block directory that cannot be listed yields
  // no tree at all.
  return getWritableTrees(rootDir, overlayDirs, whitelist, nullptr);
}

// The root tree comes first, even if it has no nodes. The home and persistent directories become
// trees of their own when they are block mounts, with one node per subdirectory. For root "/r"
// with overlays "/r/usr" and a block-mounted "/r/home" that holds u1 and u2, the result is tree
// "/r" with node usr and tree "/r/home" with nodes u1 and u2. With `unlisted` given, a directory
// that cannot be listed is recorded there and the other trees are still returned.
std::vector<WritableTree> getWritableTrees(const std::string& rootDir,
                                           const std::vector<std::string>& overlayDirs,
                                           const std::vector<std::string>& whitelist,
                                           std::vector<Error>* unlisted) {
  const std::string home = pathutil::Join(rootDir, "home");
  const std::string persistent = pathutil::Join(rootDir, "persistent");
  std::vector<std::string> block;
  WritableTree first{rootDir, {}, relatedEntries(rootDir, whitelist)};
  for (const std::string& d : overlayDirs) {
    if (isBlockMountpoint(d) && (d == home || d == persistent)) {
      block.push_back(d);
    } else {
      // Only the last element becomes the target, which presumes that `d` lies directly below
      // `rootDir`.
      first.WritableInfo.push_back(WritableNode{pathutil::Base(d), keepList(d, whitelist)});
    }
  }
  std::vector<WritableTree> trees;
  trees.push_back(std::move(first));
  for (const std::string& b : block) {
    auto fd = file::OpenDir(b);
    file::NameList names;
    const Status listed = fd ? names.Read(fd->get(), {b, ""}) : Status(Fail(fd.error()));
    if (!listed && unlisted != nullptr) {
      logger().Warningf("Failed to list block directory %s, its writable layers are not set up: %v",
                        b, listed.error());
      unlisted->push_back(Errorf("failed to list block directory %s: %w", b, listed.error()));
      continue;
    }
    if (!listed) {
      // No tree at all means no layer and no cleaning at this boot, while the
      // boot still reports the overlay method: make that visible.
      logger().Errorf("Failed to list block directory %s, no writable layer is set up: %v", b,
                      listed.error());
      return {};
    }
    WritableTree tree{b, {}, relatedEntries(b, whitelist)};
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names.name(i);
      // The store must not become a node, or it would get a layer inside itself.
      if (name == kStore || !names.IsDirAt(fd->get(), i)) continue;
      tree.WritableInfo.push_back(WritableNode{name, keepList(pathutil::Join(b, name), whitelist)});
    }
    trees.push_back(std::move(tree));
  }
  return trees;
}

// Stops at the first node that fails. Nodes mounted before it stay mounted, as nothing here undoes
// them.
Status WritableTree::Mount() const {
  for (const WritableNode& n : WritableInfo) {
    if (auto st = n.Mount(MountPoint); !st) {
      return Failf("failed to mount writable layer: %w", st.error());
    }
  }
  return {};
}

// Prepares `upper` and `work` in the node's layer, finds the real directory behind Target, copies
// its owner and mode to `upper` and mounts the overlay on it. The two layer directories sit side
// by side because overlayfs needs them on one file system.
Status WritableNode::Mount(const std::string& mountPoint) const {
  const std::string store = StorePath(mountPoint);
  const std::string layer = pathutil::Join(store, Target);
  const std::string upper = pathutil::Join(layer, "upper");
  const std::string work = pathutil::Join(layer, "work");
  // A failure on the way to the layer names the layer asked for; its cause
  // names the step that failed.
  auto mfd = file::OpenDir(mountPoint);
  if (!mfd) return Failf("failed to create directory %q: %w", layer, mfd.error());
  auto sfd = file::MakeDirNoFollow(mfd->get(), kStore, store, 0755);
  if (!sfd) return Failf("failed to create directory %q: %w", layer, sfd.error());
  auto lfd = file::MakeDirNoFollow(sfd->get(), Target, layer, 0755);
  if (!lfd) return Failf("failed to create directory %q: %w", layer, lfd.error());
  auto ufd = file::MakeDirNoFollow(lfd->get(), "upper", upper, 0755);
  if (!ufd) return Failf("failed to create directory %q: %w", upper, ufd.error());
  auto wfd = file::MakeDirNoFollow(lfd->get(), "work", work, 0755);
  if (!wfd) return Failf("failed to create directory %q: %w", work, wfd.error());

  // The overlaid directory, resolved inside the mount point: a symbolic link
  // there is followed as if the mount point were "/", never out of it.
  std::string target = pathutil::Join(mountPoint, Target);
  auto resolved = sys::ResolveInRoot(mountPoint, Target);
  if (!resolved) {
    if (resolved.error().HasErrno(ENOENT)) {
      return Failf("failed to stat %q: %w", target, Error::Sys("stat", target, ENOENT));
    }
    return Failf("failed to stat %q: %w", target, resolved.error());
  }
  // Measures the resolved path from the mount point's own real path. If Target is "lib" and that
  // is a link to "usr/lib", `rel` is "usr/lib" and the overlay goes there, while the layer keeps
  // the name "lib". A path that cannot be made relative is reported as EXDEV.
  if (auto real = sys::FdPath(mfd->get()); !real) {
    return Failf("failed to stat %q: %w", target, real.error());
  } else if (auto rel = pathutil::Rel(*real, *resolved); !rel) {
    return Failf("failed to stat %q: %w", target, Error::Sys("stat", target, EXDEV));
  } else if (*rel != Target) {
    target = pathutil::Join(mountPoint, *rel);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0)
    return Failf("failed to stat %q: %w", target, SysErr("stat", target));
  // The owner of `upper` shows on the root of the mounted overlay just as the mode does, and a
  // newly made directory belongs to this process instead.
  if (::fchown(ufd->get(), st.st_uid, st.st_gid) != 0) {
    return Failf("failed to chown %q: %w", upper, SysErr("chown", upper));
  }
  // The overlay's root shows the upper directory's mode: a private directory
  // must stay private once its layer is mounted.
  if (::fchmod(ufd->get(), st.st_mode & 07777) != 0) {
    return Failf("failed to chmod %q: %w", upper, SysErr("chmod", upper));
  }
  logger().Debugf(
      "Mounting writable layer : mount -t overlay -o lowerdir=%s,upperdir=%s,workdir=%s overlay "
      "%s\n",
      target, upper, work, target);
  // The target is both the only lower layer and the mount point: the overlay covers the directory
  // it reads from, and changes go to `upper`.
  if (auto m = mount::MountOverlayWithOptions({target}, upper, work, target, {}); !m) {
    return Failf("failed to mount overlay: %w", m.error());
  }
  return {};
}

// Empties `upper` except for the whitelisted paths. It has to run before the overlay is mounted,
// since overlayfs does not support changes to a layer in use. If `upper` is absent or its presence
// cannot be determined, the call succeeds without doing anything.
Status WritableNode::Clean(const std::string& mountPoint) const {
  const std::string store = StorePath(mountPoint);
  const std::string layer = pathutil::Join(store, Target);
  const std::string upper = pathutil::Join(layer, "upper");
  auto exists = file::FolderExists(upper);
  if (!exists || !*exists) return {};
  // Walk down from the mount point without following a link, so that a
  // layer store or layer that is a symbolic link never leads the cleaning
  // somewhere else.
  auto mfd = file::OpenDir(mountPoint);
  if (!mfd) return Failf("failed to clean dir: %w", mfd.error());
  auto sfd = file::OpenDirNoFollow(mfd->get(), kStore, store);
  if (!sfd) return Failf("failed to clean dir: %w", sfd.error());
  auto lfd = file::OpenDirNoFollow(sfd->get(), Target, layer);
  if (!lfd) return Failf("failed to clean dir: %w", lfd.error());
  // The descriptor serves only as a check that `upper` is no link; cleanDirs then works by path.
  auto ufd = file::OpenDirNoFollow(lfd->get(), "upper", upper);
  if (!ufd) return Failf("failed to clean dir: %w", ufd.error());

  std::vector<std::string> kept;
  kept.reserve(Whitelist.size());
  // An entry "." joins to `upper` itself, which makes cleanDirs keep the whole layer.
  for (const std::string& w : Whitelist) kept.push_back(pathutil::Join(upper, w));
  logger().Debugf("Clean %s. Keep: %v\n", upper, kept);
  if (auto st = cleanDirs(upper, kept); !st) return Failf("failed to clean dir: %w", st.error());
  return {};
}

// Records the current top-level names, one per line without a final line feed. The store is
// created before the directory is read, so that its own name gets into the list; CleanTopLevel
// takes a list without that name as damaged.
Status WritableTree::FlushfileList() const {
  const std::string store = StorePath(MountPoint);
  auto mfd = file::OpenDir(MountPoint);
  if (!mfd) return Failf("failed to read dir list: %w", mfd.error());
  bool created = false;
  auto sfd = file::MakeDirNoFollow(mfd->get(), kStore, store, 0755, &created);
  file::NameList names;
  if (auto r = names.Read(mfd->get(), {MountPoint, ""}); !r) {
    return Failf("failed to read dir list: %w", r.error());
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    Print(format::Sprintf("Processing directory: %s/%s\n", MountPoint, names.name(i)));
    if (!text.empty()) text += '\n';
    text += names.name(i);
  }
  // A failure to create the store is reported only here, after the names have been read and
  // printed, but before `sfd` is used.
  if (!sfd) return Failf("failed to write dir list: %w", sfd.error());
  // The new store's own name must be on disk before the list inside it counts.
  if (created && ::fsync(mfd->get()) != 0) {
    return Failf("failed to write dir list: %w", SysErr("fsync", MountPoint));
  }
  if (auto w = file::ReplaceFile(sfd->get(), store, kFiles, text, {.mode = 0644}); !w) {
    return Failf("failed to write dir list: %w", w.error());
  }
  return {};
}

// The top level goes first, and an error there leaves the layers untouched.
Status WritableTree::Clean() const {
  if (auto top = CleanTopLevel(); !top) return top;
  return CleanLayers();
}

// Removes top-level entries that are neither in the recorded list nor related to the whitelist.
// `listUnreadable`, if given, is true from the start and cleared once the list has been read, so a
// caller can tell a missing or unreadable list from a later failure to remove something.
Status WritableTree::CleanTopLevel(bool* listUnreadable) const {
  const std::string store = StorePath(MountPoint);
  const std::string list = pathutil::Join(store, kFileListName);
  if (listUnreadable != nullptr) *listUnreadable = true;
  auto mfd = file::OpenDir(MountPoint);
  if (!mfd) return Failf("failed to read file: %w", mfd.error());
  auto sfd = file::OpenDirNoFollow(mfd->get(), kStore, store);
  if (!sfd) return Failf("failed to read file: %w", sfd.error());
  auto content = file::ReadRegularFileAt(sfd->get(), kFiles, list, kFileListMaxSize);
  if (!content) return Failf("failed to read file: %w", content.error());
  if (listUnreadable != nullptr) *listUnreadable = false;
  std::unordered_set<std::string> keep;
  size_t start = 0;
  // The last piece is kept although no line feed follows it, matching how the list is written:
  // "etc\nusr" gives "etc" and "usr". An empty file gives one empty name and so counts as damaged
  // below.
  for (;;) {
    const size_t nl = content->find('\n', start);
    keep.insert(content->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!keep.contains(kStore)) {
    // Every list this tool writes names the store itself: one that does not
    // was cut short or damaged, and trusting it would remove everything.
    logger().Errorf(
        "File list %s is damaged (it does not name %s): nothing at the top level of %s is "
        "removed at this boot, writing a fresh list",
        list, kStore, MountPoint);
    // A failed rewrite is only logged. The call still succeeds, so Clean goes on to the layers.
    if (auto w = FlushfileList(); !w) {
      logger().Errorf("Failed to write a fresh file list for %s: %v", MountPoint, w.error());
    }
  } else {
    file::NameList names;
    if (auto r = names.Read(mfd->get(), {MountPoint, ""}); !r) {
      return Failf("failed to read dir list: %w", r.error());
    }
    auto fs = file::FsIdentityAt(mfd->get(), "", MountPoint);
    if (!fs) return Failf("failed to read dir list: %w", fs.error());
    const file::MountGuard guard = KeepOtherMounts(*fs);
    // The names were collected before the first removal, so the loop does not read a directory
    // that it is changing.
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names.name(i);
      if (keep.contains(name)) continue;
      const std::string y = pathutil::Join(MountPoint, name);
      // A whitelisted path is kept also when it appeared after the list was
      // written.
      if (!relatedEntries(y, Whitelist).empty()) {
        // A whitelist entry deeper down keeps all of `y`: "/r/data/x" saves the whole of
        // "/r/data", not just the way to x.
        logger().Infof("%s is whitelisted, keep it", y);
        continue;
      }
      Print(format::Sprintf("Removing directory: %s\n", y));
      if (auto r = RemoveTree(mfd->get(), name, y, guard); !r) {
        return Failf("failed to remove directory: %w", r.error());
      }
    }
  }
  return {};
}

// The first node that fails ends the loop, and the nodes after it are not cleaned.
Status WritableTree::CleanLayers() const {
  for (const WritableNode& n : WritableInfo) {
    if (auto st = n.Clean(MountPoint); !st) {
      return Failf("failed to clean writable layer: %w", st.error());
    }
  }
  return {};
}

// Empties `dir` but leaves it and the kept directories in place. With `dir` "/u" and "/u/a/b"
// kept, the walk enters "/u/a", skips "/u/a/b", unlinks a file "/u/a/f" and removes a directory
// "/u/c" with its content. A missing `dir` is success.
Status cleanDirs(const std::string& dir, const std::vector<std::string>& kept) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  for (const std::string& k : kept) {
    if (k == dir) return {};
  }
  std::vector<std::string> inside;
  for (const std::string& k : kept) {
    struct stat kst;
    // Only paths that are directories now can protect anything. lstat does not follow a link in
    // the last element, so a kept path that is a file or a link is dropped here, and the walk
    // removes it.
    if (::lstat(k.c_str(), &kst) == 0 && S_ISDIR(kst.st_mode) && utils::IsChild(dir, k)) {
      inside.push_back(k);
    }
  }
  auto fs = file::FsIdentityAt(AT_FDCWD, dir.c_str(), dir);
  if (!fs) {
    if (fs.error().HasErrno(ENOENT)) return {};
    return Failf("error walking %v: %w", dir, fs.error());
  }
  const file::MountGuard guard = KeepOtherMounts(*fs);
  auto walked = file::Walk(dir, [&](const file::WalkEntry& e) -> Result<file::WalkAction> {
    // kSkipDir on a non-directory would end the walk of its whole parent:
    // only directories are skipped.
    const auto skip = e.type == S_IFDIR ? file::WalkAction::kSkipDir : file::WalkAction::kContinue;
    if (e.err != nullptr) {
      // Gone meanwhile: nothing to enter (an unreadable directory's content
      // is skipped by the walk itself).
      if (e.err->HasErrno(ENOENT)) return file::WalkAction::kContinue;
      return Fail(*e.err);
    }
    // Depth 0 is `dir` itself, which must survive.
    if (e.depth == 0) return file::WalkAction::kContinue;
    const std::string name(e.name);
    // This comes before both ways of removal below, so an entry on another mount is passed over
    // instead of being deleted.
    auto same = guard.Check(e.dir_fd, name.c_str(), e.path);
    if (!same) {
      if (same.error().HasErrno(ENOENT)) return skip;
      return Fail(same.error());
    }
    if (!*same) return skip;
    if (e.type != S_IFDIR) {
      // In an upper directory this also takes out overlay whiteouts, so files deleted through the
      // overlay show up again. An entry that is already gone is no error.
      if (::unlinkat(e.dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(SysErr("unlink", e.path));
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
      // A directory on the way to a kept one is entered, and its other content is judged entry by
      // entry.
      if (utils::IsChild(e.path, k)) return file::WalkAction::kContinue;
    }
    if (auto r = RemoveTree(e.dir_fd, name, e.path, guard); !r) return Fail(r.error());
    // The directory is gone or holds only what the guard left, so the walk must not enter it.
    return file::WalkAction::kSkipDir;
  });
  if (!walked) return Failf("error walking %v: %w", dir, walked.error());
  return {};
}

// Removes the subdirectories of `dir` and leaves its other entries. A subdirectory that cannot be
// removed is only logged and the loop goes on, so success does not mean that none remain. Errors
// come back only from opening, listing or identifying `dir`, which itself must not be a link.
Status cleanAllDirs(const std::string& dir) {
  auto fd = file::OpenDirNoFollow(AT_FDCWD, dir, dir);
  if (!fd) return Failf("failed to read dir: %w", fd.error());
  file::NameList names;
  if (auto r = names.Read(fd->get(), {dir, ""}); !r)
    return Failf("failed to read dir: %w", r.error());
  auto fs = file::FsIdentityAt(fd->get(), "", dir);
  if (!fs) return Failf("failed to read dir: %w", fs.error());
  const file::MountGuard guard = KeepOtherMounts(*fs);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names.IsDirAt(fd->get(), i)) continue;
    const std::string name = names.name(i);
    const std::string path = pathutil::Join(dir, name);
    if (auto r = RemoveTree(fd->get(), name, path, guard); !r) {
      logger().Debugf("Failed to remove %s: %v", path, r.error());
    }
  }
  return {};
}

}  // namespace orvane::subcmd::writable
