// Merger::Merge and the walk over layer C.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/overlay/classify.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/readahead.h"
#include "internal/overlay/workers.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::overlay {
namespace {

// Raises the soft limit of open descriptors to the hard limit while a merge
// runs: the walk keeps up to three directories open per level of depth.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_cur < saved_.rlim_max) {
      struct rlimit raised = saved_;
      raised.rlim_cur = saved_.rlim_max;
      raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
  }
  ~DescriptorLimit() {
    if (raised_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
  bool raised_ = false;
};

size_t WorkerCount() {
  if (const char* env = std::getenv("ORVANE_MERGE_WORKERS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    unsigned long n = std::strtoul(env, &end, 10);
    if (end != nullptr && *end == '\0') return std::min<unsigned long>(n, 64);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set)
                                                             : ::sysconf(_SC_NPROCESSORS_ONLN);
  return DefaultWorkerCount(cpus > 0 ? static_cast<size_t>(cpus) : 1);
}

}  // namespace

size_t DefaultWorkerCount(size_t /*cpus*/) { return 0; }

bool IsLayerWide(const Error& err) {
  return err.HasErrno(ENOSPC) || err.HasErrno(EDQUOT) || err.HasErrno(EROFS) || err.HasErrno(EIO) ||
         err.Is(ErrLayersOverlap());
}

Status Merger::Merge() {
  skipped_ = 0;
  if (!layerA_.empty()) {
    logger().Debugf("Merge overlay layers: %s, %s, %s, mode: %s", layerA_, layerB_, layerC_,
                    options_.Mode);
  } else {
    logger().Debugf("Merge overlay layers: %s, %s, mode: %s", layerB_, layerC_, options_.Mode);
  }
  char cwd_buf[PATH_MAX];
  if (::getcwd(cwd_buf, sizeof(cwd_buf)) == nullptr) {
    return Failf("failed to get current working directory: %w", SysError("getcwd", "", errno));
  }
  std::string cwd = cwd_buf;
  // The working directory is restored through a descriptor, which still
  // works if its path changes meanwhile.
  sys::UniqueFd home(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (::chdir(layerB_.c_str()) != 0) {
    return Failf("failed to change directory to %s: %w", layerB_,
                 SysError("chdir", layerB_, errno));
  }
  Status result;
  sys::UniqueFd b_root(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!b_root) {
    result =
        Failf("failed to change directory to %s: %w", layerB_, SysError("open", layerB_, errno));
  } else {
    DescriptorLimit limit;
    MergeRun run(layerA_, layerB_, layerC_, options_.Mode, b_root.get(), WorkerCount());
    result = run.Prepare();
    if (result) result = run.Run();
    skipped_ = run.skipped();
  }
  int back = home ? ::fchdir(home.get()) : ::chdir(cwd.c_str());
  if (back != 0) {
    logger().Warningf("failed to change working directory to %s: %v", cwd,
                      SysError("chdir", cwd, errno));
  }
  return result;
}

MergeRun::MergeRun(const std::string& layerA, const std::string& layerB, const std::string& layerC,
                   MergeMode mode, int b_root, size_t workers, size_t keep_bytes)
    : layerA_(layerA),
      layerB_(layerB),
      layerC_(layerC),
      layers_{layerA, layerB, layerC},
      keep_bytes_(keep_bytes),
      mode_(mode),
      three_layers_(!layerA.empty()),
      walk_{file::Context::ForProcess(), {}},
      b_root_(b_root),
      worker_count_(mode == MergeMode::Copy ? workers : 0),
      apply_(layers_, mode, guard_, b_chain_, order_, links_, walk_.ctx, removals_) {
  walk_.ctx.links_root = b_root;
  walk_.ctx.refuse_metacopy = true;
  // Files with several links are copied on the walk thread only, where the
  // map of their first copies lives.
  if (mode == MergeMode::Copy) walk_.ctx.links = &links_;
}

MergeRun::~MergeRun() = default;

Status MergeRun::Prepare() {
  auto read_only = [](int fd, const std::string& path) -> Status {
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) != 0) {
      return Failf("failed to check layer %s: %w", path, SysError("statfs", path, errno));
    }
    if ((vfs.f_flag & ST_RDONLY) != 0) {
      return Failf("layer %s cannot be written: %w", path, SysError("statfs", path, EROFS));
    }
    return {};
  };
  // Nothing is done on a layer that is read-only: every entry would fail.
  if (auto s = read_only(b_root_, layerB_); !s) return s;
  struct stat st;
  if (::fstat(b_root_, &st) != 0) {
    return Failf("failed to check layer %s: %w", layerB_, SysError("stat", layerB_, errno));
  }
  DirId b_id = DirId::Of(st);
  auto b_fs = file::FsIdentityAt(b_root_, "", layerB_);
  if (!b_fs) return Failf("failed to check layer %s: %w", layerB_, b_fs.error());
  guard_.mount = file::MountGuard(*b_fs);
  b_chain_ = AncestorChain(b_root_);
  if (char* real = ::realpath(layerB_.c_str(), nullptr)) {
    guard_.mounts = MountsBelow(real);
    std::free(real);
  }
  sys::UniqueFd c(::open(layerC_.c_str(), kDirOpenFlags));
  if (!c) return {};  // nothing to merge; the walk says why
  if (mode_ == MergeMode::Move) {
    if (auto s = read_only(c.get(), layerC_); !s) return s;
  }
  guard_.c_chain = AncestorChain(c.get());
  if (!guard_.c_chain.empty() && Contains(b_chain_, guard_.c_chain.front())) {
    return Failf("layer C %s is layer B %s or a directory above it: %w", layerC_, layerB_,
                 ErrLayersOverlap());
  }
  if (Contains(guard_.c_chain, b_id)) {
    return Failf("layer B %s is a directory above layer C %s: %w", layerB_, layerC_,
                 ErrLayersOverlap());
  }
  read_ahead_ = ReadAhead::Start(layerC_, b_root_, layerA_, ReadAhead::ForCheck());
  return checkUpperFeatures();
}

