/*
 * Counts the bytes and inodes that copying upper directories into their prepared copies takes, and
 * refuses a set of copies that would not fit. checkCopyMergeSpace asks statvfs about each copy,
 * has copyMergeNeeds walk the trees, and sums the results per file system, so that merges sharing
 * one are judged together. The walk is a Scan that goes down the upper and the copy side by side
 * through open directory descriptors and adds to two running totals, need and freed. Freed is
 * subtracted only once the walk is complete.
 */
#include "internal/subcmd/init/free_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace orvane::subcmd::init {

namespace {

// Block must not be 0; copyMergeNeeds sees to that. With 4096, 5000 bytes become 8192, 4096 stay
// 4096 and 0 stays 0.
uint64_t RoundUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// A whiteout: a character device with device number 0.
bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// 1.5 KiB, 12 MiB, ... for a line a person reads.
std::string Size(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // Stops at the last unit, so larger figures are shown as thousands of TiB. 1536 is divided once
  // and prints as "1.5 KiB", while 1023 stays "1023 bytes".
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

class Scan {
 public:
  explicit Scan(uint64_t block) : block_(block) {}

  // `c` is open on a directory of the upper, `b` on the same directory of
  // the copy (-1 when the copy has none there).
  Status Dir(int c, int b, const std::string& path) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and c stays open
    // for the lookups below and for the caller.
    sys::UniqueFd dup(::dup(c));
    if (!dup) return Fail(SysErr("dup", path));
    DIR* d = ::fdopendir(dup.get());
    if (d == nullptr) return Fail(SysErr("fdopendir", path));
    // From here the stream owns the descriptor. Releasing it only after fdopendir succeeded means
    // it is closed exactly once on either path.
    dup.release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, also after a continue, because the calls in the body may leave it
    // set.
    for (errno = 0; struct dirent* e = ::readdir(d); errno = 0) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string sub = pathutil::Join(path, name);
      struct stat cst;
      if (::fstatat(c, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(SysErr("lstat", sub));
      if (IsWhiteout(cst)) continue;
      struct stat bst;
      const bool in_b = b >= 0 && ::fstatat(b, name.c_str(), &bst, AT_SYMLINK_NOFOLLOW) == 0;
      if (S_ISDIR(cst.st_mode)) {
        sys::UniqueFd cd(
            ::openat(c, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!cd) return Fail(SysErr("open", sub));
        sys::UniqueFd bd;
        if (in_b && S_ISDIR(bst.st_mode)) {
          bd.Reset(::openat(b, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        } else {
          // The copy has no directory here, so a new one is counted. If another kind of entry
          // holds the name, it is replaced and may free its space.
          need.inodes += 1;
          need.bytes += RoundUp(static_cast<uint64_t>(cst.st_size), block_);
          Freed(in_b, bst);
        }
        // With -1 for the copy, each lookup below is skipped and the whole sub-tree counts as new.
        if (auto s = Dir(cd.get(), bd ? bd.get() : -1, sub); !s) return s;
        continue;
      }
      // Devices, pipes and sockets take an inode but no data, so only files and links add bytes.
      need.inodes += 1;
      if (S_ISREG(cst.st_mode) || S_ISLNK(cst.st_mode)) {
        need.bytes += RoundUp(static_cast<uint64_t>(cst.st_size), block_);
      }
      Freed(in_b, bst);
    }
    if (errno != 0) return Fail(SysErr("readdir", path));
    return {};
  }

  SpaceFigures need;
  SpaceFigures freed;

 private:
  // The copy's entry that the new one replaces goes, and with it its inode
  // and blocks when nothing else links to them (a copy that shares its files
  // with the lower directory frees nothing).
  void Freed(bool in_b, const struct stat& bst) {
    // in_b is tested first because bst is filled only when the lookup succeeded.
    if (!in_b || S_ISDIR(bst.st_mode) || bst.st_nlink != 1) return;
    freed.inodes += 1;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 24 of them are
    // 12288 bytes.
    freed.bytes += static_cast<uint64_t>(bst.st_blocks) * 512;
  }
  uint64_t block_;
};

}  // namespace

Result<SpaceFigures> copyMergeNeeds(const std::string& backup, const std::string& upper,
                                    uint64_t block) {
  if (block == 0) block = 1;
  sys::UniqueFd c(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!c) {
    // No upper directory: nothing to merge.
    if (errno == ENOENT) return SpaceFigures{};
    return Fail(SysErr("open", upper));
  }
  sys::UniqueFd b(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!b) return Fail(SysErr("open", backup));
  Scan scan(block);
  if (auto s = scan.Dir(c.get(), b.get(), upper); !s) return Fail(s.error());
  SpaceFigures need = scan.need;
  // The figures are unsigned, so the subtraction is capped at zero. A 5000-byte file needing 8192
  // bytes that replaces one holding 12288 gives 0, not a huge number.
  need.bytes -= std::min(need.bytes, scan.freed.bytes);
  need.inodes -= std::min(need.inodes, scan.freed.inodes);
  return need;
}

Status checkCopyMergeSpace(const std::vector<CopyMerge>& merges) {
  struct Fs {
    std::string backup, names;
    SpaceFigures need, free;
    bool counts_inodes = true;
  };
  std::map<unsigned long, Fs> by_fs;
  for (const auto& m : merges) {
    struct statvfs vfs;
    if (::statvfs(m.backup.c_str(), &vfs) != 0) return Fail(SysErr("statvfs", m.backup));
    auto need = copyMergeNeeds(m.backup, m.upper, vfs.f_frsize);
    if (!need) return Failf("failed to count what the merge of %s needs: %w", m.name, need.error());
    // Merges whose copies report the same file system id share one entry, so two that fit singly
    // are still refused when their sum does not.
    auto [it, fresh] = by_fs.try_emplace(vfs.f_fsid);
    Fs& fs = it->second;
    if (fresh) {
      // The free figures are read at the first merge of each file system and serve for the rest,
      // as counting changes nothing on it.
      fs.backup = m.backup;
      fs.free = {static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                 static_cast<uint64_t>(vfs.f_favail)};
      // A file system that reports no inode total would otherwise seem to have none free and fail
      // each merge.
      fs.counts_inodes = vfs.f_files != 0;
    }
    fs.names += (fs.names.empty() ? "" : " and ") + m.name;
    fs.need.bytes += need->bytes;
    fs.need.inodes += need->inodes;
  }
  for (const auto& [id, fs] : by_fs) {
    // A need that exactly equals what is free passes.
    if (fs.need.bytes > fs.free.bytes || (fs.counts_inodes && fs.need.inodes > fs.free.inodes)) {
      return Failf(
          "not enough free space on the file system of %s for the copy merge of %s: it needs %s "
          "and %d inodes, %s and %d inodes are free",
          fs.backup, fs.names, Size(fs.need.bytes), fs.need.inodes, Size(fs.free.bytes),
          fs.free.inodes);
    }
  }
  return {};
}

}  // namespace orvane::subcmd::init
