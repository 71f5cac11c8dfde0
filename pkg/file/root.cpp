/*
 * Opens, creates and removes entries below one directory descriptor, which must stay open as long
 * as the object is used. Lookups start again from that descriptor, while the stored path only
 * builds error texts. Creation walks the path one element at a time; removal resolves just the
 * parent and leaves the last element to RemoveTreeAt.
 */
#include "pkg/file/root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "pkg/format/split.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"

namespace orvane::file {
namespace {

// The elements of `rel`, "." and empty ones dropped; ".." stays (the kernel
// stops it at the root).
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  for (std::string_view e : format::Split(rel, '/')) {
    if (!e.empty() && e != ".") out.emplace_back(e);
  }
  return out;
}

}  // namespace

Result<Root> Root::Open(std::string_view path) {
  Root r;
  // An empty path means "/", not the working directory.
  r.path_ = pathutil::Clean(path.empty() ? std::string_view("/") : path);
  r.fd_.Reset(::open(r.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_) {
    int err = errno;
    return Fail(Error::Sys("open", r.path_, err));
  }
  return r;
}

std::string Root::Show(std::string_view rel) const {
  return pathutil::Join(path_, std::string(rel));
}

Result<sys::UniqueFd> Root::Open(std::string_view rel, int flags, mode_t mode,
                                 std::uint64_t extra_resolve) const {
  auto fd = sys::OpenInRoot(fd_.get(), rel, flags, mode, extra_resolve);
  if (!fd) return Fail(Error::Sys("open", Show(rel), fd.error().Errnum()));
  return fd;
}

Result<sys::UniqueFd> Root::OpenDir(std::string_view rel) const {
  return Open(rel, O_RDONLY | O_DIRECTORY);
}

Result<sys::UniqueFd> Root::MakeDirs(std::string_view rel, mode_t mode) const {
  auto cur = OpenDir("/");
  if (!cur) return cur;
  std::string prefix = "/";
  for (const std::string& e : Elements(rel)) {
    const std::string next = pathutil::Join(prefix, e);
    // Looked up from the root by its whole prefix, not from `cur`, so links and ".." resolve as in
    // any other open. With /inlink a link to /in, "inlink/new" opens /in through the link, finds
    // "new" missing and makes it in /in.
    auto fd = sys::OpenInRoot(fd_.get(), next, O_RDONLY | O_DIRECTORY);
    if (!fd && fd.error().HasErrno(ENOENT)) {
      // Made in the parent as resolved inside the root; a dangling link there
      // gives EEXIST and then fails to open below.
      if (::mkdirat(cur->get(), e.c_str(), mode) != 0) {
        int err = errno;
        // EEXIST may mean that another process made it meanwhile; the open below decides whether
        // it is usable.
        if (err != EEXIST) return Fail(Error::Sys("mkdir", Show(next), err));
      }
      fd = sys::OpenInRoot(fd_.get(), next, O_RDONLY | O_DIRECTORY);
    }
    if (!fd) return Fail(Error::Sys("open", Show(next), fd.error().Errnum()));
    cur = std::move(fd);
    prefix = next;
  }
  return cur;
}

Result<bool> Root::RemoveTree(std::string_view rel, const TreeGuard* guard) const {
  // Cleaned as text before any lookup, so "a/../b" means "/b" even when a is a link.
  const std::string clean = pathutil::Clean("/" + std::string(rel));
  // The root itself is refused, whether given as "/" or as an empty `rel`.
  if (clean == "/") return Fail(Error::Sys("remove", Show(rel), EINVAL));
  const std::string name = pathutil::Base(clean);
  if (name == "..") return Fail(Error::Sys("remove", Show(rel), EINVAL));
  auto parent = OpenDir(pathutil::Dir(clean));
  if (!parent) {
    // Without a parent there is nothing to remove, which counts as success.
    if (parent.error().HasErrno(ENOENT)) return true;
    return Fail(parent.error());
  }
  std::string shown = Show(clean);
  // DT_UNKNOWN makes RemoveTreeAt try unlink first, so a link as last element is removed itself.
  // `shown` is a separate string because the recursion extends it in place.
  return RemoveTreeAt(parent->get(), name.c_str(), DT_UNKNOWN, shown, guard);
}

// Valid only in this process and while `fd` stays open.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace orvane::file