namespace {

// The overlay feature that wrote attribute `name` when the merge rules cannot
// fold what it means, else null.
const char* UnfoldableFeature(const char* name) {
  if (std::strcmp(name, "trusted.overlay.redirect") == 0) return "redirect_dir";
  if (std::strcmp(name, kMetacopyXattr) == 0) return "metacopy";
  if (std::strncmp(name, "user.overlay.", 13) == 0) return "userxattr";
  return nullptr;
}

struct FeatureScan {
  file::Context& ctx;
  std::string path;
  std::string rel;
  std::unordered_map<std::string, ScannedDir>& keep;
  size_t keep_bytes;  // at most
  size_t kept_bytes = 0;

  // Checks the directory open at `fd` (at `path`) and every directory below.
  Status Dir(int fd) {
    // A listing that fails hides what the directory carries: it stops the
    // merge like a feature found.
    const xattrutil::Access attrs(ctx, sys::Entry::Open(fd, path));
    auto n = xattrutil::ListNames(attrs, ctx.names, path);
    if (!n) return Failf("cannot merge %s: %w", path, n.error());
    AttrNames summary{.none = *n == 0};
    for (const char *p = ctx.names.data(), *end = p + *n; p < end; p += std::strlen(p) + 1) {
      if (const char* feature = UnfoldableFeature(p)) {
        return Failf("cannot merge %s: it carries %s, written by an overlay with %s", path, p,
                     feature);
      }
      if (std::strcmp(p, kOpaqueXattr) == 0) summary.opaque = true;
    }
    NameList names;
    if (auto s = names.Read(fd, {path, ""}); !s) {
      if (s.error().HasErrno(ENOENT)) return {};
      return Failf("walk error for %s: %w", path, s.error());
    }
    const size_t len = path.size();
    const size_t rel_len = rel.size();
    for (size_t i = 0; i < names.size(); ++i) {
      unsigned char t = names.type(i);
      if (t != DT_DIR && t != DT_UNKNOWN) continue;
      sys::UniqueFd child(::openat(fd, names.name(i), kDirOpenFlags));
      if (!child) continue;  // not a directory, or gone: the walk decides
      path.append("/").append(names.name(i));
      if (!rel.empty()) rel.push_back('/');
      rel.append(names.name(i));
      Status s = Dir(child.get());
      path.resize(len);
      rel.resize(rel_len);
      if (!s) return s;
    }
    // About what a map entry costs besides the names.
    const size_t cost = names.MemoryUse() + rel.size() + 128;
    if (kept_bytes + cost <= keep_bytes) {
      kept_bytes += cost;
      keep.emplace(rel, ScannedDir{std::move(names), summary});
    }
    return {};
  }
};

}  // namespace

