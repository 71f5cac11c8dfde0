// Classes of layer entries from their status records.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "internal/overlay/types.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/entry.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

/// The class of an entry from its lstat record. A directory is Dir (whether
/// it is opaque is the caller's question); a character device 0/0 is a
/// whiteout.
FileType ClassifyStat(const struct stat& st);

/// The size carried with the class: st_size for regular files, symbolic
/// links and directories (0 if negative), 0 for the rest.
int64_t SizeOf(const struct stat& st);

/// The class a directory listing's DT_* type settles without a status
/// record: Regular, Symlink, NamedPipe, Socket, BlockDevice; Unknown when a
/// status or an open directory is needed (DT_CHR, DT_DIR, DT_UNKNOWN) or the
/// type is none of these.
FileType ClassifyDtype(unsigned char dtype);

/// How ClassifyEntry looks at an entry.
struct ClassifyOptions {
  /// Tell opaque directories apart (the directory is opened to read its
  /// marker).
  bool opaque = false;
  /// The entry's DT_* type from its directory's listing (DT_UNKNOWN when
  /// none). With `trust_dtype`, a type that ClassifyDtype settles is taken
  /// without a status record.
  unsigned char dtype = 0;
  bool trust_dtype = false;
};

/// The class of entry `name` of the directory open at `dir` (AT_FDCWD: a
/// path from the working directory), never following a symbolic link: one
/// status record (kept in `st`; one already there is used instead), and for a
/// directory, with `opts.opaque`, its opaque marker, read through `opened`
/// (the entry opened as a directory: opened here when not yet open, and left
/// open for the caller). A missing entry, or one whose parent is no longer a
/// directory, is NotExist. `path` names the entry in errors:
/// "failed to get file type for %s: %w",
/// "failed to check if %s is opaque directory: %w".
Result<FileType> ClassifyEntry(int dir, const char* name, const ClassifyOptions& opts,
                               std::optional<struct stat>& st, sys::UniqueFd& opened,
                               const sys::PathView& path);

}  // namespace orvane::overlay
