// Merger::Merge and the walk over layer C.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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
#include <unordered_set>

#include "internal/overlay/classify.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/readahead.h"
#include "internal/overlay/redirect.h"
#include "internal/overlay/workers.h"
#include "pkg/sys/inroot.h"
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
  link_fallbacks_ = 0;
  failures_.clear();
  if (!layerA_.empty()) {
    logger().Debugf("Merge overlay layers: %s, %s, %s, mode: %s", layerA_, layerB_, layerC_,
                    options_.Mode);
  } else {
    logger().Debugf("Merge overlay layers: %s, %s, mode: %s", layerB_, layerC_, options_.Mode);
  }
  char cwd_buf[PATH_MAX];
  if (::getcwd(cwd_buf, sizeof(cwd_buf)) == nullptr) {
    return Failf("failed to get current working directory: %w", Error::Sys("getcwd", "", errno));
  }
  std::string cwd = cwd_buf;
  // The working directory is restored through a descriptor, which still
  // works if its path changes meanwhile.
  sys::UniqueFd home(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (::chdir(layerB_.c_str()) != 0) {
    return Failf("failed to change directory to %s: %w", layerB_,
                 Error::Sys("chdir", layerB_, errno));
  }
  Status result;
  sys::UniqueFd b_root(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!b_root) {
    result =
        Failf("failed to change directory to %s: %w", layerB_, Error::Sys("open", layerB_, errno));
  } else {
    DescriptorLimit limit;
    // A dry run decides every entry on the walk thread.
    MergeRun run(layerA_, layerB_, layerC_, options_.Mode, b_root.get(),
                 plan_ != nullptr ? 0 : WorkerCount());
    run.progress = progress_;
    run.plan = plan_;
    result = run.Prepare();
    if (result) result = run.Run();
    skipped_ = run.skipped();
    link_fallbacks_ = run.link_fallbacks();
    failures_ = run.failures();
  }
  int back = home ? ::fchdir(home.get()) : ::chdir(cwd.c_str());
  if (back != 0) {
    logger().Warningf("failed to change working directory to %s: %v", cwd,
                      Error::Sys(home ? "fchdir" : "chdir", cwd, errno));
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
  // The hard-link mode keeps the map for the files it copies instead.
  if (mode == MergeMode::Copy || mode == MergeMode::HardLink) walk_.ctx.links = &links_;
  if (mode == MergeMode::HardLink) {
    long max = ::fpathconf(b_root, _PC_LINK_MAX);
    apply_.SetLinkMax(max > 0 ? max : 0);
  }
}

MergeRun::~MergeRun() = default;

Status MergeRun::Prepare() {
  auto read_only = [](int fd, const std::string& path) -> Status {
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) != 0) {
      return Failf("failed to check layer %s: %w", path, Error::Sys("fstatvfs", path, errno));
    }
    if ((vfs.f_flag & ST_RDONLY) != 0) {
      return Failf("layer %s cannot be written: %w", path, Error::Sys("fstatvfs", path, EROFS));
    }
    return {};
  };
  // Nothing is done on a layer that is read-only: every entry would fail.
  if (auto s = read_only(b_root_, layerB_); !s) return s;
  struct stat st;
  if (::fstat(b_root_, &st) != 0) {
    return Failf("failed to check layer %s: %w", layerB_, Error::Sys("fstat", layerB_, errno));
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
  if (mode_ == MergeMode::Move) {
    struct stat c_st;
    if (::fstat(c.get(), &c_st) != 0) {
      return Failf("failed to check layer %s: %w", layerC_, Error::Sys("fstat", layerC_, errno));
    }
    // A rename cannot cross file systems: every entry would fail, after some
    // had been taken out of C already.
    if (c_st.st_dev != st.st_dev) {
      return Failf("cannot move layer C %s into layer B %s: they lie on different file systems",
                   layerC_, layerB_);
    }
  }
  read_ahead_ = ReadAhead::Start(layerC_, b_root_, layerA_, ReadAhead::ForCheck());
  Status checked = CheckUpperFeatures();
  read_ahead_.reset();  // its readers are done with the check's walk
  if (!checked) return checked;
  if (plan != nullptr) {
    NoteRedirects();
    return {};
  }
  // Every check passed: B's renamed directories take their new names before
  // the walk reaches them.
  if (auto s = ApplyRedirects(moves_, b_root_, layerB_); !s) return s;
  return StripBookkeeping();
}

