// Classes of layer entries from their status records.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "internal/overlay/merger.h"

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

}  // namespace orvane::overlay
