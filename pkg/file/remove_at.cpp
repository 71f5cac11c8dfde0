// Removal of a whole tree relative to descriptors, never following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/entry_ops.h"
#include "pkg/file/names.h"

namespace orvane::file {

// The default guard lets every entry go and accepts every directory.
Result<bool> TreeGuard::MayRemove(int, const char*, std::string_view) const { return true; }

Status TreeGuard::CheckDir(int, const struct stat&, std::string_view) const { return {}; }

// Unless the listing said directory, tries a plain unlink first; what remains is opened, emptied
// and removed through `dir`. An entry already gone counts as removed at each of these steps. False
// means the guard kept something, not that a call failed.
Result<bool> RemoveTreeAt(int dir, const char* name, unsigned char dtype, std::string& path,
                          const TreeGuard* guard) {
  if (guard != nullptr) {
    auto may = guard->MayRemove(dir, name, path);
    if (!may) return Fail(may.error());
    if (!*may) return false;
  }
  int unlink_err = 0;
  if (dtype != DT_DIR) {
    if (::unlinkat(dir, name, 0) == 0) return true;
    unlink_err = errno;
    if (unlink_err == ENOENT) return true;
    // EPERM: what some systems answer for a directory.
    if (unlink_err != EISDIR && unlink_err != EPERM) {
      return Fail(Error::Sys("unlinkat", path, unlink_err));
    }
  }
  sys::UniqueFd fd(::openat(dir, name, kDirOpenFlags));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return true;
    if (err == ENOTDIR || err == ELOOP) {
      // A non-directory the unlink refused, or one that replaced the
      // directory meanwhile.
      if (unlink_err == EPERM) return Fail(Error::Sys("unlinkat", path, unlink_err));
      if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
      err = errno;
    }
    return Fail(Error::Sys("open", path, err));
  }
  // Checked through the descriptor that is then listed and emptied, before anything below it goes.
  if (guard != nullptr && guard->checks_dirs()) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      int err = errno;
      return Fail(Error::Sys("fstat", path, err));
    }
    if (auto s = guard->CheckDir(fd.get(), st, path); !s) return Fail(s.error());
  }
  NameList names;
  // The listing is complete before the first removal, so deletions cannot disturb it.
  if (auto s = names.Read(fd.get(), {path, ""}); !s) return Fail(s.error());
  size_t len = path.size();
  bool all = true;
  for (size_t i = 0; i < names.size(); ++i) {
    path.push_back('/');
    path.append(names.name(i));
    auto gone = RemoveTreeAt(fd.get(), names.name(i), names.type(i), path, guard);
    // Cut back before the error return too, so the caller's `path` is unchanged.
    path.resize(len);
    if (!gone) return gone;
    all = all && *gone;
  }
  fd.Reset();
  // If the guard keeps b in a, the other entries of a are still tried, but a stays and false
  // passes up through its parents.
  if (!all) return false;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::Sys("unlinkat", path, errno));
  }
  return true;
}

}  // namespace orvane::file
