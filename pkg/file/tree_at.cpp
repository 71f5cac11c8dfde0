// Recreating a whole directory tree, relative to directory descriptors
// throughout: directories made, everything else hard-linked or copied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/file/entry_ops.h"
#include "pkg/file/names.h"
#include "pkg/sys/guards.h"

namespace orvane::file {
namespace {

struct TreeCopy {
  Context& ctx;
  const TreeCopyOptions& opts;
  std::string src_path;  // path of the current source entry
  std::string dst_path;  // path of the current destination entry
  // Where the destination entry is now (the tree is built under a temporary
  // name): the path that reaches it where /proc is missing.
  std::string dst_real;
  int top_fd = -1;     // the new tree's top directory
  size_t top_len = 0;  // length of dst_real naming it
  // The copies of files with several links made in this tree.
  Context::LinkMap made_links{};

  Entry Src(int dir, const char* name) const { return {dir, 0, name, src_path, "", -1}; }
  Entry Dst(int dir, const char* name) const { return {dir, 0, name, dst_real, "", -1}; }

  // The directory open at `src_fd` (status `st`) recreated as `name` in
  // `dst_parent` (which has a default ACL when `inherits_acls`), then
  // everything below it.
  Status Dir(int src_fd, const struct stat& st, int dst_parent, const char* name,
             bool inherits_acls, sys::UniqueFd* keep) {
    NameList names;
    if (auto s = names.Read(src_fd, {src_path, ""}); !s) {
      if (s.error().HasErrno(ENOENT)) return {};
      return Failf("walk error for %s: %w", src_path, s.error());
    }
    auto create_error = [&](int err) {
      return Failf("failed to process directory %s: %w", src_path,
                   Errorf("failed to create directory %s: %w", dst_path,
                          Error::Sys("mkdir", dst_path, err)));
    };
    const bool made = ::mkdirat(dst_parent, name, 0755) == 0;
    if (!made && errno != EEXIST) return create_error(errno);
    sys::UniqueFd dst(::openat(dst_parent, name, kDirOpenFlags));
    // Something other than a directory stands there (a symbolic link
    // included): never written through.
    if (!dst) {
      int err = errno;
      return create_error(err == ELOOP ? ENOTDIR : err);
    }
    if (keep != nullptr) {
      top_fd = dst.get();
      top_len = dst_real.size();
    }
    DstState created;
    created.is_dir = true;
    // An existing directory keeps the ACLs it has.
    created.inherits_acls = inherits_acls && made;
    auto synced = SyncMetadata(ctx, st, Entry::Open(src_fd, {}), src_path,
                               Entry::Open(dst.get(), {}), dst_path,
                               {.current = created,
                                .ignore_not_exist = false,
                                .remove_extra = false,
                                .filter = xattrutil::Filter::kOverlayKeepOpaque});
    if (!synced) {
      return Failf("failed to process directory %s: %w", src_path,
                   Errorf("failed to sync directory metadata from %s to %s: %w", src_path, dst_path,
                          synced.error()));
    }
    // A new directory now has exactly the source's ACLs; an existing one may
    // have a default ACL of its own, which new entries then inherit too.
    bool children_inherit = synced->default_acl || !made;
    size_t src_len = src_path.size();
    size_t dst_len = dst_path.size();
    size_t real_len = dst_real.size();
    for (size_t i = 0; i < names.size(); ++i) {
      const char* child = names.name(i);
      src_path.append("/").append(child);
      dst_path.append("/").append(child);
      dst_real.append("/").append(child);
      Status s = Child(src_fd, dst.get(), child, names.type(i), children_inherit);
      src_path.resize(src_len);
      dst_path.resize(dst_len);
      dst_real.resize(real_len);
      if (!s) return s;
    }
    if (keep != nullptr) *keep = std::move(dst);
    return {};
  }

