// One non-directory copied: a regular file, a symbolic link, a device file
// or a named pipe, for the merger's single entries, the tree copies and
// LCopyFile alike.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pkg/file/content_copy.h"
#include "pkg/file/entry_ops.h"
#include "pkg/file/internal.h"
#include "pkg/sys/guards.h"
#include "pkg/sys/io.h"

namespace orvane::file {
namespace {

using LeafResult = std::expected<CopiedFile, CopyError>;

std::unexpected<CopyError> Failed(CopyStep step, Error cause) {
  return std::unexpected<CopyError>(CopyError{step, std::move(cause)});
}

constexpr CopiedFile Outcome(CopyOutcome outcome) { return CopiedFile{.outcome = outcome}; }

// Makes `name` in `dir` a further name of the copy `to` (its path relative to
// the directory open at `root`, reached without a symbolic link or a mount
// crossing). False, with nothing made, when the copy is gone or is no longer
// that file, or the link fails.
bool LinkToCopy(int root, const Context::LinkedCopy& to, int dir, const char* name) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  sys::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, root, to.rel.c_str(), &how, sizeof(how))));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != to.ino) {
    return false;
  }
  return ::linkat(fd.get(), "", dir, name, AT_EMPTY_PATH) == 0;
}

// Whether one of `links` holds a copy of the file `key`.
bool HasEarlierCopy(std::span<const LinkedCopies> links, std::pair<dev_t, ino_t> key) {
  return std::ranges::any_of(
      links, [&](const auto& l) { return l.copies != nullptr && l.copies->contains(key); });
}

bool LinkToEarlierCopy(std::span<const LinkedCopies> links, std::pair<dev_t, ino_t> key, int dir,
                       const char* name) {
  for (const auto& l : links) {
    if (l.copies == nullptr) continue;
    auto it = l.copies->find(key);
    if (it != l.copies->end() && LinkToCopy(l.root, it->second, dir, name)) return true;
  }
  return false;
}

// Gives the unnamed file open at `fd` the name `name` in `dir`; -1 with errno
// (the first link's) on failure.
int NameUnnamed(int fd, int dir, const char* name) {
  if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    // Without the capability to link by descriptor, through its /proc name.
    char proc[64];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  }
  errno = err;
  return -1;
}

std::expected<void, CopyError> Metadata(Context& ctx, const struct stat& st, const Entry& src,
                                        std::string_view src_path, const Entry& dst,
                                        std::string_view dst_path, const LeafOptions& opts,
                                        const DstState& created) {
  auto r = detail::SyncMetadataSteps(ctx, st, src, src_path, dst, dst_path,
                                     {.current = created,
                                      .ignore_not_exist = opts.source_may_vanish,
                                      .remove_extra = false,
                                      .filter = xattrutil::Filter::kOverlay,
                                      .policy = opts.policy});
  if (!r) return std::unexpected(r.error());
  return {};
}

