// Single-entry operations with which the merge rules change layer B: copying
// one entry of layer C by its class, creating whiteouts and directories,
// hard-linking, moving, and recreating a whole directory tree. The source is
// an entry of C and the destination an entry of B, both given as a name in
// an open directory; the destination does not exist when they start.
#pragma once

#include <sys/stat.h>

#include "internal/overlay/fsops.h"
#include "internal/overlay/merger.h"
#include "internal/overlay/replace.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

/// Copies `src` to `dst` by `type`: regular files, symbolic links, device
/// files, named pipes and sockets; any other class is skipped with a debug
/// line. `src_st` is the source's status when already read (device files),
/// else null. `created` is what a file created in dst's directory starts as.
/// Errors: "failed to copy file from %s to %s: %w" and its siblings per class.
Status CopyEntry(OpContext& ctx, const Loc& src, const Loc& dst, FileType type,
                 const struct stat* src_st, const DstState& created);

/// Copies a regular file: the source is opened without following a link and
/// its owner and mode are taken from the open file; the destination is
/// created exclusively with mode 0600, filled, then given the source's owner,
/// mode and attributes, and removed again if any of that fails. A source that
/// vanished is a warning and success.
Status CopyFile(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created);
Status CopySymlink(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created);
/// `type` is CharDevice or BlockDevice.
Status CopyDeviceFile(OpContext& ctx, const Loc& src, const Loc& dst, FileType type,
                      const struct stat* src_st, const DstState& created);
Status CopyNamedPipeFile(OpContext& ctx, const Loc& src, const Loc& dst, const struct stat* src_st,
                         const DstState& created);
/// Binds a socket at `dst` (its last element alone, from inside its
/// directory, so the name is never taken for an abstract address), then
/// applies the source's mode, owner, times and attributes (and removes an
/// inherited access ACL the source lacks when `created.inherits_acls`).
/// `dst.rel` is the path relative to layer B. The working directory ends at
/// ctx.home_dir.
Status CopySocketFile(OpContext& ctx, const Loc& src, const Loc& dst, const DstState& created);

/// A whiteout (character device 0/0, mode 0644) at `at`:
/// "failed to create char device file %s: %w".
Status CreateWhiteoutFile(const Loc& at);
/// A directory with mode 0755 at `at`; an existing entry there is accepted:
/// "failed to create directory %s: %w".
Status CreateDirectory(const Loc& at);
/// Hard link at `dst` to `src` (a symbolic link itself):
/// "failed to link file from %s to %s: %w".
Status LinkFile(const Loc& src, const Loc& dst);
/// Rename `src` to `dst`; an existing directory at dst, even an empty one,
/// is refused with EEXIST. "failed to move file from %s to %s: %w" and
/// "failed to move directory from %s to %s: %w".
Status MoveFile(const Loc& src, const Loc& dst);
Status MoveDirectory(const Loc& src, const Loc& dst);

/// Makes `name` in `dir` a further name of the copy `to` (its path relative
/// to the directory open at `root`, reached without a symbolic link or a
/// mount crossing). False, with nothing made, when the copy is gone or is no
/// longer that file, or the link fails.
bool LinkToCopy(int root, const OpContext::LinkedCopy& to, int dir, const char* name);

/// Recreates the directory tree open at `src_fd` (entry `src`) as `dst`:
/// directories are created (an existing one accepted) and given the source's
/// owner, mode and attributes, opaque marker included; every other entry is
/// hard-linked (`hard_link`), or copied when it is a regular file or a
/// symbolic link and left out otherwise. `inherits_acls`: dst's directory has
/// a default ACL; every new entry then ends with the source's ACL attributes
/// alone. Stops at the first failure; what was created stays. On success
/// `dst_dir` holds the new top directory open. A source directory that is
/// one of `forbidden` (layer B or a directory above it) stops the copy
/// before it is read, with an error carrying ErrLayersOverlap(). With
/// ctx.refuse_metacopy a metadata-only copy fails the copy. With
/// `copy_special` (a copy made because links across file systems fail)
/// device files and named pipes are recreated too. With ctx.links, further
/// names of a file with several links become links to its first copy (in
/// this tree or in ctx.links), and ctx.tree_links lists the new copies.
/// Errors: "failed to stat src directory %s: %w", "walk error for %s: %w",
/// "failed to process directory %s: %w", "failed to link file from %s to %s: %w",
/// "failed to copy file %s: %w".
Status LinkOrCopyDir(OpContext& ctx, int src_fd, const Loc& src, const Loc& dst, bool hard_link,
                     bool inherits_acls, sys::UniqueFd* dst_dir,
                     const std::vector<DirId>* forbidden = nullptr, bool copy_special = false);

}  // namespace orvane::overlay
