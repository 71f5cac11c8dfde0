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

// A's class of the entry; NotExist in a two-layer merge.
template <class E>
FileType TypeA(const E& e) {
  return e.typeA.value_or(FileType::NotExist);
}

bool IsDirType(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

// Whether the overlay of A under B shows an entry at this one path.
bool OverlayABExists(FileType typeA, FileType typeB) {
  return (typeB != FileType::NotExist && typeB != FileType::Whiteout) ||
         (typeA != FileType::NotExist && typeB != FileType::Whiteout);
}

}  // namespace

Result<bool> MergeRun::examine(Entry& e) {
  logger().Debugf("Merge file %s", e.rel);
  if (auto s = classify(e); !s) return Fail(s.error());
  if (e.typeC == FileType::NotExist) {
    logger().Debugf("File %s does not exist, skip", PathC(e));
    return false;
  }
  logger().Debugf("typeA: %s, typeB: %s, typeC: %s", TypeA(e), e.typeB, e.typeC);
  if (auto s = checkB(e); !s) return Fail(s.error());
  return true;
}

Result<Descend> MergeRun::mergeFile(Entry& e) {
  switch (e.typeC) {
    case FileType::Whiteout:
      if (auto s = mergeWhiteoutFile(e); !s) return Fail(s.error());
      return Descend::kYes;
    case FileType::Dir:
      if (auto s = mergeDirectory(e); !s) return Fail(s.error());
      return Descend::kYes;
    case FileType::OpaqueDir:
      // The whole tree is in place: nothing below it is walked.
      if (auto s = mergeOpaqueDirectory(e); !s) {
        return Failf("failed to merge opaque directory %s: %w", PathC(e), s.error());
      }
      return Descend::kNo;
    default:
      if (auto s = mergeRegularFile(e); !s) return Fail(s.error());
      return Descend::kYes;
  }
}