LeafResult CopyRegular(Context& ctx, const Entry& src, std::string_view src_path, const Entry& dst,
                       std::string_view dst_path, const LeafOptions& opts) {
  // The caller's open source is read as it is: its status was taken from
  // the same descriptor.
  sys::UniqueFd opened;
  int in = src.fd;
  if (in < 0) {
    opened.Reset(
        ::openat(src.dir, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened) {
      int err = errno;
      if (err == ENOENT && opts.source_may_vanish) return Outcome(CopyOutcome::kSourceMissing);
      return Failed(CopyStep::kOpenSource, Error::Sys("open", src_path, err));
    }
    in = opened.get();
  }
  struct stat st;
  if (src.fd >= 0 && opts.st != nullptr) {
    st = *opts.st;
  } else if (::fstat(in, &st) != 0) {
    return Failed(CopyStep::kStatSource, Error::Sys("lstat", src_path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Outcome(CopyOutcome::kSourceOtherType);
  const bool multi = st.st_nlink > 1 && std::ranges::any_of(opts.links, [](const auto& l) {
                       return l.copies != nullptr;
                     });
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  auto may_name = [&opts]() -> Status {
    if (opts.before_naming == nullptr) return {};
    return (*opts.before_naming)();
  };
  if (multi && HasEarlierCopy(opts.links, key)) {
    if (auto s = may_name(); !s) return Failed(CopyStep::kCreate, s.error());
    if (LinkToEarlierCopy(opts.links, key, dst.dir, dst.name)) return CopiedFile{};
  }
  // Until owner and mode are final nobody else can use the file, and a
  // set-user-ID bit is only ever set on a file that already has its final
  // owner and content.
  int err = dst.missing_errno;
  sys::UniqueFd out;
  bool unnamed = false;
  DstState created = opts.created;
  if (dst.dir >= 0 || dst.dir == AT_FDCWD) {
    if (opts.unnamed && dst.dir >= 0) {
      // Nobody can open an unnamed file, so it may have its final
      // permission bits at once (never the set-ID ones): where the creation
      // mask is known and no default ACL takes its place, its mode is known
      // too, and the mode change after it is spared.
      const bool final_bits = ctx.umask && !created.inherits_acls;
      const mode_t bits = final_bits ? (st.st_mode & 0777) : 0600;
      out.Reset(::openat(dst.dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, bits));
      unnamed = out.valid();
      if (unnamed && final_bits) {
        created.mode_known = true;
        created.mode = S_IFREG | (bits & ~*ctx.umask);
        created.is_dir = false;
      }
    }
    if (!unnamed) {
      if (auto s = may_name(); !s) return Failed(CopyStep::kCreate, s.error());
      out.Reset(
          ::openat(dst.dir, dst.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    err = errno;
  }
  if (!out) return Failed(CopyStep::kCreate, Error::Sys("open", dst_path, err));
  sys::RemoveOnFailure cleanup(unnamed ? -1 : dst.dir, dst.name);
  if (auto s = CopyFileContent(in, src_path, out.get(), dst_path, st); !s) {
    return Failed(CopyStep::kContent, s.error());
  }
  if (auto m = Metadata(ctx, st, Entry::Open(in, {}), src_path, Entry::Open(out.get(), {}),
                        dst_path, opts, created);
      !m) {
    return std::unexpected(m.error());
  }
  if (unnamed) {
    if (auto s = may_name(); !s) return Failed(CopyStep::kCreate, s.error());
  }
  if (unnamed && NameUnnamed(out.get(), dst.dir, dst.name) != 0) {
    // Reported as the exclusive open of a named copy would report it.
    return Failed(CopyStep::kCreate, Error::Sys("open", dst_path, errno));
  }
  CopiedFile copied;
  struct stat out_st;
  if (multi && ::fstat(out.get(), &out_st) == 0) {
    copied.multi = true;
    copied.key = key;
    copied.ino = out_st.st_ino;
  }
  cleanup.Dismiss();
  return copied;
}

LeafResult CopySymlink(Context& ctx, const struct stat& st, const Entry& src,
                       std::string_view src_path, const Entry& dst, std::string_view dst_path,
                       const LeafOptions& opts) {
  std::string& target = ctx.link_target;
  if (int err = sys::ReadLinkAt(src.dir, src.name, target); err != 0) {
    if (opts.source_may_vanish && err == ENOENT) return Outcome(CopyOutcome::kSourceMissing);
    if (opts.source_may_vanish && err == EINVAL) return Outcome(CopyOutcome::kSourceOtherType);
    return Failed(CopyStep::kReadLink, Error::Sys("readlink", src_path, err));
  }
  int err = detail::MakeIn(dst, [&] { return ::symlinkat(target.c_str(), dst.dir, dst.name); });
  if (err != 0) {
    std::string what = target;
    what.append(" ").append(dst_path);
    return Failed(CopyStep::kCreate, Error::Sys("symlink", what, err));
  }
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto m = Metadata(ctx, st, src, src_path, dst, dst_path, opts, opts.created); !m) {
    return std::unexpected(m.error());
  }
  cleanup.Dismiss();
  return CopiedFile{};
}

LeafResult CopyNode(Context& ctx, const struct stat& st, mode_t kind, const Entry& src,
                    std::string_view src_path, const Entry& dst, std::string_view dst_path,
                    const LeafOptions& opts) {
  int err =
      detail::MakeIn(dst, [&] { return ::mknodat(dst.dir, dst.name, kind | 0600, st.st_rdev); });
  if (err != 0) return Failed(CopyStep::kCreate, Error::Sys("mknod", dst_path, err));
  sys::RemoveOnFailure cleanup(dst.dir, dst.name);
  if (auto m = Metadata(ctx, st, src, src_path, dst, dst_path, opts, opts.created); !m) {
    return std::unexpected(m.error());
  }
  cleanup.Dismiss();
  return CopiedFile{};
}

}  // namespace

std::expected<CopiedFile, CopyError> CopyLeafAt(Context& ctx, const Entry& src,
                                                std::string_view src_path, const Entry& dst,
                                                std::string_view dst_path,
                                                const LeafOptions& opts) {
  if (opts.type == S_IFREG) return CopyRegular(ctx, src, src_path, dst, dst_path, opts);
  struct stat st;
  if (opts.st != nullptr) {
    st = *opts.st;
  } else if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err == ENOENT && opts.source_may_vanish) return Outcome(CopyOutcome::kSourceMissing);
    return Failed(CopyStep::kStatSource, Error::Sys("lstat", src_path, err));
  }
  mode_t kind = opts.type;
  if (kind == 0) {
    kind = st.st_mode & S_IFMT;
    if (kind == S_IFREG) return CopyRegular(ctx, src, src_path, dst, dst_path, opts);
    if (kind != S_IFLNK) return Outcome(CopyOutcome::kSourceOtherType);
  } else if (opts.st == nullptr && (st.st_mode & S_IFMT) != kind) {
    return Outcome(CopyOutcome::kSourceOtherType);
  }
  switch (kind) {
    case S_IFLNK:
      return CopySymlink(ctx, st, src, src_path, dst, dst_path, opts);
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
      return CopyNode(ctx, st, kind, src, src_path, dst, dst_path, opts);
    default:
      return Outcome(CopyOutcome::kSourceOtherType);
  }
}

}  // namespace orvane::file
