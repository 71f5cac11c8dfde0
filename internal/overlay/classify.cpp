/*
 * Turns raw stat records, directory-listing type bytes and attribute name lists into the classes
 * and flags that a merge is decided from, without making any system call.
 */
#include "internal/overlay/classify.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::overlay {

FileType ClassifyStat(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return FileType::Regular;
    case S_IFDIR:
      return FileType::Dir;
    case S_IFLNK:
      return FileType::Symlink;
    case S_IFCHR:
      // Device 0:0 is overlayfs's whiteout, while 0:1, say, stays an ordinary character device.
      return major(st.st_rdev) == 0 && minor(st.st_rdev) == 0 ? FileType::Whiteout
                                                              : FileType::CharDevice;
    case S_IFBLK:
      return FileType::BlockDevice;
    case S_IFIFO:
      return FileType::NamedPipe;
    case S_IFSOCK:
      return FileType::Socket;
    default:
      return FileType::Unknown;
  }
}

int64_t SizeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    // A negative size counts as 0, so sums never shrink.
    return st.st_size < 0 ? 0 : static_cast<int64_t>(st.st_size);
  }
  return 0;
}

FileType ClassifyDtype(unsigned char dtype) {
  switch (dtype) {
    case DT_REG:
      return FileType::Regular;
    case DT_LNK:
      return FileType::Symlink;
    case DT_FIFO:
      return FileType::NamedPipe;
    case DT_SOCK:
      return FileType::Socket;
    case DT_BLK:
      return FileType::BlockDevice;
    // DT_CHR and DT_DIR land here too: the byte alone can't tell a whiteout from a device, or an
    // opaque directory from a plain one.
    default:
      return FileType::Unknown;
  }
}

namespace {

// Whether the attribute name list `list` (`len` bytes, each name ended by a
// NUL) holds `name`.
bool ListsName(const char* list, size_t len, const char* name) {
  // With "ab\0c\0", p moves 3 bytes to "c", then reaches end; an unterminated last name would be
  // read past the list.
  for (const char *p = list, *end = list + len; p < end; p += std::strlen(p) + 1) {
    if (std::strcmp(p, name) == 0) return true;
  }
  return false;
}

}  // namespace

AttrNames ClassifyAttrNames(const char* list, size_t len) {
  // Only the name's presence is tested, not the attribute's value.
  return {.none = len == 0, .opaque = ListsName(list, len, xattrutil::kOpaqueXattr)};
}

}  // namespace orvane::overlay