Status MergeRun::checkB(Entry& e) {
  // A directory of B is only changed, replaced or entered when it lies on
  // B's own mount and does not hold layer C.
  if (!IsDirType(e.typeB)) return {};
  std::string p = pathutil::Join(layerB_, e.rel);
  // Without B's status (never, for a directory) the guard refuses.
  const struct stat none {};
  Status s = guard_.CheckDir(e.st_b ? *e.st_b : none, p);
  if (s && !guard_.mounts.empty()) {
    for (const auto& m : guard_.mounts) {
      if (m == e.rel) {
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
  logger().Debugf("Remove all %s", PathB(e));
  if (IsDirType(e.typeB)) {
    if (auto s = guard_.CheckNoMountBelow(e.rel, layerB_); !s) {
      return Failf("failed to remove file %s: %w", pathutil::Join(layerB_, e.rel), s.error());
    }
  }
  return {};
}

Status MergeRun::removeB(Entry& e) {
  if (auto s = prepareReplace(e); !s) return s;
  e.dir_b.Reset();
  std::string p = pathutil::Join(layerB_, e.rel);
  if (auto t = awaitTurn(e); !t) return t;
  unsigned char dtype = IsDirType(e.typeB) ? static_cast<unsigned char>(DT_DIR)
                        : e.st_b           ? DtypeOf(e.st_b->st_mode)
                                           : static_cast<unsigned char>(DT_UNKNOWN);
  Status s = e.b ? RemoveEntry(e.dirB(), e.name, dtype, p, &guard_, e.tools->temps)
                 : Status(Fail(SysError("unlinkat", p, e.b_errno)));
  if (!s) return Failf("failed to remove file %s: %w", p, s.error());
  return {};
}

file::Entry MergeRun::TmpB(const Entry& e, const char* tmp) const {
  file::Entry l = LocB(e);
  l.name = tmp;
  return l;
}

void MergeRun::dropTemp(Entry& e, const char* tmp, bool is_dir) {
  if (!e.b) return;
  std::string p = pathutil::Join(layerB_, e.rel);
  (void)RemoveTree(e.dirB(), tmp, is_dir ? DT_DIR : DT_UNKNOWN, p, &guard_);
}

Status MergeRun::put(Entry& e, const char* tmp, bool new_is_dir) {
  // Without B's directory nothing could have been made.
  if (!e.b) return {};
  OldEntry old = e.typeB == FileType::NotExist ? OldEntry::kNone
                 : IsDirType(e.typeB)          ? OldEntry::kDir
                                               : OldEntry::kNonDir;
  std::string p = pathutil::Join(layerB_, e.rel);
  if (auto t = awaitTurn(e); !t) {
    dropTemp(e, tmp, new_is_dir);
    return t;
  }
  if (old == OldEntry::kDir) e.dir_b.Reset();
  Status s = Install(e.dirB(), tmp, e.name, old, new_is_dir, p, &guard_, e.tools->temps);
  if (!s) {
    struct stat st;
    if (s.error().OwnErrno() == ENOENT && ::fstatat(e.dirB(), tmp, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      // Nothing was made (a source that vanished, a class that is not
      // copied): B keeps what it has.
      return {};
    }
    if (s.error().OwnErrno() != 0) {
      dropTemp(e, tmp, new_is_dir);
      return Failf("failed to replace %s: %w", p, s.error());
    }
    return s;
  }
  if (old == OldEntry::kNonDir && !new_is_dir && e.st_b && e.st_b->st_nlink > 1) {
    // A rename between two names of one file changes nothing: the old entry
    // already was the new one, and the temporary name goes.
    (void)::unlinkat(e.dirB(), tmp, 0);
  }
  return {};
}

Status MergeRun::moveOver(Entry& e, bool is_dir) {
  // In the move mode C's entry must never wait under a temporary name in B,
  // where a later run would take it for a leftover: B's old entry goes aside
  // instead, and comes back if the move fails. A kill in between leaves the
  // name empty and C's entry in C, which the next run moves.
  std::string p = pathutil::Join(layerB_, e.rel);
  auto aside_name = e.tools->temps.NextName();
  const char* aside = aside_name.c_str();
  int dir = e.dirB();
  e.dir_b.Reset();
  if (file::RenameNoReplace(dir, e.name, dir, aside) != 0) {
    return Failf("failed to remove file %s: %w", p, SysError("rename", p, errno));
  }
  Status s = is_dir ? MoveDirectory(LocC(e), LocB(e)) : MoveFile(LocC(e), LocB(e));
  if (!s) {
    (void)::renameat(dir, aside, dir, e.name);
    return s;
  }
  if (auto r = RemoveTree(dir, aside, IsDirType(e.typeB) ? DT_DIR : DT_UNKNOWN, p, &guard_); !r) {
    return Failf("failed to remove file %s: %w", pathutil::Join(layerB_, e.rel), r.error());
  }
  return {};
}

Status MergeRun::checkMetacopy(Entry& e) {
  return xattrutil::RefuseMetacopy(e.tools->ctx, LocC(e), {layerC_, e.rel});
}

Status MergeRun::copyEntry(Entry& e, const char* tmp) {
  auto copied = CopyEntry(e.tools->ctx, LocC(e), TmpB(e, tmp), e.typeC, e.st_c ? &*e.st_c : nullptr,
                          e.created ? *e.created : CreatedIn(*e.frame));
  if (!copied) {
    return Failf("failed to copy from %s to %s: %w", PathC(e), PathB(e), copied.error());
  }
  if (auto p = put(e, tmp, false); !p) return p;
  if (copied->multi) links_[copied->key] = {std::string(e.rel), copied->ino};
  return {};
}

Status MergeRun::mergeWhiteoutFile(Entry& e) {
  bool exists = OverlayABExists(TypeA(e), e.typeB);
  logger().Debugf("overlay(A,B) exists: %v", exists);
  if (exists) {
    if (e.typeB != FileType::NotExist && TypeA(e) == FileType::NotExist) {
      if (auto s = removeB(e); !s) return s;
    } else if (e.typeB != FileType::NotExist) {
      // B's entry gives way to the whiteout in one step.
      if (auto s = prepareReplace(e); !s) return s;
      auto tmp_name = e.tools->temps.NextName();
      const char* tmp = tmp_name.c_str();
      logger().Debugf("Create whiteout file %s", PathB(e));
      if (auto s = CreateWhiteoutFile(TmpB(e, tmp)); !s) {
        return Failf("failed to create whiteout file %s: %w", PathB(e), s.error());
      }
      if (auto s = put(e, tmp, false); !s) return s;
    } else if (TypeA(e) != FileType::NotExist) {
      logger().Debugf("Create whiteout file %s", PathB(e));
      if (auto t = awaitTurn(e); !t) return t;
      if (auto s = CreateWhiteoutFile(LocB(e)); !s) {
        return Failf("failed to create whiteout file %s: %w", PathB(e), s.error());
      }
    }
  }
  if (mode_ == MergeMode::Move) {
    logger().Debugf("Remove %s", PathC(e));
    if (::unlinkat(e.dirC(), e.name, 0) != 0 && errno != ENOENT) {
      std::string p = pathutil::Join(layerC_, e.rel);
      return Failf("failed to remove file %s: %w", p, SysError("remove", p, errno));
    }
  }
  return {};
}

Status MergeRun::mergeDirectory(Entry& e) {
  bool exists = OverlayABExists(TypeA(e), e.typeB);
  logger().Debugf("overlay(A,B) exists: %v", exists);
  if (exists) {
    if (IsDirType(e.typeB) || (e.typeB == FileType::NotExist && IsDirType(TypeA(e)))) {
      return syncDirectoryAttributes(e);
    }
    return recreateAsDirectory(e);
  }
  // Nothing shows at the name: B gets a directory of its own.
  if (auto s = recreateAsDirectory(e); !s) {
    return Failf("failed to recreate directory %s: %w", PathB(e), s.error());
  }
  return {};
}

Status MergeRun::syncDirectoryAttributes(Entry& e) {
  if (e.typeB == FileType::NotExist) {
    if (auto s = CreateDirectory(LocB(e)); !s) {
      return Failf("failed to create directory %s: %w", PathB(e), s.error());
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
  bool staged = replace || IsDirType(TypeA(e));
  if (replace) {
    if (auto s = prepareReplace(e); !s) return s;
  }
  FileType old_type = e.typeB;
  e.typeB = FileType::NotExist;
  auto tmp_name = e.tools->temps.NextName();
  const char* tmp = staged ? tmp_name.c_str() : e.name;
  file::Entry at = TmpB(e, tmp);
  if (auto s = CreateDirectory(at); !s) {
    return Failf("failed to create directory %s: %w", PathB(e), s.error());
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
    e.dir_b.Reset(::openat(e.dirB(), tmp, kDirOpenFlags));
    if (!e.dir_b) {
      std::string p = pathutil::Join(layerB_, e.rel);
      return fail(
          Failf("failed to sync directory metadata for %s: %w", p, SysError("open", p, errno)));
    }
  }
  if (auto s = syncDirectoryMetadata(e, false); !s) {
    return fail(Failf("failed to sync directory metadata for %s: %w", PathB(e), s.error()));
  }
  if (IsDirType(TypeA(e))) {
    logger().Debugf("Set opaque directory attribute for %s", PathB(e));
    if (auto s = WriteOpaque(e.dir_b.get(), pathutil::Join(layerB_, e.rel)); !s) {
      return fail(
          Failf("failed to set opaque directory attribute for %s: %w", PathB(e), s.error()));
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
  if (!e.st_c) {
    struct stat st;
    if (::fstat(e.dir_c.get(), &st) != 0) {
      std::string p = pathutil::Join(layerC_, e.rel);
      return Failf("failed to get file info for %s: %w", p, SysError("lstat", p, errno));
    }
    e.st_c = st;
  }
  logger().Debugf("Sync directory metadata from %s to %s", PathC(e), PathB(e));
  std::string path_b = pathutil::Join(layerB_, e.rel);
  std::string path_c = pathutil::Join(layerC_, e.rel);
  Status s = openDirB(e);
  bool default_acl = false;
  if (s) {
    // An existing directory of B keeps an owner or mode it already has; a
    // new one loses the ACLs it inherited that C's directory lacks.
    DstState current;
    if (IsDirType(e.typeB)) {
      if (e.st_b) current = DstState::FromStat(*e.st_b);
      current.is_dir = true;
    } else {
      current.is_dir = true;
      current.inherits_acls = InheritsAcls(*e.frame);
    }
    auto synced = file::SyncMetadata(e.tools->ctx, *e.st_c, file::Entry::Open(e.dir_c.get(), {}),
                                     path_c, file::Entry::Open(e.dir_b.get(), {}), path_b,
                                     {.current = current,
                                      .ignore_not_exist = false,
                                      .remove_extra = remove_extra,
                                      .filter = xattrutil::Filter::kOverlay});
    if (synced) {
      default_acl = synced->default_acl;
    } else {
      s = Fail(synced.error());
    }
  }
  if (!s) {
    return Failf("failed to sync directory metadata from %s to %s: %w", path_c, path_b, s.error());
  }
  e.synced_default_acl = default_acl;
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
      auto tmp_name = e.tools->temps.NextName();
      const char* tmp = tmp_name.c_str();
      bool link = mode_ == MergeMode::HardLink;
      logger().Debugf(link ? "Link directory %s to %s" : "Copy directory %s to %s", PathC(e),
                      PathB(e));
      auto made = LinkOrCopyDir(e.tools->ctx, e.dir_c.get(), LocC(e), TmpB(e, tmp), link,
                                InheritsAcls(*e.frame), &b_chain_);
      if (!made && link && made.error().HasErrno(EXDEV)) {
        // Across file systems the tree is copied, as single files are.
        logger().Warningf("Failed to link directory from %s to %s: %v, fallback to copy", PathC(e),
                          PathB(e), made.error());
        dropTemp(e, tmp, true);
        made = LinkOrCopyDir(e.tools->ctx, e.dir_c.get(), LocC(e), TmpB(e, tmp), false,
                             InheritsAcls(*e.frame), &b_chain_, true);
        link = false;
      }
      if (!made) {
        dropTemp(e, tmp, true);
        if (made.error().Is(ErrLayersOverlap())) return Fail(made.error());
        return Failf(link ? "failed to link directory from %s to %s: %w"
                          : "failed to copy directory from %s to %s: %w",
                     PathC(e), PathB(e), made.error());
      }
      logger().Debugf("Set opaque directory attribute for %s", PathB(e));
      if (auto w = WriteOpaque(made->dir.get(), pathutil::Join(layerB_, e.rel)); !w) {
        dropTemp(e, tmp, true);
        return Failf("failed to set opaque directory attribute for %s: %w", PathB(e), w.error());
      }
      if (auto p = put(e, tmp, true); !p) return p;
      e.dir_b = std::move(made->dir);
      for (auto& [key, copy] : made->links) {
        links_[key] = {pathutil::Join(e.rel, copy.rel), copy.ino};
      }
      return {};
    }
    case MergeMode::Move: {
      logger().Debugf("Move directory %s to %s", PathC(e), PathB(e));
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
      logger().Debugf("Link file %s to %s", PathC(e), PathB(e));
      // A new name is made by one link; a replacement under a temporary
      // name first.
      auto tmp_name = e.tools->temps.NextName();
      const char* tmp = e.typeB == FileType::NotExist ? e.name : tmp_name.c_str();
      auto s = LinkFile(LocC(e), TmpB(e, tmp));
      if (s) return tmp == e.name ? Status{} : put(e, tmp, false);
      logger().Warningf("Failed to link file from %s to %s: %v, fallback to copy", PathC(e),
                        PathB(e), s.error());
      auto copy_name = e.tools->temps.NextName();
      return copyEntry(e, copy_name.c_str());
    }
    case MergeMode::Copy: {
      auto tmp_name = e.tools->temps.NextName();
      return copyEntry(e, tmp_name.c_str());
    }
    case MergeMode::Move: {
      logger().Debugf("Move file %s to %s", PathC(e), PathB(e));
      if (!IsDirType(e.typeB)) {
        // A rename puts the file over a non-directory in one step.
        auto s = MoveFile(LocC(e), LocB(e));
        if (s && e.typeB != FileType::NotExist && e.st_b && e.st_b->st_nlink > 1) {
          struct stat st;
          if (::fstatat(e.dirC(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_dev == e.st_b->st_dev && st.st_ino == e.st_b->st_ino) {
            (void)::unlinkat(e.dirC(), e.name, 0);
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
