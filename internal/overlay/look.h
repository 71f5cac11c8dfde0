// The walk's look at an entry of a layer: its status record, its directory
// opened for the opaque marker, its attribute names listed. What these say
// is classified by classify.h; the walk's own steps (MergeRun::classify and
// the others of look.cpp) are declared in merge_run.h.
#pragma once

#include <sys/stat.h>

#include <optional>

#include "internal/overlay/classify.h"
#include "internal/overlay/types.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/entry.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {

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

/// What the attribute names of the entry open at `fd` say; nothing where the
/// listing fails or does not fit in a small buffer, which leaves the marker
/// to be read.
std::optional<AttrNames> ListAttrNames(int fd);

}  // namespace orvane::overlay
