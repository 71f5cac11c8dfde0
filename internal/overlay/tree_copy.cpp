// Recreating a whole directory tree of layer C in layer B (the opaque
// directory rule), relative to directory descriptors throughout.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "internal/overlay/names.h"
#include "internal/overlay/primitives.h"
#include "pkg/file/content_copy.h"

namespace orvane::overlay {
namespace {

struct TreeCopy {
  OpContext& ctx;
  bool hard_link;
  std::string src_path;  // absolute path of the current source entry
  std::string dst_path;  // absolute path of the current destination entry
  // Where the destination entry is now (the tree is built under a temporary
  // name): the path that reaches it where /proc is missing.
  std::string dst_real;
  const std::vector<DirId>* forbidden = nullptr;
  bool copy_special = false;
  int top_fd = -1;     // the new tree's top directory
  size_t top_len = 0;  // length of dst_real naming it

  // A device file or named pipe recreated with the source's owner, mode and
  // attributes.
  Status CopyNode(int src_dir, int dst_dir, const char* name, bool inherits_acls) {
    struct stat st;
    if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("lstat", src_path, errno));
    }
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISFIFO(st.st_mode)) return {};
    if (::mknodat(dst_dir, name, (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
      return Fail(SysError("mknod", dst_path, errno));
    }
    Loc src{src_dir, 0, name, src_path, ""};
    Loc dst{dst_dir, 0, name, dst_real, ""};
    EntryPath sx(ctx, src);
    EntryPath dx(ctx, dst);
    DstState created;
    created.inherits_acls = inherits_acls;
    Status s =
        SyncMetadata(ctx, st, {-1, sx.c_str()}, src_path, {-1, dst_dir, name}, {-1, dx.c_str()},
                     dst_path, created, false, false, XattrFilter::kOverlay);
    if (!s) (void)::unlinkat(dst_dir, name, 0);
    return s;
  }

  // Regular file or symbolic link `name` of `src_dir` to `dst_dir` (which
  // has a default ACL when `inherits_acls`); anything else is left out. The
  // system error unchanged.
  Status CopyOne(int src_dir, int dst_dir, const char* name, unsigned char dtype,
                 bool inherits_acls) {
    if (dtype == DT_REG) {
      sys::UniqueFd in(
          ::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!in) return Fail(SysError("open", src_path, errno));
      struct stat st;
      if (::fstat(in.get(), &st) != 0) return Fail(SysError("stat", src_path, errno));
      if (!S_ISREG(st.st_mode)) return {};
      // Further names of a file with several links become links to its
      // first copy, as the overlay shows them.
      bool multi = ctx.links != nullptr && st.st_nlink > 1 && top_fd >= 0;
      std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
      if (multi) {
        auto here = ctx.tree_links.find(key);
        if (here != ctx.tree_links.end() && LinkToCopy(top_fd, here->second, dst_dir, name)) {
          return {};
        }
        auto there = ctx.links->find(key);
        if (there != ctx.links->end() && LinkToCopy(ctx.b_root, there->second, dst_dir, name)) {
          return {};
        }
      }
      sys::UniqueFd out(
          ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) return Fail(SysError("open", dst_path, errno));
      Status s = file::CopyFileContent(in.get(), out.get(), st);
      if (s && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        s = Fail(SysError("chown", dst_path, errno));
      }
      if (s && ::fchmod(out.get(), st.st_mode & 07777) != 0) {
        s = Fail(SysError("chmod", dst_path, errno));
      }
      // The inherited access ACL goes first; the source's own, if any, is
      // copied with the other attributes. An inherited ACL must not give the
      // copy access that the source does not grant.
      if (s && inherits_acls) s = RemoveAcl({out.get(), nullptr}, kAclAccessXattr, dst_path);
      if (s)
        s = CopyXattrsLenient(ctx, {in.get(), nullptr}, src_path, {out.get(), nullptr}, dst_path);
      struct stat out_st;
      if (s && multi && ::fstat(out.get(), &out_st) == 0) {
        ctx.tree_links[key] = {dst_real.substr(top_len + 1), out_st.st_ino};
      }
      if (!s) (void)::unlinkat(dst_dir, name, 0);
      return s;
    }
    if (copy_special && (dtype == DT_CHR || dtype == DT_BLK || dtype == DT_FIFO)) {
      return CopyNode(src_dir, dst_dir, name, inherits_acls);
    }
    if (dtype != DT_LNK) return {};
    struct stat st;
    if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("lstat", src_path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return {};
    std::string& target = ctx.link_target;
    target.resize(static_cast<size_t>(st.st_size) + 1);
    ssize_t n = ::readlinkat(src_dir, name, target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", src_path, errno));
    if (static_cast<size_t>(n) >= target.size())
      return Fail(SysError("readlink", src_path, ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dst_dir, name) != 0) {
      return Fail(SysError("symlink", target + " " + dst_path, errno));
    }
    Status s;
    if (::fchownat(dst_dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      s = Fail(SysError("lchown", dst_path, errno));
    }
    if (s) {
      Loc src{src_dir, 0, name, src_path, ""};
      Loc dst{dst_dir, 0, name, dst_real, ""};
      EntryPath sx(ctx, src);
      EntryPath dx(ctx, dst);
      s = CopyXattrsLenient(ctx, {-1, sx.c_str()}, src_path, {-1, dx.c_str()}, dst_path);
    }
    if (!s) (void)::unlinkat(dst_dir, name, 0);
    return s;
  }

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
    if (::mkdirat(dst_parent, name, 0755) != 0 && errno != EEXIST) {
      Error cause = SysError("mkdir", dst_path, errno);
      return Failf("failed to process directory %s: %w", src_path,
                   Errorf("failed to create directory %s: %w", dst_path, cause));
    }
    sys::UniqueFd dst(::openat(dst_parent, name, kDirOpenFlags));
    if (keep != nullptr) {
      top_fd = dst.get();
      top_len = dst_real.size();
    }
    DstState created;
    created.is_dir = true;
    created.inherits_acls = inherits_acls;
    Status synced = dst ? SyncMetadata(ctx, st, {src_fd, nullptr}, src_path,
                                       {dst.get(), -1, nullptr}, {dst.get(), nullptr}, dst_path,
                                       created, false, false, XattrFilter::kOverlayKeepOpaque)
                        : Fail(SysError("open", dst_path, errno));
    if (!synced) {
      return Failf("failed to process directory %s: %w", src_path,
                   Errorf("failed to sync directory metadata from %s to %s: %w", src_path, dst_path,
                          synced.error()));
    }
    // The new directory now has exactly the source's ACLs.
    bool children_inherit = ctx.src_default_acl;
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
    bool have_st = false;
    if (dtype == DT_UNKNOWN) {
      if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return Failf("walk error for %s: %w", src_path, SysError("lstat", src_path, errno));
      }
      have_st = true;
      dtype = DtypeOf(st.st_mode);
    }
    if (dtype == DT_DIR) {
      sys::UniqueFd fd(::openat(src_dir, name, kDirOpenFlags));
      if (!fd || ::fstat(fd.get(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Failf("walk error for %s: %w", src_path, SysError("open", src_path, errno));
      }
      if (forbidden != nullptr && Contains(*forbidden, DirId::Of(st))) {
        return Failf("directory %s of layer C holds layer B: %w", src_path, ErrLayersOverlap());
      }
      return Dir(fd.get(), st, dst_dir, name, inherits_acls, nullptr);
    }
    (void)have_st;
    if (hard_link && dtype == DT_REG && ctx.refuse_metacopy) {
      Loc src{src_dir, 0, name, src_path, ""};
      EntryPath sx(ctx, src);
      if (::lgetxattr(sx.c_str(), kMetacopyXattr, nullptr, 0) >= 0) {
        return Fail(MetacopyError(src_path));
      }
    }
    if (hard_link) {
      if (::linkat(src_dir, name, dst_dir, name, 0) != 0) {
        int err = errno;
        return Failf("failed to link file from %s to %s: %w", src_path, dst_path,
                     SysError("link", src_path + " " + dst_path, err));
      }
      return {};
    }
    if (auto s = CopyOne(src_dir, dst_dir, name, dtype, inherits_acls); !s) {
      return Failf("failed to copy file %s: %w", src_path, s.error());
    }
    return {};
  }
};

}  // namespace

Status LinkOrCopyDir(OpContext& ctx, int src_fd, const Loc& src, const Loc& dst, bool hard_link,
                     bool inherits_acls, sys::UniqueFd* dst_dir,
                     const std::vector<DirId>* forbidden, bool copy_special) {
  TreeCopy copy{ctx,
                hard_link,
                src.Path(),
                dst.Path(),
                pathutil::Join(pathutil::Dir(dst.Path()), dst.name),
                forbidden,
                copy_special};
  struct stat st;
  if (::fstat(src_fd, &st) != 0) {
    return Failf("failed to stat src directory %s: %w", copy.src_path,
                 SysError("lstat", copy.src_path, errno));
  }
  if (dst.dir < 0) {
    Error cause = SysError("mkdir", copy.dst_path, dst.missing_errno);
    return Failf("failed to process directory %s: %w", copy.src_path,
                 Errorf("failed to create directory %s: %w", copy.dst_path, cause));
  }
  ctx.tree_links.clear();
  // The top directory's names are read from its own descriptor position 0.
  if (::lseek(src_fd, 0, SEEK_SET) < 0) {
    return Failf("walk error for %s: %w", copy.src_path, SysError("lseek", copy.src_path, errno));
  }
  return copy.Dir(src_fd, st, dst.dir, dst.name, inherits_acls, dst_dir);
}

}  // namespace orvane::overlay