  Status Child(int src_dir, int dst_dir, const char* name, unsigned char dtype,
               bool inherits_acls) {
    struct stat st;
    if (dtype == DT_UNKNOWN) {
      if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return Failf("walk error for %s: %w", src_path, Error::Sys("lstat", src_path, errno));
      }
      dtype = DtypeOf(st.st_mode);
    }
    if (dtype == DT_DIR) {
      sys::UniqueFd fd(::openat(src_dir, name, kDirOpenFlags));
      const char* call = !fd ? "open" : ::fstat(fd.get(), &st) != 0 ? "fstat" : nullptr;
      if (call != nullptr) {
        int err = errno;
        if (err == ENOENT) return {};
        return Failf("walk error for %s: %w", src_path, Error::Sys(call, src_path, err));
      }
      if (opts.source_guard != nullptr) {
        if (auto s = opts.source_guard->CheckDir(fd.get(), st, src_path); !s) return s;
      }
      return Dir(fd.get(), st, dst_dir, name, inherits_acls, nullptr);
    }
    if (opts.hard_link && dtype == DT_REG && ctx.refuse_metacopy) {
      if (auto s = xattrutil::RefuseMetacopy(ctx, Src(src_dir, name), {src_path, ""}); !s) {
        return s;
      }
    }
    if (opts.hard_link) {
      if (::linkat(src_dir, name, dst_dir, name, 0) != 0) {
        int err = errno;
        return Failf("failed to link file from %s to %s: %w", src_path, dst_path,
                     Error::Sys("link", src_path + " " + dst_path, err));
      }
      return {};
    }
    const bool node = dtype == DT_CHR || dtype == DT_BLK || dtype == DT_FIFO;
    if (dtype != DT_REG && dtype != DT_LNK && !(opts.copy_special && node)) return {};
    // Further names of a file with several links become links to its first
    // copy, in this tree or before it, as the overlay shows them.
    const LinkedCopies links[] = {{ctx.links != nullptr ? &made_links : nullptr, top_fd},
                                  {ctx.links, ctx.links_root}};
    auto copied = CopyLeafAt(
        ctx, Src(src_dir, name), src_path, Dst(dst_dir, name), dst_path,
        {.type = static_cast<mode_t>(DTTOIF(dtype)),
         // Device files and named pipes get the merger's strict attribute
         // copy, regular files and links the lenient one of LCopyFile.
         .policy = node ? xattrutil::AttrPolicy::kStrict : xattrutil::AttrPolicy::kLenient,
         .created = {.inherits_acls = inherits_acls},
         .links = links});
    if (!copied) {
      // A device file's or named pipe's failed metadata step reads as
      // SyncMetadata words it.
      Error cause = node ? MetadataError(copied.error(), dst_path) : copied.error().cause;
      return Failf("failed to copy file %s: %w", src_path, cause);
    }
    if (copied->multi) made_links[copied->key] = {dst_real.substr(top_len + 1), copied->ino};
    return {};
  }
};

}  // namespace

Result<CopiedTree> LinkOrCopyDirAt(Context& ctx, int src_fd, const Entry& src, const Entry& dst,
                                   const TreeCopyOptions& opts) {
  TreeCopy copy{ctx, opts, src.Path(), dst.Path(),
                pathutil::Join(pathutil::Dir(dst.Path()), dst.name)};
  struct stat st;
  if (::fstat(src_fd, &st) != 0) {
    int err = errno;
    return Failf("failed to stat src directory %s: %w", copy.src_path,
                 Error::Sys("lstat", copy.src_path, err));
  }
  if (dst.dir < 0 && dst.dir != AT_FDCWD) {
    Error cause = Error::Sys("mkdir", copy.dst_path, dst.missing_errno);
    return Failf("failed to process directory %s: %w", copy.src_path,
                 Errorf("failed to create directory %s: %w", copy.dst_path, cause));
  }
  // The top directory's names are read from its own descriptor position 0.
  if (::lseek(src_fd, 0, SEEK_SET) < 0) {
    int err = errno;
    return Failf("walk error for %s: %w", copy.src_path, Error::Sys("lseek", copy.src_path, err));
  }
  CopiedTree made;
  if (auto s = copy.Dir(src_fd, st, dst.dir, dst.name, opts.inherits_acls, &made.dir); !s) {
    return Fail(s.error());
  }
  made.links = std::move(copy.made_links);
  return made;
}

}  // namespace orvane::file
