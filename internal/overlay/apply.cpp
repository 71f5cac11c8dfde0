#include "internal/overlay/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "internal/overlay/decide.h"
#include "internal/overlay/logger.h"
#include "internal/overlay/primitives.h"

namespace orvane::overlay {

const Error& ErrStopped() {
  static const Error kErr = Error::New("merge stopped");
  return kErr;
}

void Item::Own() {
  turn.name = name;
  turn.rel = rel;
  name = turn.name.c_str();
  rel = turn.rel;
}

DstState Applier::CreatedIn(Item& e) {
  if (e.seen.created) return *e.seen.created;
  // A new file belongs to the creator. Its group is the creator's, or the
  // directory's (set-group-ID directories, file systems mounted with grpid):
  // known for certain only when the two agree.
  DstState s;
  s.inherits_acls = InheritsAcls(e);
  if (e.b_dir == nullptr) return s;
  const DstState& dir = e.b_dir->owner;
  if (!dir.owner_known || dir.gid != egid_) return s;
  s.owner_known = true;
  s.uid = euid_;
  s.gid = egid_;
  return s;
}

bool Applier::InheritsAcls(Item& e) const {
  // Away from the walk thread the answer came with the entry.
  if (e.b_dir == nullptr) return e.seen.created && e.seen.created->inherits_acls;
  std::optional<bool>& acl = e.b_dir->default_acl;
  if (!acl) {
    // Asked once per directory of B, and only where an entry is created. A
    // failure other than "none there" counts as an ACL: removing one that is
    // not there costs a call, keeping one that is there would widen access.
    acl = e.b && (::fgetxattr(e.DirB(), kAclDefaultXattr, nullptr, 0) >= 0 ||
                  (errno != ENODATA && errno != EOPNOTSUPP));
  }
  return *acl;
}

Status Applier::AwaitTurn(Item& e) const {
  if (e.turn.seq == 0 || e.turn.has_turn) return {};
  if (!order_.AwaitTurn(e.turn.seq)) return Fail(ErrStopped());
  e.turn.has_turn = true;
  return {};
}

Result<Descend> Applier::Apply(Item& e, const Plan& plan) {
  Status s = plan.replaces ? CheckBEntryRemovable(e) : Status{};
  if (s) {
    switch (plan.step) {
      case Step::kKeep:
        break;
      case Step::kRemove:
        s = RemoveB(e);
        break;
      case Step::kWhiteout:
        s = PutWhiteout(e, plan.placement == Placement::kStaged);
        break;
      case Step::kSyncDir:
        s = syncDirectoryAttributes(e, plan);
        break;
      case Step::kNewDir:
        s = recreateAsDirectory(e, plan);
        break;
      case Step::kTree:
        s = mergeOpaqueDirectory(e, plan);
        break;
      case Step::kEntry:
        s = mergeRegularFile(e, plan);
        break;
    }
  }
  if (!s) {
    if (plan.step == Step::kTree) {
      return Failf("failed to merge opaque directory %s: %w", layers_.PathC(e), s.error());
    }
    if (plan.step == Step::kNewDir && !plan.shows) {
      // Nothing showed at the name: B was to get a directory of its own.
      return Failf("failed to recreate directory %s: %w", layers_.PathB(e), s.error());
    }
    return Fail(s.error());
  }
  if (plan.remove_c) {
    if (auto r = RemoveC(e); !r) return Fail(r.error());
  }
  return plan.descend ? Descend::kYes : Descend::kNo;
}

Status Applier::CheckMetacopy(Item& e) {
  return xattrutil::RefuseMetacopy(e.tools->ctx, layers_.LocC(e), {layers_.c, e.rel});
}

Status Applier::CopyIntoB(Item& e, const char* tmp, bool staged) {
  // A name B does not have yet is made in place once the entry's turn has
  // come: a regular file is copied unnamed and named in one link (a kill
  // before leaves nothing), the other classes are created private and then
  // given their metadata (a kill in between leaves an entry that the next
  // run replaces, as it replaces every entry of B that C has). Only a
  // replacement goes through a temporary name.
  const bool in_place = !staged;
  if (in_place && e.typeC != FileType::Regular) {
    if (auto t = AwaitTurn(e); !t) return t;
  }
  const std::function<Status()> turn = [this, &e] { return AwaitTurn(e); };
  // A regular file the walk opened is copied from that descriptor.
  file::Entry src = layers_.LocC(e);
  src.fd = e.seen.file_c.get();
  auto copied =
      CopyEntry(e.tools->ctx, src, in_place ? layers_.LocB(e) : TmpB(e, tmp), e.typeC,
                e.seen.st_c ? &*e.seen.st_c : nullptr, CreatedIn(e), in_place ? &turn : nullptr);
  if (!copied) {
    if (copied.error().Is(ErrStopped())) return Fail(ErrStopped());
    return Failf("failed to copy from %s to %s: %w", layers_.PathC(e), layers_.PathB(e),
                 copied.error());
  }
  if (!in_place) {
    if (auto p = Put(e, tmp, e.typeB, false); !p) return p;
  }
  if (copied->multi) links_[copied->key] = {std::string(e.rel), copied->ino};
  return {};
}

Status Applier::PutWhiteout(Item& e, bool staged) {
  logger().Debugf("Create whiteout file %s", layers_.PathB(e));
  if (!staged) return CreateWhiteout(e);
  // B's entry gives way to the whiteout in one step.
  auto tmp_name = e.tools->temps.NextName();
  const char* tmp = tmp_name.c_str();
  if (auto s = CreateWhiteoutFile(TmpB(e, tmp)); !s) {
    return Failf("failed to create whiteout file %s: %w", layers_.PathB(e), s.error());
  }
  return Put(e, tmp, e.typeB, false);
}

Status Applier::RemoveC(Item& e) {
  logger().Debugf("Remove %s", layers_.PathC(e));
  if (::unlinkat(e.DirC(), e.name, 0) != 0) {
    int err = errno;
    if (err != ENOENT) {
      std::string p = pathutil::Join(layers_.c, e.rel);
      return Failf("failed to remove file %s: %w", p, Error::Sys("unlinkat", p, err));
    }
  }
  return {};
}

Status Applier::syncDirectoryAttributes(Item& e, const Plan& plan) {
  if (auto t = AwaitTurn(e); !t) return t;
  // B's directory is made at its name where it has none.
  const bool made = plan.placement == Placement::kAtName;
  if (made) {
    if (auto s = CreateDirectory(layers_.LocB(e)); !s) {
      return Failf("failed to create directory %s: %w", layers_.PathB(e), s.error());
    }
    e.seen.b_created = true;
  }
  return syncDirectoryMetadata(e, !made);
}

Status Applier::recreateAsDirectory(Item& e, const Plan& plan) {
  // The new directory is made whole under a temporary name, unless nothing
  // stands at its name and there is no marker to set: a directory of C
  // whose metadata a killed run left unsynced is synced by the next run.
  // B's entry at the name is never a directory (one that shows is synced
  // instead): the metadata sync below treats the directory as new.
  const bool staged = plan.placement == Placement::kStaged;
  auto tmp_name = e.tools->temps.NextName();
  const char* tmp = staged ? tmp_name.c_str() : e.name;
  file::Entry at = TmpB(e, tmp);
  if (!staged) {
    if (auto t = AwaitTurn(e); !t) return t;
  }
  if (auto s = CreateDirectory(at); !s) {
    return Failf("failed to create directory %s: %w", layers_.PathB(e), s.error());
  }
  e.seen.b_created = true;
  auto fail = [&](Status s) {
    if (staged) {
      e.seen.dir_b.Reset();
      DropTemp(e, tmp, true);
    }
    return s;
  };
  if (staged) {
    e.seen.dir_b.Reset(::openat(e.DirB(), tmp, kDirOpenFlags));
    if (!e.seen.dir_b) {
      int err = errno;
      std::string p = pathutil::Join(layers_.b, e.rel);
      return fail(
          Failf("failed to sync directory metadata for %s: %w", p, Error::Sys("open", p, err)));
    }
  }
  if (auto s = syncDirectoryMetadata(e, false); !s) {
    return fail(Failf("failed to sync directory metadata for %s: %w", layers_.PathB(e), s.error()));
  }
  if (plan.opaque) {
    logger().Debugf("Set opaque directory attribute for %s", layers_.PathB(e));
    if (auto s = WriteOpaque(e.seen.dir_b.get(), pathutil::Join(layers_.b, e.rel)); !s) {
      return fail(Failf("failed to set opaque directory attribute for %s: %w", layers_.PathB(e),
                        s.error()));
    }
  }
  if (staged) return Put(e, tmp, e.typeB, true);
  return {};
}

Status Applier::syncDirectoryMetadata(Item& e, bool remove_extra) {
  if (!e.seen.st_c) {
    struct stat st;
    if (::fstat(e.seen.dir_c.get(), &st) != 0) {
      int err = errno;
      std::string p = pathutil::Join(layers_.c, e.rel);
      return Failf("failed to get file info for %s: %w", p, Error::Sys("fstat", p, err));
    }
    e.seen.st_c = st;
  }
  logger().Debugf("Sync directory metadata from %s to %s", layers_.PathC(e), layers_.PathB(e));
  std::string path_b = pathutil::Join(layers_.b, e.rel);
  std::string path_c = pathutil::Join(layers_.c, e.rel);
  Status s = OpenDirB(e);
  bool default_acl = false;
  if (s) {
    // An existing directory of B keeps an owner or mode it already has; a
    // new one loses the ACLs it inherited that C's directory lacks.
    DstState current;
    if (IsDirType(e.typeB)) {
      if (e.seen.st_b) current = DstState::FromStat(*e.seen.st_b);
      current.is_dir = true;
    } else {
      current.is_dir = true;
      current.inherits_acls = InheritsAcls(e);
    }
    auto synced =
        file::SyncMetadata(e.tools->ctx, *e.seen.st_c, file::Entry::Open(e.seen.dir_c.get(), {}),
                           path_c, file::Entry::Open(e.seen.dir_b.get(), {}), path_b,
                           {.current = current,
                            .ignore_not_exist = false,
                            .remove_extra = remove_extra,
                            .filter = xattrutil::Filter::kOverlay,
                            .source_has_no_xattrs = e.seen.c_attrs && e.seen.c_attrs->none,
                            .dest_has_no_xattrs = e.seen.b_attrs && e.seen.b_attrs->none});
    if (synced) {
      default_acl = synced->default_acl;
    } else {
      s = Fail(synced.error());
    }
  }
  if (!s) {
    return Failf("failed to sync directory metadata from %s to %s: %w", path_c, path_b, s.error());
  }
  e.seen.synced_default_acl = default_acl;
  return {};
}

Status Applier::mergeOpaqueDirectory(Item& e, const Plan& plan) {
  // C's tree is built under a temporary name and then takes the place of
  // B's entry in one step; a moved tree is renamed onto the name.
  switch (plan.how) {
    case How::kLink:
    case How::kCopy: {
      auto tmp_name = e.tools->temps.NextName();
      const char* tmp = tmp_name.c_str();
      bool link = plan.how == How::kLink;
      logger().Debugf(link ? "Link directory %s to %s" : "Copy directory %s to %s",
                      layers_.PathC(e), layers_.PathB(e));
      auto made = LinkOrCopyDir(e.tools->ctx, e.seen.dir_c.get(), layers_.LocC(e), TmpB(e, tmp),
                                link, InheritsAcls(e), &b_chain_);
      if (!made && link && (made.error().HasErrno(EXDEV) || made.error().HasErrno(EMLINK))) {
        // Across file systems, or at the limit of links to one file, the
        // tree is copied, as single files are.
        ++fallbacks_;
        logger().Warningf("Failed to link directory from %s to %s: %v, fallback to copy",
                          layers_.PathC(e), layers_.PathB(e), made.error());
        DropTemp(e, tmp, true);
        made = LinkOrCopyDir(e.tools->ctx, e.seen.dir_c.get(), layers_.LocC(e), TmpB(e, tmp), false,
                             InheritsAcls(e), &b_chain_, true);
        link = false;
      }
      if (!made) {
        DropTemp(e, tmp, true);
        if (made.error().Is(ErrLayersOverlap())) return Fail(made.error());
        return Failf(link ? "failed to link directory from %s to %s: %w"
                          : "failed to copy directory from %s to %s: %w",
                     layers_.PathC(e), layers_.PathB(e), made.error());
      }
      logger().Debugf("Set opaque directory attribute for %s", layers_.PathB(e));
      if (auto w = WriteOpaque(made->dir.get(), pathutil::Join(layers_.b, e.rel)); !w) {
        DropTemp(e, tmp, true);
        return Failf("failed to set opaque directory attribute for %s: %w", layers_.PathB(e),
                     w.error());
      }
      if (auto p = Put(e, tmp, e.typeB, true); !p) return p;
      e.seen.dir_b = std::move(made->dir);
      for (auto& [key, copy] : made->links) {
        links_[key] = {pathutil::Join(e.rel, copy.rel), copy.ino};
      }
      return {};
    }
    case How::kMove: {
      logger().Debugf("Move directory %s to %s", layers_.PathC(e), layers_.PathB(e));
      if (plan.placement != Placement::kAside) {
        return MoveDirectory(layers_.LocC(e), layers_.LocB(e));
      }
      return MoveOver(e, true);
    }
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

Status Applier::FoldMetacopy(Item& e) {
  logger().Debugf("Fold metadata-only copy %s into %s", layers_.PathC(e), layers_.PathB(e));
  if (!e.seen.st_c) {
    struct stat st;
    if (::fstatat(e.DirC(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      std::string p = pathutil::Join(layers_.c, e.rel);
      return Failf("failed to get file info for %s: %w", p, Error::Sys("lstat", p, err));
    }
    e.seen.st_c = st;
  }
  const struct stat& st_c = *e.seen.st_c;
  const std::pair<dev_t, ino_t> key{st_c.st_dev, st_c.st_ino};
  auto tmp_name = e.tools->temps.NextName();
  const char* tmp = tmp_name.c_str();
  const std::string path_b = pathutil::Join(layers_.b, e.rel);
  auto done = [&]() -> Status {
    if (auto p = Put(e, tmp, e.typeB, false); !p) return p;
    return mode_ == MergeMode::Move ? RemoveC(e) : Status{};
  };
  // Further names of one file of C become links to its first fold.
  if (st_c.st_nlink > 1) {
    if (auto it = links_.find(key); it != links_.end()) {
      if (::linkat(e.tools->ctx.links_root, it->second.rel.c_str(), e.DirB(), tmp, 0) != 0) {
        int err = errno;
        return Failf("failed to link file from %s to %s: %w",
                     pathutil::Join(layers_.b, it->second.rel), path_b,
                     Error::Sys("link", path_b, err));
      }
      return done();
    }
  }
  // Its data is the lower file's of the same path: B's, else A's. The new
  // file is a copy of it, never that file itself, which B may share with A
  // or with the lower tree it was copied from.
  int data_dir = -1;
  if (e.typeB == FileType::Regular) {
    data_dir = e.DirB();
  } else if (e.typeB == FileType::NotExist) {
    data_dir = e.DirA();
  }
  sys::UniqueFd data;
  struct stat st_data {};
  if (data_dir >= 0) {
    data.Reset(::openat(data_dir, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (data && (::fstat(data.get(), &st_data) != 0 || !S_ISREG(st_data.st_mode))) data.Reset();
  }
  if (!data) {
    return Failf("cannot find the data of the metadata-only copy %s in a lower layer",
                 pathutil::Join(layers_.c, e.rel));
  }
  file::Entry src = data_dir == e.DirB() ? layers_.LocB(e) : layers_.LocA(e);
  src.fd = data.get();
  file::Context& ctx = e.tools->ctx;
  // The copy is of one lower file for one name of C: the lower file's other
  // names have copies of their own.
  const file::Context::LinkMap* saved_links = ctx.links;
  ctx.links = nullptr;
  auto copied =
      CopyEntry(ctx, src, TmpB(e, tmp), FileType::Regular, &st_data, CreatedIn(e), nullptr);
  ctx.links = saved_links;
  if (!copied) {
    DropTemp(e, tmp, false);
    return Failf("failed to copy from %s to %s: %w", src.Path(), path_b, copied.error());
  }
  DstState current = DstState::FromStat(st_data);
  // C's entry gives the metadata only, which is what it is for.
  const bool saved_refuse = ctx.refuse_metacopy;
  ctx.refuse_metacopy = false;
  auto synced = file::SyncMetadata(ctx, st_c, layers_.LocC(e), pathutil::Join(layers_.c, e.rel),
                                   TmpB(e, tmp), path_b,
                                   {.current = current,
                                    .ignore_not_exist = false,
                                    .remove_extra = true,
                                    .filter = xattrutil::Filter::kOverlay});
  ctx.refuse_metacopy = saved_refuse;
  if (!synced) {
    DropTemp(e, tmp, false);
    return Failf("failed to sync file metadata for %s: %w", path_b, synced.error());
  }
  if (st_c.st_nlink > 1) {
    struct stat st;
    if (::fstatat(e.DirB(), tmp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      links_[key] = {std::string(e.rel), st.st_ino};
    }
  }
  return done();
}

Status Applier::mergeRegularFile(Item& e, const Plan& plan) {
  if (e.seen.metacopy) return FoldMetacopy(e);
  // A metadata-only copy has no data of its own: B keeps its entry. The copy
  // mode asks on the file it opens.
  if (e.typeC == FileType::Regular && plan.how != How::kCopy) {
    if (auto s = CheckMetacopy(e); !s) return s;
  }
  const bool staged = plan.placement == Placement::kStaged;
  switch (plan.how) {
    case How::kLink:
      return LinkIntoB(e, staged);
    case How::kCopy: {
      auto tmp_name = e.tools->temps.NextName();
      return CopyIntoB(e, tmp_name.c_str(), staged);
    }
    case How::kMove: {
      logger().Debugf("Move file %s to %s", layers_.PathC(e), layers_.PathB(e));
      if (plan.placement != Placement::kAside) {
        // A rename puts the file over a non-directory in one step.
        auto s = MoveFile(layers_.LocC(e), layers_.LocB(e));
        if (s && e.typeB != FileType::NotExist && e.seen.st_b && e.seen.st_b->st_nlink > 1) {
          struct stat st;
          if (::fstatat(e.DirC(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_dev == e.seen.st_b->st_dev && st.st_ino == e.seen.st_b->st_ino) {
            (void)::unlinkat(e.DirC(), e.name, 0);
          }
        }
        return s;
      }
      return MoveOver(e, false);
    }
    default:
      return Failf("invalid merge mode: %s", mode_);
  }
}

bool Applier::CopiesGroup(Item& e) {
  if (e.typeC != FileType::Regular) return false;
  if (!e.seen.st_c) {
    struct stat st;
    if (::fstatat(e.DirC(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    e.seen.st_c = st;
  }
  if (e.seen.st_c->st_nlink < 2) return false;
  const std::pair<dev_t, ino_t> key{e.seen.st_c->st_dev, e.seen.st_c->st_ino};
  if (links_.count(key) != 0) return true;  // its first name was copied
  if (linked_groups_.count(key) != 0) return false;
  // Every name of the group in B adds a link to C's inode: where that would
  // pass the file system's limit, the whole group is copied (and its copies
  // linked to each other) rather than split between two inodes.
  if (link_max_ > 0 && static_cast<long>(e.seen.st_c->st_nlink) > link_max_ / 2) return true;
  linked_groups_.insert(key);
  return false;
}

Status Applier::LinkIntoB(Item& e, bool staged) {
  auto copy_instead = [&]() {
    ++fallbacks_;
    auto copy_name = e.tools->temps.NextName();
    return CopyIntoB(e, copy_name.c_str(), staged);
  };
  if (links_fail_ || CopiesGroup(e)) {
    logger().Debugf("Copy file %s to %s", layers_.PathC(e), layers_.PathB(e));
    return copy_instead();
  }
  logger().Debugf("Link file %s to %s", layers_.PathC(e), layers_.PathB(e));
  // A new name is made by one link; a replacement under a temporary name
  // first.
  auto tmp_name = e.tools->temps.NextName();
  const char* tmp = staged ? tmp_name.c_str() : e.name;
  auto s = LinkFile(layers_.LocC(e), TmpB(e, tmp));
  if (s) return tmp == e.name ? Status{} : Put(e, tmp, e.typeB, false);
  logger().Warningf("Failed to link file from %s to %s: %v, fallback to copy", layers_.PathC(e),
                    layers_.PathB(e), s.error());
  // Across file systems every further link fails as well.
  if (s.error().HasErrno(EXDEV)) links_fail_ = true;
  return copy_instead();
}

Status Applier::OpenDirB(Item& e) const {
  if (e.seen.dir_b) return {};
  int err = e.b_errno;
  if (e.b) {
    e.seen.dir_b.Reset(::openat(e.DirB(), e.name, kDirOpenFlags));
    if (e.seen.dir_b) return {};
    err = errno;
  }
  std::string p = pathutil::Join(layers_.b, e.rel);
  return Fail(Error::Sys("open", p, err));
}

void Applier::RemoveStale(int b_dir, const NameList& names, std::string_view rel) const {
  // Temporary and set-aside names that a killed run left behind.
  std::string dir = pathutil::Join(layers_.b, rel);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!IsTempName(names.name(i))) continue;
    std::string p = pathutil::Join(dir, names.name(i));
    logger().Debugf("Remove stale %s", p);
    if (auto s = RemoveTreeInB(b_dir, names.name(i), names.type(i), p, &guard_); !s) {
      logger().Warningf("Failed to remove stale %s: %v", p, s.error());
    }
  }
}

}  // namespace orvane::overlay