Status MergeRun::checkUpperFeatures() {
  // Directories only: a pass over them costs little, and a metadata-only
  // file is refused where it would be copied.
  sys::UniqueFd c(::open(layerC_.c_str(), kDirOpenFlags));
  if (!c) return {};
  FeatureScan scan{walk_.ctx, layerC_, "", scanned_, keep_bytes_};
  return scan.Dir(c.get());
}

Status MergeRun::readC(int fd, NameList& names, std::optional<AttrNames>* attrs) {
  if (auto it = scanned_.find(rel_); it != scanned_.end()) {
    names = std::move(it->second.names);
    if (attrs != nullptr) *attrs = it->second.attrs;
    scanned_.erase(it);
    return {};
  }
  return names.Read(fd, {layerC_, rel_});
}

void MergeRun::cleanStale(Frame& f) {
  // It runs before any job of the directory starts.
  f.b_listed = f.b && f.b_names.Read(f.b->get(), {layerB_, rel_});
  if (f.b_listed) apply_.RemoveStale(f.b->get(), f.b_names, rel_);
}

void MergeRun::listA(Frame& f) {
  f.a_read = true;
  f.a_listed =
      f.a && f.a_names.Read(f.a->get(), {layerA_, std::string_view(rel_).substr(0, f.rel_len)});
}

MergeRun::Frame& MergeRun::FrameAt(size_t depth) {
  // Frames are owned one by one, so a reference stays valid when the list
  // grows.
  while (frames_.size() <= depth) {
    frames_.push_back(std::make_unique<Frame>());
    frames_.back()->depth = frames_.size() - 1;
  }
  return *frames_[depth];
}

namespace {

std::shared_ptr<const sys::UniqueFd> ShareFd(int fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<const sys::UniqueFd>(fd);
}

}  // namespace

const SharedFd& MergeRun::dirA(size_t depth) {
  Frame& f = *frames_[depth];
  // The root's is opened at the start, never pending.
  if (f.a_pending && depth > 0) {
    f.a_pending = false;
    if (const SharedFd& up = dirA(depth - 1)) {
      f.a = ShareFd(::openat(up->get(), f.name.c_str(), kDirOpenFlags));
    }
  }
  return f.a;
}

