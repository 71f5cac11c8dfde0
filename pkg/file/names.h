// The sorted names of one directory, read through its descriptor.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sys/entry.h"

namespace orvane::file {

/// The entries of one directory ("." and ".." left out) in byte order of
/// their names, each with the type the directory listing gives (DT_*). The
/// storage is kept between reads, so a list reused for many directories
/// allocates only while it grows.
class NameList {
 public:
  /// Reads every entry of the directory open at `fd` and sorts them. `path`
  /// names the directory in the error ("readdirent <path>: ...", carrying
  /// the errno).
  Status Read(int fd, const sys::PathView& path);

  size_t size() const { return offsets_.size(); }
  /// NUL-terminated name of entry `i`.
  const char* name(size_t i) const { return buf_.data() + offsets_[i] + 1; }
  /// Name length of entry `i`.
  size_t length(size_t i) const;
  /// DT_* type of entry `i` (DT_UNKNOWN when the file system does not say).
  unsigned char type(size_t i) const { return static_cast<unsigned char>(buf_[offsets_[i]]); }
  /// True when entry `i` of the directory open at `dir` (the one read) is a
  /// directory: by its listed type, or where the listing gave none, by its
  /// status (a symbolic link not followed).
  bool IsDirAt(int dir, size_t i) const;
  /// Bytes the list holds on the heap.
  size_t MemoryUse() const { return buf_.capacity() + offsets_.capacity() * sizeof(uint32_t); }
  void Clear() {
    buf_.clear();
    offsets_.clear();
  }

 private:
  // Each entry is stored as one type byte followed by the NUL-terminated name.
  std::vector<char> buf_;
  std::vector<uint32_t> offsets_;
};

}  // namespace orvane::file
