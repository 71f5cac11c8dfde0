// Writable trees: the overlay layers of the boot, grouped by the mount point
// that holds their layer store.
//
// A writable layer is an overlay on a directory M/T with M/T itself as the
// only lower layer and its upper and work directories in the layer store
// M/.orvane-writable/T. The root directory is one mount point; "home" and
// "persistent", when each is a separately mounted block-device file system,
// are mount points of their own whose every subdirectory gets a layer, so
// that layer data never crosses a file-system boundary.
//
// M/.orvane-writable/.files, the file list, names the entries M had when its
// layers were first cleaned; every later cleaning removes the entries that
// appeared since. It is written durably and read without following symbolic
// links; a list that does not name the layer store itself is taken as
// damaged, and then nothing at M's top level is removed.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/root.h"

namespace orvane::subcmd::writable {

/// Name of the file list inside a layer store.
inline constexpr std::string_view kFileListName = ".files";
/// Largest file list read (a longer one is unreadable): 4 MiB, far above
/// the names of any root's top level.
inline constexpr size_t kFileListMaxSize = 4 << 20;

/// One writable layer.
struct WritableNode {
  /// Name of the overlaid directory directly under the mount point.
  std::string Target;
  /// Paths kept when the layer is cleaned, relative to the overlaid
  /// directory; "." keeps the whole layer.
  std::vector<std::string> Whitelist;

  bool operator==(const WritableNode&) const = default;

  /// Creates the layer store, the layer and its upper and work directories
  /// (0755, none of them through a symbolic link) below the mount point `m`,
  /// opens m/Target inside m (a symbolic link is followed as if m were "/"),
  /// gives the upper directory the owner, group and permission bits of
  /// m/Target, and mounts the overlay on the directory that was opened
  /// (through its descriptor), with index=off and metacopy=off so that the
  /// upper stays usable over a lower that an update replaced. File systems
  /// mounted below m/Target before are mounted again at the same places on
  /// top of the overlay; when one of them cannot be, the directory keeps no
  /// overlay, a warning names it and `skipped` (when given) is set. Errors:
  /// "failed to create directory %q: %w", "failed to stat %q: %w", "failed
  /// to chown %q: %w", "failed to chmod %q: %w", "failed to mount overlay:
  /// %w".
  Status Mount(const file::Root& m, bool* skipped = nullptr) const;

  /// Empties the upper directory down to the whitelist (cleanDirs), every
  /// step from m's descriptor without following a link. A missing upper
  /// directory is success. A layer store, layer or upper directory that is a
  /// symbolic link is an error: "failed to clean dir: %w".
  Status Clean(const file::Root& m) const;
};

/// The layers under one mount point.
struct WritableTree {
  std::string MountPoint;
  std::vector<WritableNode> WritableInfo;
  /// The whitelist entries of this boot that relate to MountPoint (equal to
  /// it, inside it or holding it). A top-level entry that one of them lies
  /// in, holds or names is never removed by Clean.
  std::vector<std::string> Whitelist;

  bool operator==(const WritableTree&) const = default;

  /// Mounts every node in order below `m`, MountPoint's directory; stops at
  /// the first failure with "failed to mount writable layer: %w" (earlier
  /// nodes stay mounted). The targets of nodes skipped (see
  /// WritableNode::Mount) are added to `skipped` when given.
  Status Mount(const file::Root& m, std::vector<std::string>* skipped = nullptr) const;

  /// Removes the top-level entries of MountPoint that the file list does not
  /// name and no whitelist entry relates to (each printed as "Removing
  /// directory: %s"), then cleans every node.
  /// Removal never enters or removes what lies on another file system or
  /// mount. A damaged list (one that does not name the layer store) is
  /// logged at error level, nothing at the top level is removed, and a fresh
  /// list is written. Errors: "failed to read file: %w", "failed to read dir
  /// list: %w", "failed to remove directory: %w", "failed to clean writable
  /// layer: %w".
  Status Clean(const file::Root& m) const;

