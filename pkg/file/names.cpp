/*
 * Packs the records of getdents64 into one flat byte buffer and sorts only the offsets into it, so
 * ordering moves no name bytes. The listing starts at the descriptor's current position and moves
 * it to the end, so a full list needs a descriptor that has not been read yet. After a failed read
 * the list is empty.
 */
#include "pkg/file/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::file {
namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

size_t NameList::length(size_t i) const { return std::strlen(name(i)); }

bool NameList::IsDirAt(int dir, size_t i) const {
  if (type(i) != DT_UNKNOWN) return type(i) == DT_DIR;
  struct stat st;
  return ::fstatat(dir, name(i), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Status NameList::Read(int fd, const sys::PathView& path) {
  Clear();
  alignas(8) char chunk[32 * 1024];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Clear();
      return Fail(Error::Sys("readdirent", path.str(), err));
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(chunk + pos);
      pos += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      size_t len = std::strlen(nm);
      // Taken before the type byte is pushed, so the name starts one past it: a first entry "ab"
      // fills bytes 0 to 3 and the next begins at 4.
      offsets_.push_back(static_cast<uint32_t>(buf_.size()));
      buf_.push_back(static_cast<char>(d->d_type));
      buf_.insert(buf_.end(), nm, nm + len + 1);
    }
  }
  const char* base = buf_.data();
  std::sort(offsets_.begin(), offsets_.end(),
            [base](uint32_t a, uint32_t b) { return std::strcmp(base + a + 1, base + b + 1) < 0; });
  return {};
}

}  // namespace orvane::file
