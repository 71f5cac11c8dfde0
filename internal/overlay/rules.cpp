// The per-entry rules of a merge: whiteouts, directories, opaque directories
// and every other entry.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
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
  if (auto s = checkB(e); !s) return Fail(s.error());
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

Status MergeRun::checkB(Entry& e) {
  // A directory of B is only changed, replaced or entered when it lies on
  // B's own mount and does not hold layer C.
  if (!IsDirType(e.typeB)) return {};
  std::string p = pathutil::Join(layerB_, rel_);
  Status s = guard_.CheckDir(e.st_b, p);
  if (s && !guard_.mounts.empty()) {
    for (const auto& m : guard_.mounts) {
      if (m == rel_) {
        s = Fail(SysError("openat", p, EXDEV));
        break;
      }
    }
  }
  if (!s) {
    e.no_descend = true;
    if (s.error().Is(ErrLayersOverlap())) return s;
    return Failf("refusing to cross the mount point %s: %w", p, s.error());
  }
  return {};
}

Status MergeRun::prepareReplace(Entry& e) {
  // Logged where the old entry used to be removed; it now goes only once
  // its replacement stands in its place.
  logger().Debugf("Remove all %s", PathB());
  if (IsDirType(e.typeB)) {
    if (auto s = guard_.CheckNoMountBelow(rel_, layerB_); !s) {
      return Failf("failed to remove file %s: %w", pathutil::Join(layerB_, rel_), s.error());
    }
  }
  return {};
}

Status MergeRun::removeB(Entry& e) {
  if (auto s = prepareReplace(e); !s) return s;
  e.dir_b.Reset();
  std::string p = pathutil::Join(layerB_, rel_);
  unsigned char dtype =
      IsDirType(e.typeB) ? static_cast<unsigned char>(DT_DIR) : DtypeOf(e.st_b.st_mode);
  Status s = e.parent->b ? RemoveEntry(e.parent->b.get(), e.name, dtype, p, &guard_, temps_)
                         : Status(Fail(SysError("unlinkat", p, e.parent->b_errno)));
  if (!s) return Failf("failed to remove file %s: %w", p, s.error());
  return {};
}

Loc MergeRun::TmpB(const Entry& e, const char* tmp) const {
  Loc l = LocB(e);
  l.name = tmp;
  return l;
}

void MergeRun::dropTemp(Entry& e, const char* tmp, bool is_dir) {
  if (!e.parent->b) return;
  std::string p = pathutil::Join(layerB_, rel_);
  (void)RemoveTree(e.parent->b.get(), tmp, is_dir ? DT_DIR : DT_UNKNOWN, p, &guard_);
}