namespace {

constexpr const char* kOriginXattr = "trusted.overlay.origin";
constexpr const char* kImpureXattr = "trusted.overlay.impure";

// The overlay feature that wrote attribute `name` when the merge rules cannot
// fold what it means, else null.
const char* UnfoldableFeature(const char* name) {
  if (std::strcmp(name, kRedirectXattr) == 0) return "redirect_dir";
  // The overlay keeps a lower file's other names in step with the one written
  // through its index; B's other names of that file would keep the old data.
  if (std::strcmp(name, "trusted.overlay.nlink") == 0) return "index";
  if (std::strncmp(name, "user.overlay.", 13) == 0) return "userxattr";
  return nullptr;
}

// The overlay's bookkeeping on an entry that the link and move modes hand to
// B as the same inode: it means nothing there, so it is taken off C's entry
// first (the overlay's view of C does not depend on it).
bool IsBookkeeping(const char* name) {
  return std::strcmp(name, kOriginXattr) == 0 || std::strcmp(name, kImpureXattr) == 0;
}

struct FeatureScan {
  file::Context& ctx;
  std::string path;
  std::string rel;
  std::unordered_map<std::string, ScannedDir>& keep;
  size_t keep_bytes;  // at most
  // Entries below the root carrying bookkeeping attributes, by path relative
  // to C; null: not gathered. Directories too when `bookkeeping_dirs`.
  std::vector<std::string>* bookkeeping = nullptr;
  bool bookkeeping_dirs = false;
  // The metadata-only copies found, by path relative to C; null: not kept.
  std::unordered_set<std::string>* metacopies = nullptr;
  // The redirected directories found; null: a redirect is refused.
  std::vector<Redirect>* redirects = nullptr;
  size_t kept_bytes = 0;
  bool in_opaque = false;    // the directory being listed lies in an opaque one
  bool in_redirect = false;  // ... or in a redirected one

  // Refuses what the attribute names `list` (of `n` bytes) of the entry at
  // `path` show the rules cannot fold; notes bookkeeping attributes.
  Status Names(const char* list, size_t n, AttrNames* summary, bool dir,
               bool* redirected = nullptr) {
    bool noted = dir && !bookkeeping_dirs;
    for (const char *p = list, *end = p + n; p < end; p += std::strlen(p) + 1) {
      // A directory renamed in the lower layers is folded by a rename in B
      // before the walk, where that keeps the view (see PlanRedirects); not
      // one inside an opaque or another redirected directory, whose tree
      // B's rename would not reach.
      if (redirected != nullptr && redirects != nullptr && !in_opaque && !in_redirect &&
          std::strcmp(p, kRedirectXattr) == 0) {
        *redirected = true;
        continue;
      }
      if (const char* feature = UnfoldableFeature(p)) {
        return Failf("cannot merge %s: it carries %s, written by an overlay with %s", path, p,
                     feature);
      }
      if (summary != nullptr && std::strcmp(p, kOpaqueXattr) == 0) summary->opaque = true;
      if (std::strcmp(p, kMetacopyXattr) == 0) {
        // Folded where the walk meets it (its data is the lower file's of
        // the same path); an opaque directory is copied whole instead, and
        // hides that lower file.
        if (dir || in_opaque) {
          return Failf("cannot merge %s: it carries %s %s, written by an overlay with metacopy",
                       path, p, dir ? "on a directory" : "inside an opaque directory");
        }
        if (metacopies != nullptr) metacopies->insert(rel);
      }
      if (bookkeeping != nullptr && !noted && !rel.empty() && IsBookkeeping(p)) {
        bookkeeping->push_back(rel);
        noted = true;
      }
    }
    return {};
  }

