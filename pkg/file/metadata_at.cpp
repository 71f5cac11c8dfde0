// Owner, mode and attributes carried from one entry to another, relative to
// descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "pkg/file/entry_ops.h"
#include "pkg/file/internal.h"

namespace orvane::file {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

// The process's file mode creation mask, as /proc tells it without changing
// it (setting it to read it back would race with other threads creating
// files); nothing where /proc does not say.
std::optional<mode_t> ProcessUmask() {
  sys::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nUmask:\t");
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  unsigned long mask = std::strtoul(at + 8, &end, 8);
  if (end == at + 8 || *end != '\n' || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

}  // namespace

Context Context::ForProcess() {
  Context ctx;
  ctx.proc_fd = ProcFdUsable();
  ctx.euid = ::geteuid();
  ctx.egid = ::getegid();
  ctx.umask = ProcessUmask();
  return ctx;
}

int ChmodNoFollowAt(int dir, const char* name, mode_t mode) {
  // fchmodat2 refuses a link in one call where the kernel has it (6.6 on);
  // older kernels get a type check before the chmod.
  if (::syscall(SYS_fchmodat2, dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // EPERM too: some sandboxes answer it for system calls they do not know;
  // a real permission problem shows again in the chmod below.
  if (errno != ENOSYS && errno != EPERM) return -1;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::fchmodat(dir, name, mode, 0);
}

Error MetadataError(const CopyError& e, std::string_view dst_path) {
  switch (e.step) {
    case CopyStep::kOwner:
      return Errorf("failed to sync owner for %s: %w", dst_path, e.cause);
    case CopyStep::kMode:
      return Errorf("failed to sync mode for %s: %w", dst_path, e.cause);
    case CopyStep::kAttrs:
      return Errorf("failed to sync xattrs for %s: %w", dst_path, e.cause);
    default:
      return e.cause;
  }
}

std::expected<xattrutil::SourceXattrs, CopyError> detail::SyncMetadataSteps(
    Context& ctx, const struct stat& st, const Entry& src, std::string_view src_path,
    const Entry& dst, std::string_view dst_path, const MetadataOptions& opts) {
  auto fail = [](CopyStep step, Error cause) {
    return std::unexpected<CopyError>(CopyError{step, std::move(cause)});
  };
  const DstState& current = opts.current;
  bool chowned = false;
  if (!current.owner_known || current.uid != st.st_uid || current.gid != st.st_gid) {
    int r = dst.fd >= 0 ? ::fchown(dst.fd, st.st_uid, st.st_gid)
            : dst.dir == -1
                ? (errno = dst.missing_errno, -1)
                : ::fchownat(dst.dir, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      int err = errno;
      return fail(CopyStep::kOwner, Error::Sys("lchown", dst_path, err));
    }
    chowned = true;
  }
  if (!S_ISLNK(st.st_mode)) {
    mode_t want = st.st_mode & 07777;
    // Changing the owner of a non-directory drops its set-user-ID and
    // set-group-ID bits, so the mode known from before is stale then.
    bool known = current.mode_known && !(chowned && !current.is_dir);
    if (!known || (current.mode & 07777) != want) {
      int r = dst.fd >= 0 ? ::fchmod(dst.fd, want) : ChmodNoFollowAt(dst.dir, dst.name, want);
      if (r != 0) {
        int err = errno;
        return fail(CopyStep::kMode, Error::Sys("chmod", dst_path, err));
      }
    }
  }
  xattrutil::SyncOptions x{.policy = opts.policy,
                           .ignore_not_exist = opts.ignore_not_exist,
                           .remove_extra = opts.remove_extra,
                           .filter = opts.filter,
                           .source_has_none = opts.source_has_no_xattrs,
                           .dest_has_none = opts.dest_has_no_xattrs};
  // A symbolic link never carries an ACL.
  if (current.inherits_acls && !S_ISLNK(st.st_mode)) {
    x.inherited = current.is_dir ? xattrutil::InheritedAcls::kAccessAndDefault
                                 : xattrutil::InheritedAcls::kAccess;
  }
  auto learnt = xattrutil::SyncXattrsAt(ctx, src, src_path, dst, dst_path, x);
  if (!learnt) return fail(CopyStep::kAttrs, learnt.error());
  return *learnt;
}

Result<xattrutil::SourceXattrs> SyncMetadata(Context& ctx, const struct stat& st, const Entry& src,
                                             std::string_view src_path, const Entry& dst,
                                             std::string_view dst_path,
                                             const MetadataOptions& opts) {
  auto r = detail::SyncMetadataSteps(ctx, st, src, src_path, dst, dst_path, opts);
  if (!r) return Fail(MetadataError(r.error(), dst_path));
  return *r;
}

unsigned char DtypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return DT_REG;
    case S_IFDIR:
      return DT_DIR;
    case S_IFLNK:
      return DT_LNK;
    case S_IFCHR:
      return DT_CHR;
    case S_IFBLK:
      return DT_BLK;
    case S_IFIFO:
      return DT_FIFO;
    case S_IFSOCK:
      return DT_SOCK;
    default:
      return DT_UNKNOWN;
  }
}

}  // namespace orvane::file
