// The walk of the upper layer against the view of the layers below it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/layerdiff/layerdiff.h"
#include "pkg/file/names.h"
#include "pkg/file/open_at.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/entry.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/io.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::layerdiff {
namespace {

using sys::UniqueFd;

constexpr size_t kChunk = size_t{128} << 10;

EntryType TypeOf(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return EntryType::kFile;
    case S_IFDIR:
      return EntryType::kDir;
    case S_IFLNK:
      return EntryType::kSymlink;
    case S_IFIFO:
      return EntryType::kFifo;
    case S_IFSOCK:
      return EntryType::kSocket;
    case S_IFCHR:
      return st.st_rdev == 0 ? EntryType::kWhiteout : EntryType::kCharDev;
    case S_IFBLK:
      return EntryType::kBlockDev;
    default:
      return EntryType::kOther;
  }
}

// The attributes of an entry that the view shows (every name but the
// overlay's own), sorted, and what the overlay's own ones say.
struct Attrs {
  std::vector<std::pair<std::string, std::string>> items;
  bool opaque = false;
  const char* feature = nullptr;
  std::string attr;
};

// The overlay feature that attribute `name` belongs to when its effect on the
// view is not worked out here, else null.
const char* Feature(const char* name) {
  if (std::strcmp(name, "trusted.overlay.redirect") == 0) return "redirect_dir";
  if (std::strcmp(name, xattrutil::kMetacopyXattr) == 0) return "metacopy";
  if (std::strcmp(name, "trusted.overlay.whiteout") == 0 ||
      std::strcmp(name, "trusted.overlay.whiteouts") == 0) {
    return "xattr whiteouts";
  }
  if (std::strncmp(name, "user.overlay.", 13) == 0) return "userxattr";
  return nullptr;
}

bool IsOpaqueValue(std::string_view v) { return v == "y" || v == "Y"; }

class Walker {
 public:
  Walker(const Stack& stack, Report& report) : stack_(stack), report_(report) {
    scratch_.proc_fd = xattrutil::Scratch::ProcFdUsable();
  }

  Status Run() {
    auto upper = file::OpenDir(stack_.upper);
    if (!upper) return Failf("failed to read %s: %w", stack_.upper, upper.error());
    LowerStack lowers;
    for (size_t i = 0; i < stack_.lowers.size(); ++i) {
      auto fd = file::OpenDir(stack_.lowers[i].path);
      if (!fd) return Failf("failed to read %s: %w", stack_.lowers[i].path, fd.error());
      lowers.push_back({std::move(*fd), i});
    }
    const size_t first = report_.changes.size();
    auto all = WalkDir(upper->get(), "", lowers, true);
    if (!all) return Fail(all.error());
    // Directories found to change nothing that is listed.
    std::sort(dropped_.begin(), dropped_.end());
    auto& v = report_.changes;
    size_t out = first;
    for (size_t i = first; i < v.size(); ++i) {
      if (std::binary_search(dropped_.begin(), dropped_.end(), i)) continue;
      if (out != i) v[out] = std::move(v[i]);
      ++out;
    }
    v.resize(out);
    return {};
  }

 private:
  // One directory of the merged view of the layers below, at one path.
  struct Lower {
    UniqueFd fd;
    size_t layer;
  };
  using LowerStack = std::vector<Lower>;

  // The entry below the upper at one path, as the lower layers show it.
  struct Below {
    bool exists = false;
    size_t layer = 0;
    int dir = -1;  // the directory of `layer` that holds it
    struct stat st {};
    LowerStack stack;  // when it is a directory: its directories, topmost first
  };

  std::string UpperPath(const std::string& rel) const { return pathutil::Join(stack_.upper, rel); }
  std::string LowerPath(size_t layer, const std::string& rel) const {
    return pathutil::Join(stack_.lowers[layer].path, rel);
  }
  std::string Display(const std::string& rel) const {
    return stack_.name.empty() ? rel : stack_.name + "/" + rel;
  }