  // Checks the attributes of the non-directory `name` of the directory open
  // at `fd`.
  Status Leaf(int fd, const char* name) {
    const sys::Entry entry{fd, ENOENT, name, path, {}, -1};
    const xattrutil::Access attrs(ctx, entry);
    auto n = xattrutil::ListNames(attrs, ctx.names, path);
    if (!n) {
      // Gone since the listing: the walk passes it over too.
      if (n.error().HasErrno(ENOENT)) return {};
      return Failf("cannot merge %s: %w", path, n.error());
    }
    return Names(ctx.names.data(), *n, nullptr, false);
  }

  // Checks the directory open at `fd` (at `path`) and everything below.
  Status Dir(int fd) {
    // A listing that fails hides what the directory carries: it stops the
    // merge like a feature found.
    const xattrutil::Access attrs(ctx, sys::Entry::Open(fd, path));
    auto n = xattrutil::ListNames(attrs, ctx.names, path);
    if (!n) return Failf("cannot merge %s: %w", path, n.error());
    AttrNames summary{.none = *n == 0};
    bool redirected = false;
    if (auto s = Names(ctx.names.data(), *n, &summary, true, &redirected); !s) return s;
    if (redirected) {
      std::vector<char> value;
      ssize_t len = xattrutil::GetInto(attrs, kRedirectXattr, value);
      if (len < 0) {
        int err = errno;
        return Failf("cannot merge %s: %w", path,
                     Error::Sys(attrs.by_fd() ? "fgetxattr" : "lgetxattr", path, err));
      }
      redirects->push_back({rel, std::string(value.data(), static_cast<size_t>(len))});
    }
    NameList names;
    if (auto s = names.Read(fd, {path, ""}); !s) {
      if (s.error().HasErrno(ENOENT)) return {};
      return Failf("walk error for %s: %w", path, s.error());
    }
    const size_t len = path.size();
    const size_t rel_len = rel.size();
    const bool was_in_opaque = in_opaque;
    const bool was_in_redirect = in_redirect;
    in_opaque = in_opaque || summary.opaque;
    in_redirect = in_redirect || redirected;
    for (size_t i = 0; i < names.size(); ++i) {
      unsigned char t = names.type(i);
      path.append("/").append(names.name(i));
      if (!rel.empty()) rel.push_back('/');
      rel.append(names.name(i));
      Status s;
      sys::UniqueFd child;
      if (t == DT_DIR || t == DT_UNKNOWN) child.Reset(::openat(fd, names.name(i), kDirOpenFlags));
      if (child) {
        s = Dir(child.get());
      } else if (t != DT_DIR) {
        // Not a directory (or gone: the walk decides).
        s = Leaf(fd, names.name(i));
      }
      path.resize(len);
      rel.resize(rel_len);
      if (!s) {
        in_opaque = was_in_opaque;
        in_redirect = was_in_redirect;
        return s;
      }
    }
    in_opaque = was_in_opaque;
    in_redirect = was_in_redirect;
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

Status CheckUpperLayer(const std::string& layerC, const std::string& layerB,
                       const std::string& layerA) {
  sys::UniqueFd c(::open(layerC.c_str(), kDirOpenFlags));
  if (!c) return {};  // nothing to merge; the walk says why
  file::Context ctx = file::Context::ForProcess();
  std::unordered_map<std::string, ScannedDir> none;
  std::vector<Redirect> redirects;
  FeatureScan scan{ctx, layerC, "", none, 0};
  sys::UniqueFd b;
  if (!layerB.empty()) b.Reset(::open(layerB.c_str(), kDirOpenFlags));
  if (b) scan.redirects = &redirects;
  if (auto s = scan.Dir(c.get()); !s) return s;
  if (redirects.empty()) return {};
  sys::UniqueFd a;
  if (!layerA.empty()) a.Reset(::open(layerA.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto moves = PlanRedirects(redirects, b.get(), a ? a.get() : -1, layerC);
  if (!moves) return Fail(moves.error());
  return {};
}

Status MergeRun::CheckUpperFeatures() {
  // Every entry's attribute names are listed: a feature found anywhere
  // refuses the merge before anything changes.
  sys::UniqueFd c(::open(layerC_.c_str(), kDirOpenFlags));
  if (!c) return {};
  const bool by_inode = mode_ == MergeMode::HardLink || mode_ == MergeMode::Move;
  // The link mode shares C's non-directories with B; the move mode hands
  // whole trees over.
  std::vector<Redirect> redirects;
  FeatureScan scan{walk_.ctx,
                   layerC_,
                   "",
                   scanned_,
                   keep_bytes_,
                   by_inode ? &bookkeeping_ : nullptr,
                   mode_ == MergeMode::Move,
                   &metacopies_,
                   &redirects};
  if (auto s = scan.Dir(c.get()); !s) return s;
  if (redirects.empty()) return {};
  sys::UniqueFd a;
  if (three_layers_) a.Reset(::open(layerA_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto moves = PlanRedirects(redirects, b_root_, a ? a.get() : -1, layerC_);
  if (!moves) return Fail(moves.error());
  moves_ = std::move(*moves);
  return {};
}

Status MergeRun::StripBookkeeping() {
  if (bookkeeping_.empty()) return {};
  sys::UniqueFd c(::open(layerC_.c_str(), kDirOpenFlags));
  if (!c) return {};
  for (const std::string& rel : bookkeeping_) {
    const std::string dir(pathutil::Dir(rel) == "." ? "" : pathutil::Dir(rel));
    const std::string name(pathutil::Base(rel));
    const std::string p = pathutil::Join(layerC_, rel);
    sys::UniqueFd parent;
    if (dir.empty()) {
      parent.Reset(::dup(c.get()));
    } else {
      auto opened = sys::OpenInRoot(c.get(), dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                                    0, RESOLVE_NO_SYMLINKS);
      if (!opened) {
        if (opened.error().HasErrno(ENOENT)) continue;
        return Failf("failed to remove overlay attributes of %s: %w", p, opened.error());
      }
      parent = std::move(*opened);
    }
    const sys::Entry entry{parent.get(), ENOENT, name.c_str(), p, {}, -1};
    const xattrutil::Access attrs(walk_.ctx, entry);
    for (const char* attr : {kOriginXattr, kImpureXattr}) {
      if (attrs.Remove(attr) != 0) {
        int err = errno;
        if (err == ENODATA || err == ENOENT) continue;
        return Failf("failed to remove overlay attributes of %s: %w", p,
                     Error::Sys(attrs.by_fd() ? "fremovexattr" : "lremovexattr", p, err));
      }
    }
  }
  bookkeeping_.clear();
  return {};
}

Status MergeRun::ReadC(int fd, NameList& names, std::optional<AttrNames>* attrs) {
  if (auto it = scanned_.find(rel_); it != scanned_.end()) {
    names = std::move(it->second.names);
    if (attrs != nullptr) *attrs = it->second.attrs;
    scanned_.erase(it);
    return {};
  }
  return names.Read(fd, {layerC_, rel_});
}

void MergeRun::CleanStale(Frame& f) {
  // It runs before any job of the directory starts.
  f.b_listed = f.b && f.b_names.Read(f.b->get(), {layerB_, rel_});
  if (f.b_listed) {
    if (plan != nullptr) {
      PlanStale(f);
    } else {
      apply_.RemoveStale(f.b->get(), f.b_names, rel_);
    }
  }
}

void MergeRun::ListA(Frame& f) {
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

const SharedFd& MergeRun::DirA(size_t depth) {
  Frame& f = *frames_[depth];
  // The root's is opened at the start, never pending.
  if (f.a_pending && depth > 0) {
    f.a_pending = false;
    if (const SharedFd& up = DirA(depth - 1)) {
      f.a = ShareFd(::openat(up->get(), f.name.c_str(), kDirOpenFlags));
    }
  }
  return f.a;
}

Status MergeRun::Run() {
  struct stat st;
  auto walk_error = [&](const char* op, int err) {
    return Failf("walk error for %s: %w", layerC_, Error::Sys(op, layerC_, err));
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
  if (auto s = ReadC(root.c->get(), root.names, nullptr); !s) {
    if (s.error().HasErrno(ENOENT)) return {};
    return Failf("walk error for %s: %w", layerC_, s.error());
  }
  root.b = ShareFd(::dup(b_root_));
  root.b_errno = root.b ? 0 : errno;
  root.b_dir = {};
  if (root.b && ::fstat(root.b->get(), &st) == 0) root.b_dir.owner = DstState::FromStat(st);
  if (auto s = !root.b ? Status{} : plan != nullptr ? PlanRoot(root) : SyncRoot(root); !s) {
    if (IsLayerWide(s.error())) return Failf("failed to merge file %s: %w", layerB_, s.error());
    NoteFailure(".", s.error());
  }
  if (three_layers_) root.a = ShareFd(::open(layerA_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  root.next = 0;
  root.rel_len = 0;
  CleanStale(root);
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

Status MergeRun::SyncRoot(Frame& root) {
  // The overlay shows its upper root's owner, mode and attributes; the opaque
  // marker means nothing on a root and stays as B has it.
  struct stat c_st;
  if (::fstat(root.c->get(), &c_st) != 0) {
    return Failf("failed to get file info for %s: %w", layerC_,
                 Error::Sys("fstat", layerC_, errno));
  }
  DstState current = root.b_dir.owner;
  current.is_dir = true;
  logger().Debugf("Sync directory metadata from %s to %s", layerC_, layerB_);
  auto synced = file::SyncMetadata(walk_.ctx, c_st, file::Entry::Open(root.c->get(), {}), layerC_,
                                   file::Entry::Open(root.b->get(), {}), layerB_,
                                   {.current = current,
                                    .ignore_not_exist = false,
                                    .remove_extra = true,
                                    .filter = xattrutil::Filter::kOverlay});
  if (!synced) {
    return Failf("failed to sync directory metadata from %s to %s: %w", layerC_, layerB_,
                 synced.error());
  }
  root.b_dir.owner = DstState::FromStat(c_st);
  root.b_dir.default_acl = synced->default_acl;
  return {};
}

Status MergeRun::ProcessEntry(size_t depth) {
  Item e;
  // With workers, every entry's lines wait for those of the entries before
  // it, wherever they run.
  const uint64_t seq = pool_ ? order_.Next() : 0;
  e.turn.seq = seq;
  Status s;
  bool dispatched = false;
  {
    HoldLines hold(seq != 0 ? &e.turn.log : nullptr);
    s = WalkEntry(depth, e, dispatched);
  }
  // A job finishes on its worker.
  if (seq != 0 && !dispatched) order_.Done(seq, std::move(e.turn.log), logger().base());
  return s;
}

Status MergeRun::WalkEntry(size_t depth, Item& e, bool& dispatched) {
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
    return Failf("walk error for %s: %w", p, Error::Sys(op, p, err));
  };
  auto lstat_c = [&]() -> Result<bool> {
    struct stat st;
    if (::fstatat(f.c->get(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since its directory was read: nothing to do.
      if (errno == ENOENT) return false;
      return walk_error("lstat", errno);
    }
    e.seen.st_c = st;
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
    e.seen.dir_c.Reset(::openat(f.c->get(), e.name, kDirOpenFlags));
    if (!e.seen.dir_c) {
      int err = errno;
      if (err == ENOENT) return {};
      if (err != ENOTDIR && err != ELOOP) return walk_error("open", err);
      // Replaced by a non-directory since the listing.
      auto there = lstat_c();
      if (!there || !*there) return there ? Status{} : Fail(there.error());
      if (e.dtype == DT_DIR) return walk_error("open", err);
    } else {
      struct stat st;
      if (::fstat(e.seen.dir_c.get(), &st) != 0) return walk_error("fstat", errno);
      e.seen.st_c = st;
      if (Contains(b_chain_, DirId::Of(st))) {
        std::string p = pathutil::Join(layerC_, rel_);
        return Failf("directory %s of layer C holds layer B: %w", p, ErrLayersOverlap());
      }
      child = &FrameAt(depth + 1);
      if (auto s = ReadC(e.seen.dir_c.get(), child->names, &e.seen.c_attrs); !s) {
        if (s.error().HasErrno(ENOENT)) return {};
        return Failf("walk error for %s: %w", pathutil::Join(layerC_, rel_), s.error());
      }
    }
  }

  Result<Descend> merged = Descend::kYes;
  auto ready = Examine(e, f);
  if (ready && *ready) NoteMetacopy(depth, e);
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
      // A file with several links may need a copy that a job is making:
      // every job before the entry finishes first, and the entry then need
      // not wait.
      Barrier();
      e.turn.has_turn = true;
    } else {
      // A directory's rule goes ahead of the jobs before it and waits for
      // its turn only to change B; they must be able to prepare meanwhile.
      Flush();
    }
    if (stopped_.load()) return {};
    merged = Merge(e);
  }
  // A job before the entry stopped the merge: the entry did nothing.
  if (!merged && merged.error().Is(ErrStopped())) return {};
  if (!merged) {
    if (IsLayerWide(merged.error())) {
      return Failf("failed to merge file %s: %w", rel_, merged.error());
    }
    Skip(e, merged.error());
  }
  if (child != nullptr && !(merged && *merged == Descend::kNo) && !e.seen.no_descend)
    EnterChild(depth, e);
  return {};
}

void MergeRun::NoteMetacopy(size_t depth, Item& e) {
  if (e.typeC != FileType::Regular || metacopies_.empty() || metacopies_.count(rel_) == 0) return;
  // Its data may lie in A.
  e.seen.metacopy = true;
  e.a = DirA(depth);
}

Result<Descend> MergeRun::Merge(Item& e) {
  if (progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
  const Plan decided = Decide(e.facts(mode_));
  if (e.typeC == FileType::Whiteout || e.typeC == FileType::Dir) {
    logger().Debugf("overlay(A,B) exists: %v", decided.shows);
  }
  if (plan != nullptr) return PlanEntry(e, decided);
  return apply_.Apply(e, decided);
}

void MergeRun::Skip(const Item& e, const Error& err) { NoteFailure(e.rel, err); }

void MergeRun::NoteFailure(std::string_view rel, const Error& err) {
  logger().Warningf("Failed to merge file %s: %v", rel, err);
  ++skipped_;
  std::lock_guard<std::mutex> lock(fail_mu_);
  if (failures_.size() < kNamedFailures) {
    failures_.push_back(Errorf("%s: %v", rel, err).Text());
  }
}

void MergeRun::EnterChild(size_t depth, Item& e) {
  Frame& f = *frames_[depth];
  Frame& child = *frames_[depth + 1];
  if (read_ahead_) read_ahead_->Entered();
  child.c = std::make_shared<const sys::UniqueFd>(std::move(e.seen.dir_c));
  child.next = 0;
  child.rel_len = rel_.size();
  child.b_dir = {};
  if (e.seen.dir_b) {
    child.b = std::make_shared<const sys::UniqueFd>(std::move(e.seen.dir_b));
  } else {
    child.b = f.b ? ShareFd(::openat(f.b->get(), e.name, kDirOpenFlags)) : nullptr;
  }
  child.b_errno = child.b ? 0 : (f.b ? errno : f.b_errno);
  if (child.b && e.seen.synced_default_acl && e.seen.st_c) {
    child.b_dir.owner = DstState::FromStat(*e.seen.st_c);
    // The sync left B's directory with exactly C's ACL attributes.
    child.b_dir.default_acl = *e.seen.synced_default_acl;
  }
  if (child.b && e.seen.b_created) {
    child.b_names.Clear();
    child.b_listed = true;
  } else {
    CleanStale(child);
  }
  // A's directory is opened once an entry below needs it; most entries'
  // plans do not depend on A.
  child.a.reset();
  child.a_pending = (f.a || f.a_pending) && (!e.typeA || *e.typeA == FileType::Dir);
  child.name = e.name;
  child.a_read = false;
}

}  // namespace orvane::overlay
