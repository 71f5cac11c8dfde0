// Durable replacement of a whole file: a temporary beside the target,
// written, flushed, renamed over the target, and the directory flushed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/file/file.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/guards.h"
#include "pkg/sys/inroot.h"
#include "pkg/sys/io.h"

namespace orvane::file {
namespace {

constexpr int kMaxSymlinkHops = 40;  // as the kernel allows

// The directory holding the file to replace, opened inside the root, and the
// file's name in it.
struct Target {
  sys::UniqueFd dir;
  std::string dir_path;  // inside the root, for messages
  std::string base;
};

// The name of `p` (a path inside the root) for messages: the root's name
// joined with `p` taken as if the root were "/", so ".." stops at the root.
std::string Shown(std::string_view display, std::string_view p) {
  return pathutil::Join(display, pathutil::Clean("/" + std::string(p)));
}

// Splits `p` at its last "/" without cleaning it, so that the kernel resolves
// ".." after a symbolic link exactly as it would for the link itself.
void Split(const std::string& p, std::string* dir, std::string* base) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = p;
  } else {
    *dir = slash == 0 ? "/" : p.substr(0, slash);
    *base = p.substr(slash + 1);
  }
}

// Opens the directory of `rel` inside the root. With `follow`, a chain of
// final symbolic links is followed, every step inside the root; a missing
// target is not an error: the link is then followed to where the file will
// be created.
Result<Target> FindTarget(int root_fd, std::string_view display, std::string_view rel,
                          bool follow) {
  std::string cur(rel);
  for (int hop = 0;; ++hop) {
    Target t;
    Split(cur, &t.dir_path, &t.base);
    const std::string shown = Shown(display, cur);
    if (t.base.empty() || t.base == "." || t.base == "..") {
      return Fail(Error::Sys("open", shown, EISDIR));
    }
    if (t.dir_path == ".") {
      // The root itself needs no resolution.
      t.dir.Reset(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!t.dir) {
        int err = errno;
        return Fail(Error::Sys("open", Shown(display, t.dir_path), err));
      }
    } else {
      auto dir = sys::OpenInRoot(root_fd, t.dir_path, O_RDONLY | O_DIRECTORY);
      if (!dir) {
        return Fail(Error::Sys("open", Shown(display, t.dir_path), dir.error().Errnum()));
      }
      t.dir = std::move(*dir);
    }
    if (!follow) return t;
    struct stat st;
    if (::fstatat(t.dir.get(), t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return t;
      return Fail(Error::Sys("lstat", shown, errno));
    }
    if (!S_ISLNK(st.st_mode)) return t;
    if (hop == kMaxSymlinkHops) {
      return Fail(Error::Sys("open", Shown(display, rel), ELOOP));
    }
    std::string link;
    if (int err = sys::ReadLinkAt(t.dir.get(), t.base.c_str(), link); err != 0) {
      return Fail(Error::Sys("readlink", shown, err));
    }
    // An absolute link is taken relative to the root; a relative one
    // relative to the link's directory.
    cur = link.starts_with('/') ? std::move(link) : t.dir_path + "/" + link;
  }
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (int err = sys::WriteAll(fd, data); err != 0) return Fail(Error::Sys("write", path, err));
  return {};
}

}  // namespace

Status ReplaceFile(int root_fd, std::string_view display, std::string_view rel,
                   std::string_view data, const ReplaceOptions& opts) {
  auto resolved = FindTarget(root_fd, display, rel, opts.keep_link);
  if (!resolved) return Fail(resolved.error());
  const int dir_fd = resolved->dir.get();
  const std::string& base = resolved->base;
  const std::string dir = Shown(display, resolved->dir_path);
  const std::string target = pathutil::Join(dir, base);

  struct stat old;
  bool exists = false;
  if (opts.keep_link || opts.keep_owner || opts.keep_mode) {
    exists = ::fstatat(dir_fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Fail(Error::Sys("stat", target, errno));
    if (exists && !S_ISREG(old.st_mode)) {
      return Fail(Error::Sys("open", target, S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
    }
  }

  // The creation mask applies to a new file's mode; bits kept from the old
  // file are set explicitly below.
  const mode_t create_mode = exists && opts.keep_mode ? 0600 : opts.mode;
  std::string tmp_name;
  sys::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp_name = "." + base + ".tmp" + RandomHex();
    fd.Reset(::openat(dir_fd, tmp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd && errno != EEXIST) break;
  }
  const std::string tmp_path = pathutil::Join(dir, tmp_name);
  if (!fd) {
    int err = errno;
    return Fail(Error::Sys("open", tmp_path, err));
  }
  sys::RemoveOnFailure cleanup(dir_fd, tmp_name.c_str());

  if (exists && opts.keep_owner) {
    // Before the mode: changing the owner clears the set-user-ID and
    // set-group-ID bits.
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) {
      int err = errno;
      return Fail(Error::Sys("fstat", tmp_path, err));
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return Fail(Error::Sys("chown", tmp_path, errno));
    }
  }
  if (exists && opts.keep_mode && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    int err = errno;
    return Fail(Error::Sys("chmod", tmp_path, err));
  }
  if (auto st = WriteAll(fd.get(), data, tmp_path); !st) return st;
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    return Fail(Error::Sys("fsync", tmp_path, err));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    return Fail(Error::Sys("close", tmp_path, err));
  }
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, base.c_str()) != 0) {
    int err = errno;
    return Fail(Error::Sys("rename", tmp_path + " " + target, err));
  }
  cleanup.Dismiss();
  if (::fsync(dir_fd) != 0) {
    int err = errno;
    return Fail(Error::Sys("fsync", dir, err));
  }
  return {};
}

}  // namespace orvane::file
