// Classes of layer entries from their status records and attribute names:
// no system calls (look.h reads what they are made from).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "internal/overlay/types.h"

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

/// What one listing of an entry's attribute names says.
struct AttrNames {
  bool none = false;    // it has no attributes at all
  bool opaque = false;  // the opaque marker is among them
};

/// What the attribute name list `list` says (`len` bytes, each name ended by
/// a NUL, as flistxattr gives it).
AttrNames ClassifyAttrNames(const char* list, size_t len);

}  // namespace orvane::overlay
