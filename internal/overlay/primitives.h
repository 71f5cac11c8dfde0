// The merger's choice of file-system call per entry class, on top of the
// descriptor-based layer of pkg/file: copying one entry of layer C by its
// class, creating whiteouts and directories, hard-linking, moving, and
// recreating a whole directory tree. The source is an entry of C and the
// destination an entry of B; the destination does not exist when they
// start. Debug and warning lines are logged here, never below.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <vector>

#include "internal/overlay/stage.h"
#include "internal/overlay/types.h"
#include "pkg/errors/errors.h"
#include "pkg/file/entry_ops.h"
#include "pkg/file/names.h"
#include "pkg/sys/fd.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::overlay {

// The layer's names the merger uses unqualified.
using file::DstState;
using file::DtypeOf;
using file::kDirOpenFlags;
using file::NameList;
using xattrutil::kAclAccessXattr;
using xattrutil::kAclDefaultXattr;
using xattrutil::kMetacopyXattr;
using xattrutil::kOpaqueXattr;
using xattrutil::ReadOpaque;
using xattrutil::WriteOpaque;

/// Copies `src` to `dst` by `type`: regular files, symbolic links, device
/// files, named pipes and sockets; any other class is skipped with a debug
/// line. `src_st` is the source's status when already read (device files, and
/// a regular file already open at src.fd), else null. `created` is what a
/// file created in dst's directory starts as; `before_naming` is asked just
/// before a regular file's copy takes dst's name (file::LeafOptions). A
/// source that vanished is a warning and success. Returns what a regular
/// file's copy made (see file::CopiedFile).
/// Errors: "failed to copy file from %s to %s: %w" and its siblings per class.
Result<file::CopiedFile> CopyEntry(file::Context& ctx, const file::Entry& src,
                                   const file::Entry& dst, FileType type, const struct stat* src_st,
                                   const DstState& created,
                                   const std::function<Status()>* before_naming = nullptr);

/// The regular-file class of CopyEntry (file::CopyLeafAt), without its outer
/// message.
Result<file::CopiedFile> CopyFile(file::Context& ctx, const file::Entry& src,
                                  const file::Entry& dst, const DstState& created,
                                  const struct stat* src_st = nullptr,
                                  const std::function<Status()>* before_naming = nullptr);

/// A whiteout (character device 0/0, mode 0644) at `at`:
/// "failed to create char device file %s: %w".
Status CreateWhiteoutFile(const file::Entry& at);
/// A directory with mode 0755 at `at`; an existing entry there is accepted:
/// "failed to create directory %s: %w".
Status CreateDirectory(const file::Entry& at);
/// Hard link at `dst` to `src` (a symbolic link itself):
/// "failed to link file from %s to %s: %w".
Status LinkFile(const file::Entry& src, const file::Entry& dst);
/// Rename `src` to `dst`; an existing directory at dst, even an empty one,
/// is refused with EEXIST. "failed to move file from %s to %s: %w" and
/// "failed to move directory from %s to %s: %w".
Status MoveFile(const file::Entry& src, const file::Entry& dst);
Status MoveDirectory(const file::Entry& src, const file::Entry& dst);

/// file::LinkOrCopyDirAt with the merger's guard: a source directory that is
/// one of `forbidden` (layer B or a directory above it) stops the copy
/// before it is read, with an error carrying ErrLayersOverlap(). With
/// `copy_special` (a copy made because links across file systems fail)
/// device files and named pipes are recreated too.
Result<file::CopiedTree> LinkOrCopyDir(file::Context& ctx, int src_fd, const file::Entry& src,
                                       const file::Entry& dst, bool hard_link, bool inherits_acls,
                                       const std::vector<DirId>* forbidden = nullptr,
                                       bool copy_special = false);

}  // namespace orvane::overlay
