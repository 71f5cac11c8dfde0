// One regular file or symbolic link copied as the tree copies and LCopyFile
// make them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/file/content_copy.h"
#include "pkg/file/entry_ops.h"
#include "pkg/sys/guards.h"

namespace orvane::file {
namespace {

Status CopyRegular(Context& ctx, const Entry& src, const std::string& src_path, const Entry& dst,
                   const std::string& dst_path, const LeafOptions& opts) {
  // O_NONBLOCK: a source swapped for a named pipe must not block the open.
  sys::UniqueFd in(
      ::openat(src.dir, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Fail(Error::Sys("open", src_path, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(Error::Sys("stat", src_path, errno));
  if (!S_ISREG(st.st_mode)) return {};  // no longer a regular file: nothing to copy
  bool multi = opts.links != nullptr && st.st_nlink > 1;
  if (multi && opts.links->LinkInstead(st, dst.dir, dst.name)) return {};
  // Created exclusively, owner-only: until owner and mode are final, nobody
  // else can use the file, and a set-user-ID bit is only ever set on a file
  // that already has its final owner and content.
  sys::UniqueFd out(
      ::openat(dst.dir, dst.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(Error::Sys("open", dst_path, errno));
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto s = CopyFileContent(in.get(), out.get(), st); !s) return s;
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    return Fail(Error::Sys("lchown", dst_path, errno));
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return Fail(Error::Sys("chmod", dst_path, errno));
  }
  if (auto x = xattrutil::SyncXattrsAt(
          ctx, Entry::Open(in.get(), {}), src_path, Entry::Open(out.get(), {}), dst_path,
          {.policy = xattrutil::AttrPolicy::kLenient,
           .inherited = opts.inherits_acls ? xattrutil::InheritedAcls::kAccess
                                           : xattrutil::InheritedAcls::kNone});
      !x) {
    return Fail(x.error());
  }
  struct stat out_st;
  if (multi && ::fstat(out.get(), &out_st) == 0) opts.links->Copied(st, out_st.st_ino);
  cleanup.Dismiss();
  return {};
}

// The target of the symbolic link, into ctx.link_target.
Status ReadLink(Context& ctx, const Entry& src, const std::string& src_path) {
  std::string& target = ctx.link_target;
  target.resize(256);
  for (;;) {
    ssize_t n = ::readlinkat(src.dir, src.name, target.data(), target.size());
    if (n < 0) return Fail(Error::Sys("readlink", src_path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return {};
    }
    target.resize(target.size() * 2);
  }
}

Status CopySymlink(Context& ctx, const struct stat& st, const Entry& src,
                   const std::string& src_path, const Entry& dst, const std::string& dst_path) {
  if (auto s = ReadLink(ctx, src, src_path); !s) return s;
  if (::symlinkat(ctx.link_target.c_str(), dst.dir, dst.name) != 0) {
    return Fail(Error::Sys("symlink", ctx.link_target + " " + dst_path, errno));
  }
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  if (::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Sys("lchown", dst_path, errno));
  }
  if (auto s = xattrutil::SyncXattrsAt(ctx, src, src_path, dst, dst_path,
                                       {.policy = xattrutil::AttrPolicy::kLenient});
      !s) {
    return Fail(s.error());
  }
  cleanup.Dismiss();
  return {};
}

}  // namespace

Status CopyLeafAt(Context& ctx, const Entry& src, const std::string& src_path, const Entry& dst,
                  const std::string& dst_path, mode_t type, const LeafOptions& opts) {
  if (type == S_IFREG) return CopyRegular(ctx, src, src_path, dst, dst_path, opts);
  if (type != 0 && type != S_IFLNK) return {};
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Sys("lstat", src_path, errno));
  }
  if (S_ISLNK(st.st_mode)) return CopySymlink(ctx, st, src, src_path, dst, dst_path);
  if (type == 0 && S_ISREG(st.st_mode)) return CopyRegular(ctx, src, src_path, dst, dst_path, opts);
  return {};
}

}  // namespace orvane::file
