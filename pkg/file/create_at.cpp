// Creating entries: sockets copied, whiteouts, directories, links and
// renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "pkg/file/entry_ops.h"
#include "pkg/file/file.h"
#include "pkg/file/internal.h"
#include "pkg/sys/guards.h"

namespace orvane::file {
namespace {

using detail::MakeIn;

std::string TwoPaths(const Entry& a, const Entry& b) { return a.Path() + " " + b.Path(); }

// The failing call's own error, at the bottom of `e`'s chain.
const Error& CallError(const Error& e) {
  const Error* c = &e;
  while (c->Cause() != nullptr) c = c->Cause();
  return *c;
}

}  // namespace

Status CopySocketAt(Context& ctx, const Entry& src, const Entry& dst, std::string_view dst_name,
                    const DstState& created) {
  struct stat st;
  if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    std::string p = src.Path();
    return Failf("failed to get attributes for %s: %w", p, Error::Sys("lstat", p, err));
  }
  Status made = dst.dir < 0 ? Failf("failed to bind socket: %w",
                                    Error::Sys("bind", dst_name, dst.missing_errno))
                            : BindSocketAt(dst.dir, dst.name, pathutil::Base(dst_name), ctx.proc_fd,
                                           pathutil::Dir(dst.Path()));
  if (!made) return Failf("failed to create socket for %s: %w", dst_name, made.error());
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  const std::string p = dst.Path();
  auto apply_error = [&](const char* op, int err) {
    return Failf("failed to apply attributes for %s: %w", p, Error::Sys(op, p, err));
  };
  if (ChmodNoFollowAt(dst.dir, dst.name, st.st_mode & 07777) != 0) {
    int err = errno;
    return apply_error("chmod", err);
  }
  if (::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return apply_error("chown", err);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dst.dir, dst.name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return apply_error("utimes", err);
  }
  // The source's attributes, and no inherited ACL that gives the socket
  // access the source does not grant. A socket has no data that could lie in
  // a lower layer: no metadata-only refusal.
  const bool refuse_metacopy = std::exchange(ctx.refuse_metacopy, false);
  auto x = xattrutil::SyncXattrsAt(
      ctx, src, src.Path(), dst, p,
      {.policy = xattrutil::AttrPolicy::kStrict,
       .ignore_not_exist = true,
       .inherited = created.inherits_acls ? xattrutil::InheritedAcls::kAccess
                                          : xattrutil::InheritedAcls::kNone});
  ctx.refuse_metacopy = refuse_metacopy;
  if (!x) return Failf("failed to apply attributes for %s: %w", p, CallError(x.error()));
  cleanup.Dismiss();
  return {};
}

Status CreateWhiteoutAt(const Entry& at) {
  int err = MakeIn(at, [&] { return ::mknodat(at.dir, at.name, S_IFCHR | 0644, 0); });
  if (err != 0) {
    std::string p = at.Path();
    return Failf("failed to create char device file %s: %w", p, Error::Sys("mknod", p, err));
  }
  return {};
}

Status CreateDirectoryAt(const Entry& at) {
  int err = MakeIn(at, [&] { return ::mkdirat(at.dir, at.name, 0755); });
  if (err != 0 && err != EEXIST) {
    std::string p = at.Path();
    return Failf("failed to create directory %s: %w", p, Error::Sys("mkdir", p, err));
  }
  return {};
}

Status LinkAt(const Entry& src, const Entry& dst) {
  int err = MakeIn(dst, [&] { return ::linkat(src.dir, src.name, dst.dir, dst.name, 0); });
  if (err != 0) {
    return Failf("failed to link file from %s to %s: %w", src.Path(), dst.Path(),
                 Error::Sys("link", TwoPaths(src, dst), err));
  }
  return {};
}

int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // No exclusive rename on this file system: the name is free when looked
  // at, and a plain rename refuses to put a directory over a non-directory.
  struct stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

int RenameNoDirReplace(const Entry& src, const Entry& dst) {
  if (dst.dir < 0 && dst.dir != AT_FDCWD) return errno = dst.missing_errno, -1;
  if (RenameNoReplace(src.dir, src.name, dst.dir, dst.name) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (::fstatat(dst.dir, dst.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  // A non-directory is replaced as rename always does.
  return ::renameat(src.dir, src.name, dst.dir, dst.name);
}

}  // namespace orvane::file