  /// The first half of Clean: the top-level entries not in the file list.
  /// `list_unreadable` (when given) tells whether a failure came from the
  /// file list (it must be a regular file of at most kFileListMaxSize bytes,
  /// read without following a link and without blocking).
  Status CleanTopLevel(const file::Root& m, bool* list_unreadable = nullptr) const;

  /// The second half of Clean: every node's upper directory emptied down to
  /// its whitelist; stops at the first failure with "failed to clean
  /// writable layer: %w".
  Status CleanLayers(const file::Root& m) const;

  /// Records the names of MountPoint's entries as the file list (printing
  /// "Processing directory: %s/%s" for each), creating the layer store first.
  /// The list is replaced durably: a power cut leaves the old list or the new
  /// one. Errors: "failed to read dir list: %w", "failed to write dir list:
  /// %w".
  Status FlushfileList(const file::Root& m) const;
};

/// A tree with its mount point's directory open.
struct OpenTree {
  WritableTree tree;
  file::Root dir;
};

/// The trees of getWritableTrees for the root `root`, each with its mount
/// point opened from `root`'s descriptor (the block directories "home" and
/// "persistent" resolved inside the root). `overlay_dirs` and `whitelist` are
/// paths as `root` shows them (root.Show). A block directory that cannot be
/// opened or listed loses its tree as with `unlisted` below (or, with
/// `unlisted` null, empties the result as getWritableTrees does).
std::vector<OpenTree> OpenWritableTrees(const file::Root& root,
                                        const std::vector<std::string>& overlay_dirs,
                                        const std::vector<std::string>& whitelist,
                                        std::vector<Error>* unlisted);

/// The trees of the boot: first the root directory's (one node per overlay
/// directory that is not a block directory), then one per block directory
/// (`root_dir`/home or `root_dir`/persistent mounted from a block device), whose
/// nodes are its subdirectories. A whitelist entry equal to or inside a
/// node's directory is kept relative to it; one that contains the node's
/// directory keeps the whole layer ("."). When a block directory cannot be
/// listed this is logged at error level and no tree at all is returned.
std::vector<WritableTree> getWritableTrees(const std::string& root_dir,
                                           const std::vector<std::string>& overlay_dirs,
                                           const std::vector<std::string>& whitelist);

/// getWritableTrees, except that a block directory that cannot be listed only
/// loses its own tree: a warning is logged, the failure is added to
/// `unlisted` ("failed to list block directory %s: %w") and the other trees
/// are returned.
std::vector<WritableTree> getWritableTrees(const std::string& root_dir,
                                           const std::vector<std::string>& overlay_dirs,
                                           const std::vector<std::string>& whitelist,
                                           std::vector<Error>* unlisted);

/// The keep list of directory `dir` (see getWritableTrees).
std::vector<std::string> KeepList(const std::string& dir,
                                  const std::vector<std::string>& whitelist);

/// True when a mount of the calling thread's table has `path` as its mount
/// point, "/" as its root, a type other than overlay and tmpfs and a block
/// device as its source. A table that cannot be read gives false.
bool isBlockMountpoint(const std::string& path);

/// Empties `dir` except for the kept paths: a kept path equal to `dir` keeps
/// everything; kept directories strictly inside it survive whole, the
/// directories leading to them survive without their other entries, and the
/// rest is removed. A kept path equal to a directory wins over a kept path
/// below it. Nothing on another file system or mount is entered or removed.
/// Error: "error walking %v: %w".
Status cleanDirs(const std::string& dir, const std::vector<std::string>& kept);

/// cleanDirs of the entry `name` of the directory `parent`, shown as `dir`
/// (the kept paths are below `dir` as shown): the directory is opened from
/// `parent` without following a link and kept paths are looked up beneath
/// it without following any link.
Status CleanDirsAt(int parent, const std::string& name, const std::string& dir,
                   const std::vector<std::string>& kept);

/// Removes every directory in the layer store `dir` (opened without
/// following a symbolic link) with everything below it, ignoring failures;
/// other entries stay. Error: "failed to read dir: %w".
Status cleanAllDirs(const std::string& dir);

/// cleanAllDirs of the layer store open at `store`, shown as `dir`.
Status CleanAllDirsAt(int store, const std::string& dir);

}  // namespace orvane::subcmd::writable