  // The overlay's lookup of `name` in the directories `parent`: the first
  // layer that has it decides; a whiteout hides it; a directory is merged
  // with the directories of the same name below it, down to an opaque one,
  // a non-directory or a whiteout.
  Status Lookup(const LowerStack& parent, const char* name, const std::string& rel, Below& out) {
    for (const Lower& l : parent) {
      struct stat st;
      if (::fstatat(l.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) continue;
        const std::string p = LowerPath(l.layer, rel);
        return Failf("failed to read %s: %w", p, Error::Sys("lstat", p, err));
      }
      if (TypeOf(st) == EntryType::kWhiteout) break;
      if (!S_ISDIR(st.st_mode)) {
        if (!out.exists) {
          out.exists = true;
          out.layer = l.layer;
          out.dir = l.fd.get();
          out.st = st;
        }
        break;
      }
      UniqueFd fd(::openat(l.fd.get(), name, sys::kDirOpenFlags));
      if (!fd) {
        int err = errno;
        if (err == ENOENT) continue;
        const std::string p = LowerPath(l.layer, rel);
        return Failf("failed to read %s: %w", p, Error::Sys("open", p, err));
      }
      if (!out.exists) {
        out.exists = true;
        out.layer = l.layer;
        out.dir = l.fd.get();
        out.st = st;
      }
      char value[8];
      ssize_t n = ::fgetxattr(fd.get(), xattrutil::kOpaqueXattr, value, sizeof value);
      const bool opaque = n > 0 && IsOpaqueValue({value, static_cast<size_t>(n)});
      out.stack.push_back({std::move(fd), l.layer});
      if (opaque) break;
    }
    return {};
  }

  // The attributes of entry `name` in `dir` (or of the open `fd`).
  Result<Attrs> ReadAttrs(int dir, const char* name, int fd, const std::string& path) {
    sys::Entry e{dir, ENOENT, name, path, {}, fd};
    const xattrutil::Access a(scratch_, e);
    Attrs out;
    ssize_t n = xattrutil::ListInto(a, scratch_.names);
    if (n < 0) {
      int err = errno;
      if (err == ENODATA || err == ENOTSUP) return out;
      return Failf("failed to read %s: %w", path,
                   Error::Sys(a.by_fd() ? "flistxattr" : "llistxattr", path, err));
    }
    const char* p = scratch_.names.data();
    const char* end = p + n;
    for (; p < end; p += std::strlen(p) + 1) {
      const bool own = std::string_view(p).starts_with(xattrutil::kOverlayXattrPrefix);
      if (const char* f = Feature(p); f != nullptr && out.feature == nullptr) {
        out.feature = f;
        out.attr = p;
      }
      if (own && std::strcmp(p, xattrutil::kOpaqueXattr) != 0) continue;
      scratch_.values.clear();
      if (xattrutil::GetInto(a, p, scratch_.values) < 0) {
        int err = errno;
        if (err == ENODATA) continue;  // removed meanwhile
        return Failf("failed to read %s: %w", path,
                     Error::Sys(a.by_fd() ? "fgetxattr" : "lgetxattr", path, err));
      }
      std::string value(scratch_.values.begin(), scratch_.values.end());
      if (own) {
        out.opaque = IsOpaqueValue(value);
        continue;
      }
      out.items.emplace_back(p, std::move(value));
    }
    std::sort(out.items.begin(), out.items.end());
    return out;
  }

