// The walk's look at an entry (MergeRun::examine and the steps below it):
// the system calls that read each layer's entry for its classes, and the
// guard's check of B's directory.
#include "internal/overlay/look.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <cstring>

#include "internal/overlay/logger.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/primitives.h"

namespace orvane::overlay {

Result<FileType> ClassifyEntry(int dir, const char* name, const ClassifyOptions& opts,
                               std::optional<struct stat>& st, sys::UniqueFd& opened,
                               const sys::PathView& path) {
  if (!st) {
    if (opts.trust_dtype) {
      if (FileType t = ClassifyDtype(opts.dtype); t != FileType::Unknown) return t;
    }
    struct stat rec;
    if (::fstatat(dir, name, &rec, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return FileType::NotExist;
      std::string p = path.str();
      return Failf("failed to get file type for %s: %w", p, Error::Sys("lstat", p, err));
    }
    st = rec;
  }
  FileType type = ClassifyStat(*st);
  if (type != FileType::Dir || !opts.opaque) return type;
  if (!opened) {
    opened.Reset(::openat(dir, name, kDirOpenFlags));
    if (!opened) {
      int err = errno;
      std::string p = path.str();
      return Failf(
          "failed to check if %s is opaque directory: %w", p,
          Errorf("failed to get xattr %s for %s: %w", kOpaqueXattr, p, Error::Sys("open", p, err)));
    }
  }
  auto opaque = xattrutil::ReadOpaque(opened.get(), path);
  if (!opaque) {
    return Failf("failed to check if %s is opaque directory: %w", path, opaque.error());
  }
  return *opaque ? FileType::OpaqueDir : FileType::Dir;
}

std::optional<AttrNames> ListAttrNames(int fd) {
  char names[1024];
  const ssize_t n = ::flistxattr(fd, names, sizeof(names));
  if (n < 0) return std::nullopt;
  return ClassifyAttrNames(names, static_cast<size_t>(n));
}

namespace {

// Where `name` is in the sorted `names`, or -1.
long Find(const NameList& names, const char* name) {
  size_t lo = 0;
  size_t hi = names.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(names.name(mid), name);
    if (c == 0) return static_cast<long>(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

}  // namespace

void MergeRun::OpenFileC(Item& e) {
  // Opened as the copy opens its source: never a link followed, never a
  // pipe waited for. What fails here is left to the status record.
  e.seen.file_c.Reset(
      ::openat(e.DirC(), e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!e.seen.file_c) return;
  struct stat st;
  if (::fstat(e.seen.file_c.get(), &st) != 0) {
    e.seen.file_c.Reset();
    return;
  }
  e.seen.st_c = st;
  if (!S_ISREG(st.st_mode)) e.seen.file_c.Reset();
}

Status MergeRun::Classify(Item& e, Frame& frame) {
  // A listed directory settles a missing name without a look of its own.
  const Frame* f = &frame;
  // B: its opaque marker matters in a three-layer merge, and B's directory
  // stays open for the rule and the descent.
  e.typeB = FileType::NotExist;
  const long at_b = f != nullptr && f->b_listed ? Find(f->b_names, e.name) : -1;
  if (e.b && !(f != nullptr && f->b_listed && at_b < 0)) {
    ClassifyOptions b_opts{.opaque = three_layers_};
    if (mode_ != MergeMode::Move && at_b >= 0) {
      // A non-directory of B is replaced by an exchange of names, which is
      // right even where B's entry already is C's file: the listing's type
      // settles it. (A move must first know whether B's entry is C's file,
      // since renaming one name of a file over another does nothing.)
      b_opts.dtype = f->b_names.type(static_cast<size_t>(at_b));
      b_opts.trust_dtype = true;
    }
    if (at_b >= 0 && f->b_names.type(static_cast<size_t>(at_b)) == DT_DIR) {
      // A directory of B: its status and its mount in one look, for the
      // guard.
      struct stat st;
      if (auto id = file::StatIdentityAt(e.DirB(), e.name, st)) {
        e.seen.st_b = st;
        e.seen.fs_b = *id;
      }
      if (b_opts.opaque && e.seen.st_b && S_ISDIR(e.seen.st_b->st_mode)) {
        // Its opaque marker from a listing of its attribute names, which
        // the metadata copy then need not make again when it has none.
        e.seen.dir_b.Reset(::openat(e.DirB(), e.name, kDirOpenFlags));
        if (e.seen.dir_b) e.seen.b_attrs = ListAttrNames(e.seen.dir_b.get());
        if (e.seen.b_attrs && !e.seen.b_attrs->opaque) b_opts.opaque = false;
      }
    }
    auto t = ClassifyEntry(e.DirB(), e.name, b_opts, e.seen.st_b, e.seen.dir_b, PathB(e));
    if (!t) return Failf("failed to get file type for pathB %s: %w", PathB(e), t.error());
    e.typeB = *t;
  }
  // C's directories were opened when their names were read; a directory
  // that appeared after the listing is not walked. A worker copying a
  // regular file must know it has one link only: the walk opens the file,
  // takes its status from the open file, and the copy reads that
  // descriptor.
  bool listed_dir = e.seen.dir_c.valid();
  const bool job_file = pool_ && e.dtype == DT_REG;
  if (job_file && !e.seen.st_c) OpenFileC(e);
  ClassifyOptions c_opts{.opaque = true, .dtype = e.dtype, .trust_dtype = !job_file};
  if (listed_dir) {
    // One listing of the directory's attribute names says whether the
    // opaque marker is there at all (the check before the walk may have
    // read it already); most directories carry none, and then the metadata
    // copy does not ask again either.
    if (!e.seen.c_attrs) e.seen.c_attrs = ListAttrNames(e.seen.dir_c.get());
    if (e.seen.c_attrs && !e.seen.c_attrs->opaque) c_opts.opaque = false;
  }
  auto t = ClassifyEntry(e.DirC(), e.name, c_opts, e.seen.st_c, e.seen.dir_c, PathC(e));
  if (!t) return Failf("failed to get file type for pathC %s: %w", PathC(e), t.error());
  e.typeC = *t;
  if ((e.typeC == FileType::Dir || e.typeC == FileType::OpaqueDir) && !listed_dir) {
    e.seen.dir_c.Reset();
    e.typeC = FileType::Unknown;
  }
  // A only where the plan depends on it, or where the debug log shows it.
  if (three_layers_ && e.typeC != FileType::NotExist &&
      (NeedsA(e.typeB, e.typeC) || logger().base().isNeedLog(log::Priority::kDebug))) {
    return ClassifyA(e, frame);
  }
  return {};
}

Status MergeRun::ClassifyA(Item& e, Frame& f) {
  // Its opaque marker never matters, so a listing's type settles a
  // directory too. A's directory is opened and listed when the first entry
  // needs it.
  e.a = DirA(f.depth);
  if (!f.a_read) ListA(f);
  e.typeA = FileType::NotExist;
  long at = f.a_listed ? Find(f.a_names, e.name) : -1;
  unsigned char dtype =
      at >= 0 ? f.a_names.type(static_cast<size_t>(at)) : static_cast<unsigned char>(DT_UNKNOWN);
  if (!e.a || (f.a_listed && at < 0)) {
    // Nothing in A at the name.
  } else if (dtype == DT_DIR) {
    e.typeA = FileType::Dir;
  } else if (FileType t = ClassifyDtype(dtype); t != FileType::Unknown) {
    e.typeA = t;
  } else {
    std::optional<struct stat> st;
    sys::UniqueFd none;
    auto c = ClassifyEntry(e.DirA(), e.name, {}, st, none, PathA(e));
    if (!c) return Failf("failed to get file type for pathA %s: %w", PathA(e), c.error());
    e.typeA = *c;
  }
  return {};
}

Result<bool> MergeRun::Examine(Item& e, Frame& f) {
  logger().Debugf("Merge file %s", e.rel);
  if (auto s = Classify(e, f); !s) return Fail(s.error());
  if (e.typeC == FileType::NotExist) {
    logger().Debugf("File %s does not exist, skip", PathC(e));
    return false;
  }
  logger().Debugf("typeA: %s, typeB: %s, typeC: %s", e.ClassA(), e.typeB, e.typeC);
  if (auto s = CheckB(e); !s) return Fail(s.error());
  return true;
}

Status MergeRun::CheckB(Item& e) {
  // A directory of B is only changed, replaced or entered when it lies on
  // B's own mount and does not hold layer C.
  if (!IsDirType(e.typeB)) return {};
  std::string p = pathutil::Join(layerB_, e.rel);
  // Without B's status (never, for a directory) the guard refuses.
  const struct stat none {};
  Status s = guard_.CheckEntry(e.DirB(), e.name, e.seen.st_b ? *e.seen.st_b : none, p,
                               e.seen.fs_b ? &*e.seen.fs_b : nullptr);
  if (!s) {
    e.seen.no_descend = true;
    if (s.error().Is(ErrLayersOverlap())) return s;
    return Failf("refusing to cross the mount point %s: %w", p, s.error());
  }
  return {};
}

}  // namespace orvane::overlay