Status MergeRun::put(Entry& e, const char* tmp, bool new_is_dir, bool drop_on_failure) {
  // Without B's directory nothing could have been made.
  if (!e.parent->b) return {};
  OldEntry old = e.typeB == FileType::NotExist ? OldEntry::kNone
                 : IsDirType(e.typeB)          ? OldEntry::kDir
                                               : OldEntry::kNonDir;
  std::string p = pathutil::Join(layerB_, rel_);
  if (old == OldEntry::kDir) e.dir_b.Reset();
  Status s = Install(e.parent->b.get(), tmp, e.name, old, new_is_dir, p, &guard_, temps_);
  if (!s) {
    struct stat st;
    if (s.error().OwnErrno() == ENOENT &&
        ::fstatat(e.parent->b.get(), tmp, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // Nothing was made (a source that vanished, a class that is not
      // copied): B keeps what it has.
      return {};
    }
    if (s.error().OwnErrno() != 0) {
      if (drop_on_failure) dropTemp(e, tmp, new_is_dir);
      return Failf("failed to replace %s: %w", p, s.error());
    }
    return s;
  }
  if (old == OldEntry::kNonDir && !new_is_dir && e.st_b.st_nlink > 1) {
    // A rename between two names of one file changes nothing: the old entry
    // already was the new one, and the temporary name goes.
    (void)::unlinkat(e.parent->b.get(), tmp, 0);
  }
  return {};
}

Status MergeRun::moveOver(Entry& e, bool is_dir) {
  // In the move mode C's entry must never wait under a temporary name in B,
  // where a later run would take it for a leftover: B's old entry goes aside
  // instead, and comes back if the move fails. A kill in between leaves the
  // name empty and C's entry in C, which the next run moves.
  std::string p = pathutil::Join(layerB_, rel_);
  const char* aside = temps_.Next();
  int dir = e.parent->b.get();
  e.dir_b.Reset();
  if (::renameat2(dir, e.name, dir, aside, RENAME_NOREPLACE) != 0 &&
      (errno != EINVAL || ::renameat(dir, e.name, dir, aside) != 0)) {
    return Failf("failed to remove file %s: %w", p, SysError("rename", p, errno));
  }
  Status s = is_dir ? MoveDirectory(LocC(e), LocB(e)) : MoveFile(LocC(e), LocB(e));
  if (!s) {
    (void)::renameat(dir, aside, dir, e.name);
    return s;
  }
  if (auto r = RemoveTree(dir, aside, IsDirType(e.typeB) ? DT_DIR : DT_UNKNOWN, p, &guard_); !r) {
    return Failf("failed to remove file %s: %w", pathutil::Join(layerB_, rel_), r.error());
  }
  return {};
}

Status MergeRun::checkMetacopy(Entry& e) {
  if (xattrutil::HasXattr(ctx_, LocC(e), kMetacopyXattr)) {
    return Fail(MetacopyError(pathutil::Join(layerC_, rel_)));
  }
  return {};
}

Status MergeRun::copyEntry(Entry& e, const char* tmp) {
  ctx_.copied_multi = false;
  Status s = CopyEntry(ctx_, LocC(e), TmpB(e, tmp), e.typeC, e.have_st_c ? &e.st_c : nullptr,
                       CreatedIn(*e.parent));
  if (!s) return Failf("failed to copy from %s to %s: %w", PathC(), PathB(), s.error());
  bool multi = ctx_.copied_multi;
  auto key = ctx_.copied_key;
  ino_t ino = ctx_.copied_ino;
  if (auto p = put(e, tmp, false); !p) return p;
  if (multi) links_[key] = {rel_, ino};
  return {};
}

Status MergeRun::mergeWhiteoutFile(Entry& e) {
  bool exists = OverlayABExists(e.typeA, e.typeB);
  logger().Debugf("overlay(A,B) exists: %v", exists);
  if (exists) {
    if (e.typeB != FileType::NotExist && e.typeA == FileType::NotExist) {
      if (auto s = removeB(e); !s) return s;
    } else if (e.typeB != FileType::NotExist) {
      // B's entry gives way to the whiteout in one step.
      if (auto s = prepareReplace(e); !s) return s;
      const char* tmp = temps_.Next();
      logger().Debugf("Create whiteout file %s", PathB());
      if (auto s = CreateWhiteoutFile(TmpB(e, tmp)); !s) {
        return Failf("failed to create whiteout file %s: %w", PathB(), s.error());
      }
      if (auto s = put(e, tmp, false); !s) return s;
    } else if (e.typeA != FileType::NotExist) {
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
    e.b_created = true;
  }
  return syncDirectoryMetadata(e, e.typeB != FileType::NotExist);
}

Status MergeRun::recreateAsDirectory(Entry& e) {
  // The new directory is made whole under a temporary name, unless nothing
  // stands at its name and there is no marker to set: a directory of C
  // whose metadata a killed run left unsynced is synced by the next run.
  bool replace = e.typeB != FileType::NotExist;
  bool staged = replace || IsDirType(e.typeA);
  if (replace) {
    if (auto s = prepareReplace(e); !s) return s;
  }
  FileType old_type = e.typeB;
  e.typeB = FileType::NotExist;
  const char* tmp = staged ? temps_.Next() : e.name;
  Loc at = TmpB(e, tmp);
  if (auto s = CreateDirectory(at); !s) {
    return Failf("failed to create directory %s: %w", PathB(), s.error());
  }
  e.b_created = true;
  auto fail = [&](Status s) {
    if (staged) {
      e.dir_b.Reset();
      dropTemp(e, tmp, true);
    }
    return s;
  };
  if (staged) {
    e.dir_b.Reset(::openat(e.parent->b.get(), tmp, kDirOpenFlags));
    if (!e.dir_b) {
      std::string p = pathutil::Join(layerB_, rel_);
      return fail(
          Failf("failed to sync directory metadata for %s: %w", p, SysError("open", p, errno)));
    }
  }
  if (auto s = syncDirectoryMetadata(e, false); !s) {
    return fail(Failf("failed to sync directory metadata for %s: %w", PathB(), s.error()));
  }
  if (IsDirType(e.typeA)) {
    logger().Debugf("Set opaque directory attribute for %s", PathB());
    if (auto s = WriteOpaque(e.dir_b.get(), pathutil::Join(layerB_, rel_)); !s) {
      return fail(Failf("failed to set opaque directory attribute for %s: %w", PathB(), s.error()));
    }
  }
  if (staged) {
    e.typeB = old_type;
    Status s = put(e, tmp, true);
    e.typeB = FileType::NotExist;
    if (!s) return s;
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
    s = file::SyncMetadata(ctx_, e.st_c, Loc::Open(e.dir_c.get(), {}), path_c,
                           Loc::Open(e.dir_b.get(), {}), path_b,
                           {.current = current,
                            .ignore_not_exist = false,
                            .remove_extra = remove_extra,
                            .filter = xattrutil::Filter::kOverlay});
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
    if (auto s = prepareReplace(e); !s) return s;
  }
  // C's tree is built (or moved) under a temporary name and then takes the
  // place of B's entry in one step.
  switch (mode_) {
    case MergeMode::HardLink:
    case MergeMode::Copy: {
      const char* tmp = temps_.Next();
      bool link = mode_ == MergeMode::HardLink;
      logger().Debugf(link ? "Link directory %s to %s" : "Copy directory %s to %s", PathC(),
                      PathB());
      sys::UniqueFd made;
      Status s = LinkOrCopyDir(ctx_, e.dir_c.get(), LocC(e), TmpB(e, tmp), link,
                               InheritsAcls(*e.parent), &made, &b_chain_);
      if (!s && link && s.error().HasErrno(EXDEV)) {
        // Across file systems the tree is copied, as single files are.
        logger().Warningf("Failed to link directory from %s to %s: %v, fallback to copy", PathC(),
                          PathB(), s.error());
        dropTemp(e, tmp, true);
        s = LinkOrCopyDir(ctx_, e.dir_c.get(), LocC(e), TmpB(e, tmp), false,
                          InheritsAcls(*e.parent), &made, &b_chain_, true);
        link = false;
      }
      if (!s) {
        dropTemp(e, tmp, true);
        if (s.error().Is(ErrLayersOverlap())) return s;
        return Failf(link ? "failed to link directory from %s to %s: %w"
                          : "failed to copy directory from %s to %s: %w",
                     PathC(), PathB(), s.error());
      }
      logger().Debugf("Set opaque directory attribute for %s", PathB());
      if (auto w = WriteOpaque(made.get(), pathutil::Join(layerB_, rel_)); !w) {
        dropTemp(e, tmp, true);
        return Failf("failed to set opaque directory attribute for %s: %w", PathB(), w.error());
      }
      if (auto p = put(e, tmp, true); !p) return p;
      e.dir_b = std::move(made);
      for (auto& [key, copy] : ctx_.tree_links) {
        links_[key] = {rel_ + "/" + copy.rel, copy.ino};
      }
      return {};
    }
    case MergeMode::Move: {
      logger().Debugf("Move directory %s to %s", PathC(), PathB());
      if (e.typeB == FileType::NotExist) return MoveDirectory(LocC(e), LocB(e));
      return moveOver(e, true);
    }
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

Status MergeRun::mergeRegularFile(Entry& e) {
  if (e.typeB != FileType::NotExist) {
    if (auto s = prepareReplace(e); !s) return s;
  }
  // A metadata-only copy has no data of its own: B keeps its entry. The copy
  // mode asks on the file it opens.
  if (e.typeC == FileType::Regular && mode_ != MergeMode::Copy) {
    if (auto s = checkMetacopy(e); !s) return s;
  }
  switch (mode_) {
    case MergeMode::HardLink: {
      logger().Debugf("Link file %s to %s", PathC(), PathB());
      // A new name is made by one link; a replacement under a temporary
      // name first.
      const char* tmp = e.typeB == FileType::NotExist ? e.name : temps_.Next();
      auto s = LinkFile(LocC(e), TmpB(e, tmp));
      if (s) return tmp == e.name ? Status{} : put(e, tmp, false);
      logger().Warningf("Failed to link file from %s to %s: %v, fallback to copy", PathC(), PathB(),
                        s.error());
      return copyEntry(e, temps_.Next());
    }
    case MergeMode::Copy:
      return copyEntry(e, temps_.Next());
    case MergeMode::Move: {
      logger().Debugf("Move file %s to %s", PathC(), PathB());
      if (!IsDirType(e.typeB)) {
        // A rename puts the file over a non-directory in one step.
        auto s = MoveFile(LocC(e), LocB(e));
        if (s && e.typeB != FileType::NotExist && e.st_b.st_nlink > 1) {
          struct stat st;
          if (::fstatat(e.parent->c.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_dev == e.st_b.st_dev && st.st_ino == e.st_b.st_ino) {
            (void)::unlinkat(e.parent->c.get(), e.name, 0);
          }
        }
        return s;
      }
      return moveOver(e, false);
    }
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

}  // namespace orvane::overlay