  Result<bool> SameFileData(int udir, const char* name, const struct stat& ust, int ldir,
                            const struct stat& lst, const std::string& urel, size_t layer) {
    if (ust.st_size != lst.st_size) return false;
    if (ust.st_dev == lst.st_dev && ust.st_ino == lst.st_ino) return true;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd a(::openat(udir, name, flags));
    if (!a) {
      int err = errno;
      const std::string p = UpperPath(urel);
      return Failf("failed to read %s: %w", p, Error::Sys("open", p, err));
    }
    UniqueFd b(::openat(ldir, name, flags));
    if (!b) {
      int err = errno;
      const std::string p = LowerPath(layer, urel);
      return Failf("failed to read %s: %w", p, Error::Sys("open", p, err));
    }
    buf_a_.resize(kChunk);
    buf_b_.resize(kChunk);
    for (;;) {
      auto fill = [](int fd, std::vector<char>& buf, size_t& got) -> int {
        got = 0;
        while (got < buf.size()) {
          ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
          if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
          }
          if (n == 0) break;
          got += static_cast<size_t>(n);
        }
        return 0;
      };
      size_t na = 0;
      size_t nb = 0;
      if (fill(a.get(), buf_a_, na) != 0) {
        int err = errno;
        const std::string p = UpperPath(urel);
        return Failf("failed to read %s: %w", p, Error::Sys("read", p, err));
      }
      if (fill(b.get(), buf_b_, nb) != 0) {
        int err = errno;
        const std::string p = LowerPath(layer, urel);
        return Failf("failed to read %s: %w", p, Error::Sys("read", p, err));
      }
      if (na != nb || std::memcmp(buf_a_.data(), buf_b_.data(), na) != 0) return false;
      if (na < kChunk) return true;
    }
  }

  // The target of the symbolic link `name` in `dir`, reported as `path`.
  static Result<std::string> ReadLink(int dir, const char* name, const std::string& path) {
    auto target = sys::ReadLinkAt(dir, name);
    if (!target)
      return Failf("failed to read %s: %w", path, Error::Sys("readlink", path, target.error()));
    return std::move(*target);
  }

  // Same type on both sides: whether the content (data, link target, device
  // number) is the same.
  Result<bool> SameContent(int udir, const char* name, const struct stat& ust, const Below& below,
                           const std::string& rel) {
    switch (TypeOf(ust)) {
      case EntryType::kFile:
        return SameFileData(udir, name, ust, below.dir, below.st, rel, below.layer);
      case EntryType::kSymlink: {
        auto a = ReadLink(udir, name, UpperPath(rel));
        if (!a) return Fail(a.error());
        auto b = ReadLink(below.dir, name, LowerPath(below.layer, rel));
        if (!b) return Fail(b.error());
        return *a == *b;
      }
      case EntryType::kCharDev:
      case EntryType::kBlockDev:
        return ust.st_rdev == below.st.st_rdev;
      default:
        return true;
    }
  }

  static bool SameStat(const struct stat& a, const struct stat& b, bool times) {
    if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) return false;
    if (!S_ISLNK(a.st_mode) && (a.st_mode & 07777) != (b.st_mode & 07777)) return false;
    if (times && (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)) {
      return false;
    }
    return true;
  }

  size_t Push(Change c) {
    report_.changes.push_back(std::move(c));
    return report_.changes.size() - 1;
  }

  // One name of the directory `rel`: compares the upper's entry (`ust`, null
  // when the upper has none there) with what lies below and lists the
  // difference. `merging`: the view merges this directory with the
  // directories below (no opaque directory above in the upper). Returns
  // whether the upper's entry is the same as what it shadows, so that it can
  // go without changing the view.
  Result<bool> Entry(int udir, const char* name, const std::string& rel, const struct stat* ust,
                     const LowerStack& lower, bool merging) {
    Below below;
    if (auto s = Lookup(lower, name, rel, below); !s) return Fail(s.error());
    Change c;
    c.path = Display(rel);
    if (below.exists) {
      c.lower_type = TypeOf(below.st);
      c.shadows = stack_.lowers[below.layer].role;
    }
    if (ust == nullptr || TypeOf(*ust) == EntryType::kWhiteout) {
      if (below.exists) {
        c.kind = Kind::kDeleted;
        c.type = c.lower_type;
        Push(std::move(c));
        return false;
      }
      if (ust == nullptr || !merging) return false;
      // A whiteout that hides nothing changes nothing now, but it would hide
      // an entry of that name that the layers below get later. It is not the
      // same as below: it shadows nothing, and whether taking it away changes
      // the view depends on layers that may not all be given.
      c.kind = Kind::kUnchanged;
      c.type = EntryType::kWhiteout;
      Push(std::move(c));
      return false;
    }
    const EntryType ut = TypeOf(*ust);
    c.type = ut;
    c.bytes = ut == EntryType::kFile ? static_cast<uint64_t>(ust->st_size) : 0;
    c.dev = ust->st_dev;
    c.ino = ust->st_ino;
    c.ctime = ust->st_ctim;
    UniqueFd child;
    if (ut == EntryType::kDir) {
      child.Reset(::openat(udir, name, sys::kDirOpenFlags));
      if (!child) {
        int err = errno;
        if (err == ENOENT) return false;
        const std::string p = UpperPath(rel);
        return Failf("failed to read %s: %w", p, Error::Sys("open", p, err));
      }
    }
    if (child) {
      // What the overlay reads of a layer is the directory beneath a mount
      // made on it, which a walk through the mount cannot see.
      struct statx stx {};
      if (::statx(child.get(), "", AT_EMPTY_PATH, STATX_TYPE, &stx) == 0 &&
          (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        c.kind = Kind::kUnsupported;
        c.feature = "mount point";
        Push(std::move(c));
        return false;
      }
    }
    auto ua = ReadAttrs(udir, name, child.get(), UpperPath(rel));
    if (!ua) return Fail(ua.error());
    if (ua->feature != nullptr) {
      c.kind = Kind::kUnsupported;
      c.feature = ua->feature;
      c.attr = ua->attr;
      Push(std::move(c));
      return false;
    }
    if (!below.exists || c.lower_type != ut) {
      c.kind = below.exists ? Kind::kType : Kind::kAdded;
      Push(std::move(c));
      if (ut == EntryType::kDir) {
        auto all = WalkDir(child.get(), rel, {}, merging);
        if (!all) return Fail(all.error());
      }
      return false;
    }
    const int lfd =
        ut == EntryType::kDir && !below.stack.empty() ? below.stack.front().fd.get() : -1;
    auto la = ReadAttrs(below.dir, name, lfd, LowerPath(below.layer, rel));
    if (!la) return Fail(la.error());
    if (la->feature != nullptr) {
      c.kind = Kind::kUnsupported;
      c.feature = la->feature;
      c.attr = la->attr;
      Push(std::move(c));
      return false;
    }
    const bool same_meta =
        SameStat(*ust, below.st, ut != EntryType::kDir) && ua->items == la->items;
    if (ut == EntryType::kDir) {
      if (merging && ua->opaque) {
        c.kind = Kind::kReplaced;
        Push(std::move(c));
        auto all = WalkDir(child.get(), rel, below.stack, false);
        if (!all) return Fail(all.error());
        return false;
      }
      c.kind = Kind::kMetadata;
      const size_t at = Push(std::move(c));
      auto all = WalkDir(child.get(), rel, below.stack, merging);
      if (!all) return Fail(all.error());
      if (!same_meta) return false;
      if (merging && *all) {
        report_.changes[at].kind = Kind::kUnchanged;
        report_.changes[at].same_as_below = true;
        return true;
      }
      dropped_.push_back(at);
      return false;
    }
    auto same = SameContent(udir, name, *ust, below, rel);
    if (!same) return Fail(same.error());
    if (!*same) {
      c.kind = Kind::kModified;
    } else if (!same_meta) {
      c.kind = Kind::kMetadata;
    } else if (merging) {
      c.kind = Kind::kUnchanged;
      c.same_as_below = true;
      Push(std::move(c));
      return true;
    } else {
      return false;  // equal, in a directory whose lower content does not show
    }
    Push(std::move(c));
    return false;
  }

  // Walks the upper directory `udir` at `rel`, `lower` being the directories
  // below it. Where the view does not merge (`merging` false), the names that
  // only the layers below have are gone from the view and listed too.
  // Returns whether every entry of the upper directory is the same as what
  // it shadows.
  Result<bool> WalkDir(int udir, const std::string& rel, const LowerStack& lower, bool merging) {
    file::NameList names;
    if (auto s = names.Read(udir, {stack_.upper, rel}); !s) {
      return Failf("failed to read %s: %w", UpperPath(rel), s.error());
    }
    std::vector<std::pair<std::string, bool>> all;  // name, in the upper
    all.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) all.emplace_back(names.name(i), true);
    if (!merging && !lower.empty()) {
      for (const Lower& l : lower) {
        file::NameList ln;
        const std::string lpath = LowerPath(l.layer, rel);
        if (auto s = ln.Read(l.fd.get(), {lpath, ""}); !s) {
          return Failf("failed to read %s: %w", lpath, s.error());
        }
        for (size_t i = 0; i < ln.size(); ++i) all.emplace_back(ln.name(i), false);
      }
      std::stable_sort(all.begin(), all.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // One name once; the upper's copy first (stable sort keeps it ahead).
      all.erase(std::unique(all.begin(), all.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                all.end());
    }
    bool same = true;
    for (const auto& [name, in_upper] : all) {
      std::string child = rel;
      if (!child.empty()) child += '/';
      child += name;
      struct stat st;
      const struct stat* ust = nullptr;
      if (in_upper) {
        if (::fstatat(udir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          if (err == ENOENT) continue;
          const std::string p = UpperPath(child);
          return Failf("failed to read %s: %w", p, Error::Sys("lstat", p, err));
        }
        ust = &st;
      }
      auto r = Entry(udir, name.c_str(), child, ust, lower, merging);
      if (!r) return Fail(r.error());
      if (in_upper && !*r) same = false;
    }
    return same;
  }

  const Stack& stack_;
  Report& report_;
  xattrutil::Scratch scratch_;
  std::vector<char> buf_a_, buf_b_;
  std::vector<size_t> dropped_;
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kAdded:
      return "added";
    case Kind::kModified:
      return "modified";
    case Kind::kMetadata:
      return "metadata";
    case Kind::kType:
      return "type";
    case Kind::kDeleted:
      return "deleted";
    case Kind::kReplaced:
      return "replaced";
    case Kind::kUnchanged:
      return "unchanged";
    case Kind::kUnsupported:
      return "unsupported";
  }
  return "unknown";
}

std::string_view TypeName(EntryType type) {
  switch (type) {
    case EntryType::kNone:
      return "none";
    case EntryType::kFile:
      return "file";
    case EntryType::kDir:
      return "dir";
    case EntryType::kSymlink:
      return "symlink";
    case EntryType::kFifo:
      return "fifo";
    case EntryType::kSocket:
      return "socket";
    case EntryType::kCharDev:
      return "chardev";
    case EntryType::kBlockDev:
      return "blockdev";
    case EntryType::kWhiteout:
      return "whiteout";
    case EntryType::kOther:
      return "other";
  }
  return "other";
}

Status Diff(const Stack& stack, Report& report) {
  for (const Layer& l : stack.lowers) {
    if (l.role != "lower") report.three = true;
  }
  Walker w(stack, report);
  return w.Run();
}

}  // namespace orvane::layerdiff
