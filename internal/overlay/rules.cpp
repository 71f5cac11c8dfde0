// The per-entry rules of a merge: whiteouts, directories, opaque directories
// and every other entry.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/overlay/logger.h"
#include "internal/overlay/merge_run.h"
#include "internal/overlay/primitives.h"

namespace orvane::overlay {
namespace {

bool IsDirType(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

// Whether the overlay of A under B shows an entry at this one path.
bool OverlayABExists(FileType typeA, FileType typeB) {
  return (typeB != FileType::NotExist && typeB != FileType::Whiteout) ||
         (typeA != FileType::NotExist && typeB != FileType::Whiteout);
}

}  // namespace

Result<bool> MergeRun::mergeFile(Entry& e) {
  logger().Debugf("Merge file %s", rel_);
  if (three_layers_) {
    if (auto s = classifyA(e); !s) {
      return Failf("failed to get file type for pathA %s: %w", PathA(), s.error());
    }
  }
  if (auto s = classifyB(e); !s) {
    return Failf("failed to get file type for pathB %s: %w", PathB(), s.error());
  }
  if (auto s = classifyC(e); !s) {
    return Failf("failed to get file type for pathC %s: %w", PathC(), s.error());
  }
  if (e.typeC == FileType::NotExist) {
    logger().Debugf("File %s does not exist, skip", PathC());
    return false;
  }
  logger().Debugf("typeA: %s, typeB: %s, typeC: %s", e.typeA, e.typeB, e.typeC);
  switch (e.typeC) {
    case FileType::Whiteout:
      if (auto s = mergeWhiteoutFile(e); !s) return Fail(s.error());
      return false;
    case FileType::Dir:
      if (auto s = mergeDirectory(e); !s) return Fail(s.error());
      return false;
    case FileType::OpaqueDir:
      if (auto s = mergeOpaqueDirectory(e); !s) {
        return Failf("failed to merge opaque directory %s: %w", PathC(), s.error());
      }
      return true;
    default:
      if (auto s = mergeRegularFile(e); !s) return Fail(s.error());
      return false;
  }
}

Status MergeRun::removeB(Entry& e) {
  logger().Debugf("Remove all %s", PathB());
  e.dir_b.Reset();
  std::string p = pathutil::Join(layerB_, rel_);
  unsigned char dtype =
      IsDirType(e.typeB) ? static_cast<unsigned char>(DT_DIR) : DtypeOf(e.st_b.st_mode);
  Status s = e.parent->b ? RemoveAllAt(e.parent->b.get(), e.name, dtype, p)
                         : Status(Fail(SysError("unlinkat", p, e.parent->b_errno)));
  if (!s) return Failf("failed to remove file %s: %w", pathutil::Join(layerB_, rel_), s.error());
  return {};
}

Status MergeRun::mergeWhiteoutFile(Entry& e) {
  bool exists = OverlayABExists(e.typeA, e.typeB);
  logger().Debugf("overlay(A,B) exists: %v", exists);
  if (exists) {
    if (e.typeB != FileType::NotExist) {
      if (auto s = removeB(e); !s) return s;
    }
    if (e.typeA != FileType::NotExist) {
      logger().Debugf("Create whiteout file %s", PathB());
      if (auto s = CreateWhiteoutFile(LocB(e)); !s) {
        return Failf("failed to create whiteout file %s: %w", PathB(), s.error());
      }
    }
  }
  if (mode_ == MergeMode::Move) {
    logger().Debugf("Remove %s", PathC());
    if (::unlinkat(e.parent->c.get(), e.name, 0) != 0 && errno != ENOENT) {
      std::string p = pathutil::Join(layerC_, rel_);
      return Failf("failed to remove file %s: %w", p, SysError("remove", p, errno));
    }
  }
  return {};
}

Status MergeRun::mergeDirectory(Entry& e) {
  bool exists = OverlayABExists(e.typeA, e.typeB);
  logger().Debugf("overlay(A,B) exists: %v", exists);
  if (exists) {
    // mergeDirectoryWhenOverlayABExists
    if (IsDirType(e.typeB) || (e.typeB == FileType::NotExist && IsDirType(e.typeA))) {
      return syncDirectoryAttributes(e);
    }
    return recreateAsDirectory(e);
  }
  // mergeDirectoryWhenOverlayABNotExists
  if (auto s = recreateAsDirectory(e); !s) {
    return Failf("failed to recreate directory %s: %w", PathB(), s.error());
  }
  return {};
}

Status MergeRun::syncDirectoryAttributes(Entry& e) {
  if (e.typeB == FileType::NotExist) {
    if (auto s = CreateDirectory(LocB(e)); !s) {
      return Failf("failed to create directory %s: %w", PathB(), s.error());
    }
  }
  return syncDirectoryMetadata(e, e.typeB != FileType::NotExist);
}

Status MergeRun::recreateAsDirectory(Entry& e) {
  if (e.typeB != FileType::NotExist) {
    if (auto s = removeB(e); !s) return s;
    e.typeB = FileType::NotExist;
  }
  if (auto s = CreateDirectory(LocB(e)); !s) {
    return Failf("failed to create directory %s: %w", PathB(), s.error());
  }
  if (auto s = syncDirectoryMetadata(e, false); !s) {
    return Failf("failed to sync directory metadata for %s: %w", PathB(), s.error());
  }
  if (IsDirType(e.typeA)) {
    logger().Debugf("Set opaque directory attribute for %s", PathB());
    if (auto s = WriteOpaque(e.dir_b.get(), pathutil::Join(layerB_, rel_)); !s) {
      return Failf("failed to set opaque directory attribute for %s: %w", PathB(), s.error());
    }
  }
  return {};
}

Status MergeRun::syncDirectoryMetadata(Entry& e, bool remove_extra) {
  if (!e.have_st_c) {
    if (::fstat(e.dir_c.get(), &e.st_c) != 0) {
      std::string p = pathutil::Join(layerC_, rel_);
      return Failf("failed to get file info for %s: %w", p, SysError("lstat", p, errno));
    }
    e.have_st_c = true;
  }
  logger().Debugf("Sync directory metadata from %s to %s", PathC(), PathB());
  std::string path_b = pathutil::Join(layerB_, rel_);
  std::string path_c = pathutil::Join(layerC_, rel_);
  Status s = openDirB(e);
  if (s) {
    // An existing directory of B keeps an owner or mode it already has; a
    // new one loses the ACLs it inherited that C's directory lacks.
    DstState current;
    if (IsDirType(e.typeB)) {
      current = DstState::FromStat(e.st_b);
    } else {
      current.is_dir = true;
      current.inherits_acls = InheritsAcls(*e.parent);
    }
    s = SyncMetadata(ctx_, e.st_c, {e.dir_c.get(), nullptr}, path_c, {e.dir_b.get(), -1, nullptr},
                     {e.dir_b.get(), nullptr}, path_b, current, false, remove_extra,
                     XattrFilter::kOverlay);
  }
  if (!s) {
    return Failf("failed to sync directory metadata from %s to %s: %w", path_c, path_b, s.error());
  }
  e.b_synced = true;
  e.c_default_acl = ctx_.src_default_acl;
  return {};
}

Status MergeRun::mergeOpaqueDirectory(Entry& e) {
  if (e.typeB != FileType::NotExist) {
    if (auto s = removeB(e); !s) return s;
  }
  switch (mode_) {
    case MergeMode::HardLink:
    case MergeMode::Copy: {
      bool link = mode_ == MergeMode::HardLink;
      logger().Debugf(link ? "Link directory %s to %s" : "Copy directory %s to %s", PathC(),
                      PathB());
      if (auto s = LinkOrCopyDir(ctx_, e.dir_c.get(), LocC(e), LocB(e), link,
                                 InheritsAcls(*e.parent), &e.dir_b);
          !s) {
        return Failf(link ? "failed to link directory from %s to %s: %w"
                          : "failed to copy directory from %s to %s: %w",
                     PathC(), PathB(), s.error());
      }
      logger().Debugf("Set opaque directory attribute for %s", PathB());
      if (auto s = WriteOpaque(e.dir_b.get(), pathutil::Join(layerB_, rel_)); !s) {
        return Failf("failed to set opaque directory attribute for %s: %w", PathB(), s.error());
      }
      return {};
    }
    case MergeMode::Move:
      logger().Debugf("Move directory %s to %s", PathC(), PathB());
      return MoveDirectory(LocC(e), LocB(e));
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

Status MergeRun::mergeRegularFile(Entry& e) {
  if (e.typeB != FileType::NotExist) {
    if (auto s = removeB(e); !s) return s;
  }
  switch (mode_) {
    case MergeMode::HardLink: {
      logger().Debugf("Link file %s to %s", PathC(), PathB());
      auto s = LinkFile(LocC(e), LocB(e));
      if (s) return {};
      logger().Warningf("Failed to link file from %s to %s: %v, fallback to copy", PathC(), PathB(),
                        s.error());
      [[fallthrough]];
    }
    case MergeMode::Copy:
      if (auto s = CopyEntry(ctx_, LocC(e), LocB(e), e.typeC, e.have_st_c ? &e.st_c : nullptr,
                             CreatedIn(*e.parent));
          !s) {
        return Failf("failed to copy from %s to %s: %w", PathC(), PathB(), s.error());
      }
      return {};
    case MergeMode::Move:
      logger().Debugf("Move file %s to %s", PathC(), PathB());
      return MoveFile(LocC(e), LocB(e));
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

}  // namespace orvane::overlay
