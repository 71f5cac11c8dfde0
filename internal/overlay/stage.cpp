#include "internal/overlay/stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "internal/overlay/apply.h"
#include "internal/overlay/logger.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace orvane::overlay {
namespace {

// `path` (relative to B) is `rel` or lies below it; "" is B's root.
bool IsBelow(std::string_view path, std::string_view rel) {
  return rel.empty() || pathutil::IsWithin(rel, path);
}

}  // namespace

bool IsTempName(const char* name) {
  return std::strncmp(name, kTempPrefix.data(), kTempPrefix.size()) == 0;
}

namespace {
std::atomic<unsigned long> g_temp_counter{0};
}  // namespace

TempName::TempName() : pid_(static_cast<long>(::getpid())) {}

TempName::Name TempName::NextName() const {
  Name n;
  std::snprintf(n.buf, sizeof(n.buf), "%.*s%ld.%lu", static_cast<int>(kTempPrefix.size()),
                kTempPrefix.data(), pid_,
                g_temp_counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return n;
}

const Error& ErrLayersOverlap() {
  static const Error kErr = Error::New("layers B and C overlap");
  return kErr;
}

Status BGuard::CheckDir(int fd, const struct stat& st, std::string_view path) const {
  if (Contains(c_chain, DirId::Of(st))) {
    return Failf("directory %s of layer B holds layer C: %w", path, ErrLayersOverlap());
  }
  return mount.CheckDir(fd, st, path);
}

Status BGuard::CheckEntry(int dir, const char* name, const struct stat& st, std::string_view path,
                          const file::FsIdentity* id) const {
  if (Contains(c_chain, DirId::Of(st))) {
    return Failf("directory %s of layer B holds layer C: %w", path, ErrLayersOverlap());
  }
  auto same = id != nullptr ? mount.CheckIdentity(*id, path) : mount.Check(dir, name, path, &st);
  if (!same && !same.error().HasErrno(ENOENT)) return Fail(same.error());
  return {};
}

Status BGuard::CheckNoMountBelow(std::string_view rel, std::string_view root) const {
  for (const auto& m : mounts) {
    if (IsBelow(m, rel)) {
      std::string p = std::string(root) + "/" + m;
      return Failf("%s is a mount point: %w", p, Error::Sys("openat", p, EXDEV));
    }
  }
  return {};
}

std::vector<std::string> MountsBelow(const std::string& real_root) {
  std::vector<std::string> out;
  auto records = mount::ReadMountInfo(mount::kSelfMountInfo);
  if (!records) return out;
  std::string prefix = real_root == "/" ? "/" : real_root + "/";
  for (const mount::MountInfoRecord& r : *records) {
    const std::string& mp = r.MountPoint;
    if (mp.size() > prefix.size() && mp.starts_with(prefix))
      out.push_back(mp.substr(prefix.size()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

Status RemoveOld(int dir, const char* aside, bool is_dir, std::string_view path,
                 const BGuard* guard) {
  std::string p(path);
  Status s = RemoveTreeInB(dir, aside, is_dir ? DT_DIR : DT_UNKNOWN, p, guard);
  if (!s) return Failf("failed to remove file %s: %w", path, s.error());
  return {};
}

}  // namespace

Status Install(int dir, const char* tmp, const char* name, OldEntry old, bool new_is_dir,
               std::string_view path, const BGuard* guard, const TempName& names, bool& old_left) {
  old_left = false;
  if (old == OldEntry::kNone) {
    if (file::RenameNoReplace(dir, tmp, dir, name) != 0)
      return Fail(Error::Sys("rename", path, errno));
    return {};
  }
  if (::renameat2(dir, tmp, dir, name, RENAME_EXCHANGE) == 0) {
    // The old entry now carries the temporary name.
    old_left = true;
    return {};
  }
  if (old == OldEntry::kNonDir && !new_is_dir) {
    // One rename puts a non-directory over another where the file system
    // cannot exchange, or where the old name is already gone.
    if (errno != EINVAL && errno != ENOENT) return Fail(Error::Sys("rename", path, errno));
    if (::renameat(dir, tmp, dir, name) != 0) return Fail(Error::Sys("rename", path, errno));
    old_left = true;
    return {};
  }
  if (errno != EINVAL) return Fail(Error::Sys("rename", path, errno));
  // Without an exchange: the old entry goes aside first, and comes back if
  // the new one cannot take its place.
  const TempName::Name aside = names.NextName();
  if (file::RenameNoReplace(dir, name, dir, aside.c_str()) != 0)
    return Fail(Error::Sys("rename", path, errno));
  if (::renameat(dir, tmp, dir, name) != 0) {
    int err = errno;
    (void)::renameat(dir, aside.c_str(), dir, name);
    return Fail(Error::Sys("rename", path, err));
  }
  return RemoveOld(dir, aside.c_str(), old == OldEntry::kDir, path, guard);
}

Status RemoveEntry(int dir, const char* name, unsigned char dtype, std::string_view path,
                   const BGuard* guard, const TempName& names) {
  if (dtype != DT_DIR) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return Fail(Error::Sys("unlinkat", path, errno));
  }
  const TempName::Name aside_name = names.NextName();
  const char* aside = aside_name.c_str();
  if (file::RenameNoReplace(dir, name, dir, aside) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("rename", path, errno));
  }
  std::string p(path);
  return RemoveTreeInB(dir, aside, DT_DIR, p, guard);
}

Status Applier::CheckBEntryRemovable(Item& e) {
  // Logged where the old entry used to be removed; it now goes only once
  // its replacement stands in its place.
  logger().Debugf("Remove all %s", layers_.PathB(e));
  if (IsDirType(e.typeB)) {
    if (auto s = guard_.CheckNoMountBelow(e.rel, layers_.b); !s) {
      return Failf("failed to remove file %s: %w", pathutil::Join(layers_.b, e.rel), s.error());
    }
  }
  return {};
}

Status Applier::RemoveB(Item& e) {
  if (auto s = CheckBEntryRemovable(e); !s) return s;
  e.seen.dir_b.Reset();
  std::string p = pathutil::Join(layers_.b, e.rel);
  if (auto t = AwaitTurn(e); !t) return t;
  if (e.b && !IsDirType(e.typeB)) {
    // The name goes at once; the file is unlinked beside the walk, as a
    // replaced one is.
    const TempName::Name aside = e.tools->temps.NextName();
    if (file::RenameNoReplace(e.DirB(), e.name, e.DirB(), aside.c_str()) == 0) {
      removals_.Add(e.b, aside.c_str(), p);
      return {};
    }
    if (errno == ENOENT) return {};
  }
  unsigned char dtype = IsDirType(e.typeB) ? static_cast<unsigned char>(DT_DIR)
                        : e.seen.st_b      ? DtypeOf(e.seen.st_b->st_mode)
                                           : static_cast<unsigned char>(DT_UNKNOWN);
  Status s = e.b ? RemoveEntry(e.DirB(), e.name, dtype, p, &guard_, e.tools->temps)
                 : Status(Fail(Error::Sys("unlinkat", p, e.b_errno)));
  if (!s) return Failf("failed to remove file %s: %w", p, s.error());
  return {};
}

file::Entry Applier::TmpB(const Item& e, const char* tmp) const {
  file::Entry l = layers_.LocB(e);
  l.name = tmp;
  return l;
}

void Applier::DropTemp(Item& e, const char* tmp, bool is_dir) {
  if (!e.b) return;
  std::string p = pathutil::Join(layers_.b, e.rel);
  (void)RemoveTreeInB(e.DirB(), tmp, is_dir ? DT_DIR : DT_UNKNOWN, p, &guard_);
}

Status Applier::Put(Item& e, const char* tmp, FileType old_type, bool new_is_dir) {
  // Without B's directory nothing could have been made.
  if (!e.b) return {};
  OldEntry old = old_type == FileType::NotExist ? OldEntry::kNone
                 : IsDirType(old_type)          ? OldEntry::kDir
                                                : OldEntry::kNonDir;
  std::string p = pathutil::Join(layers_.b, e.rel);
  if (auto t = AwaitTurn(e); !t) {
    DropTemp(e, tmp, new_is_dir);
    return t;
  }
  if (old == OldEntry::kDir) e.seen.dir_b.Reset();
  // What a replacement sets aside is removed beside the walk: freeing a
  // file's blocks may wait for the device.
  bool left = false;
  Status s = Install(e.DirB(), tmp, e.name, old, new_is_dir, p, &guard_, e.tools->temps, left);
  if (!s) {
    struct stat st;
    if (s.error().OwnErrno() == ENOENT && ::fstatat(e.DirB(), tmp, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      // Nothing was made (a source that vanished, a class that is not
      // copied): B keeps what it has.
      return {};
    }
    if (s.error().OwnErrno() != 0) {
      DropTemp(e, tmp, new_is_dir);
      return Failf("failed to replace %s: %w", p, s.error());
    }
    return s;
  }
  if (left) removals_.Add(e.b, tmp, p, old == OldEntry::kDir ? &guard_ : nullptr);
  return {};
}

Status Applier::MoveOver(Item& e, bool is_dir) {
  // In the move mode C's entry must never wait under a temporary name in B,
  // where a later run would take it for a leftover: B's old entry goes aside
  // instead, and comes back if the move fails. A kill in between leaves the
  // name empty and C's entry in C, which the next run moves.
  std::string p = pathutil::Join(layers_.b, e.rel);
  auto aside_name = e.tools->temps.NextName();
  const char* aside = aside_name.c_str();
  int dir = e.DirB();
  e.seen.dir_b.Reset();
  if (file::RenameNoReplace(dir, e.name, dir, aside) != 0) {
    int err = errno;
    return Failf("failed to remove file %s: %w", p, Error::Sys("rename", p, err));
  }
  Status s = is_dir ? MoveDirectory(layers_.LocC(e), layers_.LocB(e))
                    : MoveFile(layers_.LocC(e), layers_.LocB(e));
  if (!s) {
    (void)::renameat(dir, aside, dir, e.name);
    return s;
  }
  if (auto r = RemoveTreeInB(dir, aside, IsDirType(e.typeB) ? DT_DIR : DT_UNKNOWN, p, &guard_);
      !r) {
    return Failf("failed to remove file %s: %w", pathutil::Join(layers_.b, e.rel), r.error());
  }
  return {};
}

Status Applier::CreateWhiteout(Item& e) {
  if (auto t = AwaitTurn(e); !t) return t;
  if (auto s = CreateWhiteoutFile(layers_.LocB(e)); !s) {
    return Failf("failed to create whiteout file %s: %w", layers_.PathB(e), s.error());
  }
  return {};
}

}  // namespace orvane::overlay