Status MergeRun::Run() {
  struct stat st;
  auto walk_error = [&](const char* op, int err) {
    return Failf("walk error for %s: %w", layerC_, SysError(op, layerC_, err));
  };
  // The root of C is looked at itself: a symbolic link there is not followed,
  // and a missing or non-directory root has nothing to merge.
  if (::lstat(layerC_.c_str(), &st) != 0) {
    return errno == ENOENT ? Status{} : walk_error("lstat", errno);
  }
  if (!S_ISDIR(st.st_mode)) return {};
  Frame& root = FrameAt(0);
  root.c = ShareFd(::open(layerC_.c_str(), kDirOpenFlags));
  if (!root.c) {
    int err = errno;
    return err == ENOENT || err == ENOTDIR || err == ELOOP ? Status{} : walk_error("open", err);
  }
  rel_.clear();
  if (auto s = readC(root.c->get(), root.names, nullptr); !s) {
    if (s.error().HasErrno(ENOENT)) return {};
    return Failf("walk error for %s: %w", layerC_, s.error());
  }
  root.b = ShareFd(::dup(b_root_));
  root.b_errno = root.b ? 0 : errno;
  root.b_dir = {};
  if (root.b && ::fstat(root.b->get(), &st) == 0) root.b_dir.owner = DstState::FromStat(st);
  if (three_layers_) root.a = ShareFd(::open(layerA_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  root.next = 0;
  root.rel_len = 0;
  cleanStale(root);
  root.a_pending = false;
  root.a_read = false;

  StartWorkers();
  read_ahead_ =
      ReadAhead::Start(layerC_, b_root_, layerA_, ReadAhead::ForWalk(mode_ == MergeMode::Copy));
  Status result;
  size_t depth = 0;
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) break;
    Frame& f = *frames_[depth];
    if (f.next == f.names.size()) {
      f.c.reset();
      f.b.reset();
      f.a.reset();
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (auto s = ProcessEntry(depth); !s) {
      result = s;
      break;
    }
    if (depth + 1 < frames_.size() && frames_[depth + 1]->c) ++depth;
  }
  read_ahead_.reset();
  // The jobs queued before a walk failure come before it in the walk's
  // order, and run; a job's own stop has dropped the rest already.
  StopWorkers();
  // The merge is done only once the replaced entries are gone too.
  Status removed = removals_.Finish();
  for (auto& f : frames_) {
    f->c.reset();
    f->b.reset();
    f->a.reset();
  }
  if (!result) return result;
  if (stop_error_) return Fail(*stop_error_);
  return removed;
}

Status MergeRun::ProcessEntry(size_t depth) {
  Item e;
  // With workers, every entry's lines wait for those of the entries before
  // it, wherever they run.
  const uint64_t seq = pool_ ? order_.Next() : 0;
  e.seq = seq;
  Status s;
  bool dispatched = false;
  {
    HoldLines hold(seq != 0 ? &e.log : nullptr);
    s = walkEntry(depth, e, dispatched);
  }
  // A job finishes on its worker.
  if (seq != 0 && !dispatched) order_.Done(seq, std::move(e.log), logger().base());
  return s;
}

Status MergeRun::walkEntry(size_t depth, Item& e, bool& dispatched) {
  Frame& f = *frames_[depth];
  size_t index = f.next++;
  e.b_dir = &f.b_dir;
  e.tools = &walk_;
  e.a = f.a;
  e.b = f.b;
  e.b_errno = f.b_errno;
  e.c = f.c;
  e.name = f.names.name(index);
  e.dtype = f.names.type(index);
  rel_.resize(f.rel_len);
  if (!rel_.empty()) rel_.push_back('/');
  rel_.append(e.name);
  e.rel = rel_;

  auto walk_error = [&](const char* op, int err) {
    std::string p = pathutil::Join(layerC_, rel_);
    return Failf("walk error for %s: %w", p, SysError(op, p, err));
  };
  auto lstat_c = [&]() -> Result<bool> {
    struct stat st;
    if (::fstatat(f.c->get(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since its directory was read: nothing to do.
      if (errno == ENOENT) return false;
      return walk_error("lstat", errno);
    }
    e.st_c = st;
    e.dtype = DtypeOf(st.st_mode);
    return true;
  };
  if (e.dtype == DT_UNKNOWN) {
    auto there = lstat_c();
    if (!there || !*there) return there ? Status{} : Fail(there.error());
  }
  Frame* child = nullptr;
  if (e.dtype == DT_DIR) {
    // A directory's names are read before its rule runs.
    e.dir_c.Reset(::openat(f.c->get(), e.name, kDirOpenFlags));
    if (!e.dir_c) {
      int err = errno;
      if (err == ENOENT) return {};
      if (err != ENOTDIR && err != ELOOP) return walk_error("open", err);
      // Replaced by a non-directory since the listing.
      auto there = lstat_c();
      if (!there || !*there) return there ? Status{} : Fail(there.error());
      if (e.dtype == DT_DIR) return walk_error("open", err);
    } else {
      struct stat st;
      if (::fstat(e.dir_c.get(), &st) != 0) return walk_error("stat", errno);
      e.st_c = st;
      if (Contains(b_chain_, DirId::Of(st))) {
        std::string p = pathutil::Join(layerC_, rel_);
        return Failf("directory %s of layer C holds layer B: %w", p, ErrLayersOverlap());
      }
      child = &FrameAt(depth + 1);
      if (auto s = readC(e.dir_c.get(), child->names, &e.c_attrs); !s) {
        if (s.error().HasErrno(ENOENT)) return {};
        return Failf("walk error for %s: %w", pathutil::Join(layerC_, rel_), s.error());
      }
    }
  }

  Result<Descend> merged = Descend::kYes;
  auto ready = examine(e, f);
  if (!ready) {
    merged = Fail(ready.error());
  } else if (*ready) {
    if (ForWorker(e)) {
      // The entry's rule runs on a worker; nothing below it is walked.
      dispatched = true;
      auto job = std::make_unique<Item>(std::move(e));
      job->Own();
      Dispatch(std::move(job));
      return {};
    }
    if (e.typeC != FileType::Dir && e.typeC != FileType::OpaqueDir) {
      // Where /proc is missing a socket is bound from its directory as the
      // working directory, which no job may see change, and a file with
      // several links may need a copy that a job is making: every job
      // before the entry finishes first, and the entry then need not wait.
      Barrier();
      e.has_turn = true;
    } else {
      // A directory's rule goes ahead of the jobs before it and waits for
      // its turn only to change B; they must be able to prepare meanwhile.
      Flush();
    }
    if (stopped_.load()) return {};
    merged = merge(e);
  }
  // A job before the entry stopped the merge: the entry did nothing.
  if (!merged && merged.error().Is(ErrStopped())) return {};
  if (!merged) {
    if (IsLayerWide(merged.error())) {
      return Failf("failed to merge file %s: %w", rel_, merged.error());
    }
    skip(e, merged.error());
  }
  if (child != nullptr && !(merged && *merged == Descend::kNo) && !e.no_descend)
    EnterChild(depth, e);
  return {};
}

Result<Descend> MergeRun::merge(Item& e) {
  const Plan plan = Decide(e.facts(mode_));
  if (e.typeC == FileType::Whiteout || e.typeC == FileType::Dir) {
    logger().Debugf("overlay(A,B) exists: %v", plan.shows);
  }
  return apply_.Apply(e, plan);
}

void MergeRun::skip(const Item& e, const Error& err) {
  logger().Warningf("Failed to merge file %s: %v", e.rel, err);
  ++skipped_;
}

void MergeRun::EnterChild(size_t depth, Item& e) {
  Frame& f = *frames_[depth];
  Frame& child = *frames_[depth + 1];
  if (read_ahead_) read_ahead_->Entered();
  child.c = std::make_shared<const sys::UniqueFd>(std::move(e.dir_c));
  child.next = 0;
  child.rel_len = rel_.size();
  child.b_dir = {};
  if (e.dir_b) {
    child.b = std::make_shared<const sys::UniqueFd>(std::move(e.dir_b));
  } else {
    child.b = f.b ? ShareFd(::openat(f.b->get(), e.name, kDirOpenFlags)) : nullptr;
  }
  child.b_errno = child.b ? 0 : (f.b ? errno : f.b_errno);
  if (child.b && e.synced_default_acl && e.st_c) {
    child.b_dir.owner = DstState::FromStat(*e.st_c);
    // The sync left B's directory with exactly C's ACL attributes.
    child.b_dir.default_acl = *e.synced_default_acl;
  }
  if (child.b && e.b_created) {
    child.b_names.Clear();
    child.b_listed = true;
  } else {
    cleanStale(child);
  }
  // A's directory is opened once an entry below needs it; most entries'
  // plans do not depend on A.
  child.a.reset();
  child.a_pending = (f.a || f.a_pending) && (!e.typeA || *e.typeA == FileType::Dir);
  child.name = e.name;
  child.a_read = false;
}

}  // namespace orvane::overlay
