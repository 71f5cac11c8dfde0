/*
 * Carries out the single file-system steps of a merge, from layer C into layer B, and turns what
 * the pkg/file layer reports into the merger's error texts and log lines. CopyEntry picks a path
 * by file type; apart from sockets, the types it copies converge on CopyLeaf, which sets one
 * common policy and words failures through CopyFailure. CopyEntry then wraps that error in an
 * outer message naming both paths. What copies share, such as earlier copies to link to, travels
 * in ctx. Whiteouts, directories, links, moves and tree copies bypass CopyLeaf.
 */
#include "internal/overlay/primitives.h"

#include <sys/stat.h>

#include "internal/overlay/logger.h"

namespace orvane::overlay {
namespace {

// Logs what a copy that found its source gone or changed did instead.
void ReportOutcome(file::CopyOutcome outcome, const file::Entry& src) {
  if (outcome == file::CopyOutcome::kSourceMissing) {
    logger().Warningf("Source path %s does not exist", src.View());
  } else if (outcome == file::CopyOutcome::kSourceOtherType) {
    // The wording can name a symlink because only CopySymlink gets here with this outcome:
    // CopyFile turns it into an error before reporting.
    logger().Warningf("Source path %s is not a symlink", src.View());
  }
}

// The source's status: `known` when already read, else lstat'ed now.
Status StatSource(const file::Entry& src, const struct stat* known, struct stat& st) {
  if (known != nullptr) {
    st = *known;
  } else if (::fstatat(src.dir, src.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved before Path() builds a string, since an allocation may overwrite errno.
    int err = errno;
    std::string p = src.Path();
    return Failf("failed to get file info for %s: %w", p, Error::Sys("lstat", p, err));
  }
  return {};
}

// The merger's words for the failed step of a copy of a `kind` entry.
Error CopyFailure(const file::CopyError& e, mode_t kind, const std::string& src,
                  const std::string& dst) {
  switch (e.step) {
    case file::CopyStep::kStatSource:
      return Errorf("failed to get file info for %s: %w", src, e.cause);
    case file::CopyStep::kOpenSource:
      return Errorf("failed to open source path %s: %w", src, e.cause);
    case file::CopyStep::kReadLink:
      return Errorf("failed to read symlink %s: %w", src, e.cause);
    case file::CopyStep::kContent:
      return Errorf("failed to copy %s to %s: %w", src, dst, e.cause);
    // The one step whose message depends on the kind. The default stands for named pipes, the only
    // other kind the callers in this file pass.
    case file::CopyStep::kCreate:
      switch (kind) {
        case S_IFREG:
          return Errorf("failed to open destination path %s: %w", dst, e.cause);
        case S_IFLNK:
          return Errorf("failed to copy symlink from %s to %s: %w", src, dst, e.cause);
        case S_IFCHR:
          return Errorf("failed to create char device file %s: %w", dst, e.cause);
        case S_IFBLK:
          return Errorf("failed to create block device file %s: %w", dst, e.cause);
        default:
          return Errorf("failed to create named pipe file %s: %w", dst, e.cause);
      }
    default:
      return Errorf("failed to sync file metadata for %s: %w", dst, file::MetadataError(e, dst));
  }
}

// One non-directory of C copied to B: strict attributes, a source that may
// vanish meanwhile, a regular file made unnamed and linked to an earlier
// copy of the same file where ctx.links has one.
Result<file::CopiedFile> CopyLeaf(file::Context& ctx, const file::Entry& src,
                                  const file::Entry& dst, mode_t kind, const struct stat* st,
                                  const DstState& created,
                                  const std::function<Status()>* before_naming = nullptr) {
  // Built up front because both the copy and a failure message need the full paths.
  std::string src_path = src.Path();
  std::string dst_path = dst.Path();
  const file::LinkedCopies links[] = {{ctx.links, ctx.links_root}};
  auto copied = file::CopyLeafAt(ctx, src, src_path, dst, dst_path,
                                 {.type = kind,
                                  .st = st,
                                  .policy = xattrutil::AttrPolicy::kStrict,
                                  .created = created,
                                  .unnamed = true,
                                  .source_may_vanish = true,
                                  .links = links,
                                  .before_naming = before_naming});
  if (!copied) return Fail(CopyFailure(copied.error(), kind, src_path, dst_path));
  return *copied;
}

// The status has to agree with `type`. An entry classed as CharDevice whose status now says block
// device is refused, and the error names the expected class, not the one found.
Status CopyDeviceFile(file::Context& ctx, const file::Entry& src, const file::Entry& dst,
                      FileType type, const struct stat* src_st, const DstState& created) {
  struct stat st;
  if (auto s = StatSource(src, src_st, st); !s) return s;
  if ((type == FileType::CharDevice && S_ISCHR(st.st_mode)) ||
      (type == FileType::BlockDevice && S_ISBLK(st.st_mode))) {
    // The check above leaves only S_IFCHR or S_IFBLK here, so CopyFailure finds a device message
    // for a failed create.
    auto r = CopyLeaf(ctx, src, dst, st.st_mode & S_IFMT, &st, created);
    if (!r) return Fail(r.error());
    return {};
  }
  return Failf("unsupported device type: %s", type);
}

Status CopyNamedPipeFile(file::Context& ctx, const file::Entry& src, const file::Entry& dst,
                         const struct stat* src_st, const DstState& created) {
  struct stat st;
  if (auto s = StatSource(src, src_st, st); !s) return s;
  auto r = CopyLeaf(ctx, src, dst, S_IFIFO, &st, created);
  if (!r) return Fail(r.error());
  return {};
}

// Passes no status, so none is read on this side. A source that is gone or no longer a symlink
// ends in a warning and success, not in an error.
Status CopySymlink(file::Context& ctx, const file::Entry& src, const file::Entry& dst,
                   const DstState& created) {
  auto r = CopyLeaf(ctx, src, dst, S_IFLNK, nullptr, created);
  if (!r) return Fail(r.error());
  ReportOutcome(r->outcome, src);
  return {};
}

// Forbids the tree copy to enter a directory that is B or above it.
class ForbiddenDirs : public file::TreeGuard {
 public:
  // Keeps a reference, not a copy: the vector must outlive the guard.
  explicit ForbiddenDirs(const std::vector<DirId>& ids) : ids_(ids) {}
  Status CheckDir(int, const struct stat& st, std::string_view path) const override {
    // Compares the identity taken from the directory's status, not its path, so the spelling of
    // the path does not matter.
    if (Contains(ids_, DirId::Of(st))) {
      return Failf("directory %s of layer C holds layer B: %w", path, ErrLayersOverlap());
    }
    return {};
  }
  bool checks_dirs() const override { return true; }

 private:
  const std::vector<DirId>& ids_;
};

}  // namespace

Result<file::CopiedFile> CopyFile(file::Context& ctx, const file::Entry& src,
                                  const file::Entry& dst, const DstState& created,
                                  const struct stat* src_st,
                                  const std::function<Status()>* before_naming) {
  // A status is passed on only together with an open descriptor. With src.fd at -1 a non-null
  // src_st is dropped, because the name may by now lead to a different file than the one it
  // describes.
  auto r = CopyLeaf(ctx, src, dst, S_IFREG, src.fd >= 0 ? src_st : nullptr, created, before_naming);
  if (!r) return r;
  // Unlike for a symlink, a changed type is a failure here, so ReportOutcome below can only warn
  // about a missing source.
  if (r->outcome == file::CopyOutcome::kSourceOtherType) {
    std::string p = src.Path();
    return Failf("failed to open source path %s: %w", p,
                 Error::New(p + " is no longer a regular file"));
  }
  ReportOutcome(r->outcome, src);
  return r;
}

Result<file::CopiedFile> CopyEntry(file::Context& ctx, const file::Entry& src,
                                   const file::Entry& dst, FileType type, const struct stat* src_st,
                                   const DstState& created,
                                   const std::function<Status()>* before_naming) {
  // Each copying case leaves its result in `s` and its outer message in `what`, and the shared
  // tail below builds the error. A new case must set both, as `what` is used as the format on
  // failure.
  Status s;
  file::CopiedFile copied;
  const char* what = nullptr;
  switch (type) {
    case FileType::Regular: {
      logger().Debugf("Copy file %s to %s", src.View(), dst.View());
      auto r = CopyFile(ctx, src, dst, created, src_st, before_naming);
      if (r) {
        copied = *r;
      } else {
        // Moves the error into `s` so that a regular file fails through the same tail as the other
        // types.
        s = Fail(r.error());
      }
      what = "failed to copy file from %s to %s: %w";
      break;
    }
    case FileType::CharDevice:
      s = CopyDeviceFile(ctx, src, dst, type, src_st, created);
      what = "failed to copy character device file from %s to %s: %w";
      break;
    case FileType::BlockDevice:
      s = CopyDeviceFile(ctx, src, dst, type, src_st, created);
      what = "failed to copy block device file from %s to %s: %w";
      break;
    case FileType::NamedPipe:
      s = CopyNamedPipeFile(ctx, src, dst, src_st, created);
      what = "failed to copy named pipe file from %s to %s: %w";
      break;
    case FileType::Symlink:
      logger().Debugf("Copy symlink %s to %s", src.View(), dst.View());
      s = CopySymlink(ctx, src, dst, created);
      what = "failed to copy symlink from %s to %s: %w";
      break;
    case FileType::Socket:
      logger().Debugf("Copy socket file %s to %s", src.View(), dst.View());
      logger().Debugf("Creating socket file %s", dst.rel);
      s = file::CopySocketAt(ctx, src, dst, dst.rel, created);
      what = "failed to copy socket file from %s to %s: %w";
      break;
    // Returns before the tail, as `what` is still null here; a skipped entry counts as success
    // with an empty CopiedFile.
    default:
      logger().Debugf("Skip copying file %s (type: %s) to %s", src.View(), type, dst.View());
      return {};
  }
  // The inner error becomes the %w part: a regular file whose source can't be opened gives "failed
  // to copy file from S to D: failed to open source path S: ...".
  if (!s) return Failf(what, src.Path(), dst.Path(), s.error());
  // Filled in only by the regular-file case; for other types it is still the default value.
  return copied;
}

Status CreateWhiteoutFile(const file::Entry& at) {
  if (auto s = file::CreateWhiteoutAt(at); !s) return s;
  // Logged only after the creation succeeded, unlike the copy lines in CopyEntry, which come
  // before the attempt.
  logger().Debugf("Created whiteout file %s", at.View());
  return {};
}

Status CreateDirectory(const file::Entry& at) {
  if (auto s = file::CreateDirectoryAt(at); !s) return s;
  logger().Debugf("Created directory %s", at.View());
  return {};
}

Status LinkFile(const file::Entry& src, const file::Entry& dst) { return file::LinkAt(src, dst); }

namespace {

// `what` must take the source, the destination and the cause, in that order.
Status Move(const file::Entry& src, const file::Entry& dst, const char* what) {
  if (file::RenameNoDirReplace(src, dst) != 0) {
    // Read before the Path() calls below, which allocate and could change it.
    int err = errno;
    return Failf(what, src.Path(), dst.Path(),
                 Error::Sys("rename", src.Path() + " " + dst.Path(), err));
  }
  return {};
}

}  // namespace

Status MoveFile(const file::Entry& src, const file::Entry& dst) {
  return Move(src, dst, "failed to move file from %s to %s: %w");
}

// Does the same rename as MoveFile; only the message differs, and the source's type is not checked
// here.
Status MoveDirectory(const file::Entry& src, const file::Entry& dst) {
  return Move(src, dst, "failed to move directory from %s to %s: %w");
}

Result<file::CopiedTree> LinkOrCopyDir(file::Context& ctx, int src_fd, const file::Entry& src,
                                       const file::Entry& dst, bool hard_link, bool inherits_acls,
                                       const std::vector<DirId>* forbidden, bool copy_special) {
  // Gives the guard's reference something valid to bind to when `forbidden` is null; static, so it
  // is built once.
  static const std::vector<DirId> kNone;
  ForbiddenDirs guard(forbidden != nullptr ? *forbidden : kNone);
  return file::LinkOrCopyDirAt(ctx, src_fd, src, dst,
                               {.hard_link = hard_link,
                                .inherits_acls = inherits_acls,
                                .copy_special = copy_special,
                                .source_guard = forbidden != nullptr ? &guard : nullptr});
}

}  // namespace orvane::overlay
