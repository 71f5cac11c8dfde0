#include "internal/subcmd/writable/now.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "internal/subcmd/writable/trees.h"
#include "internal/subcmd/writable/trigger.h"
#include "pkg/file/file.h"
#include "pkg/file/open_at.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

// A file system put back on top of a layer when it was mounted (a clone of
// one the overlay covers), with a clone of its own to put it back once more.
struct TopMount {
  std::string rel;
  std::string path;
  sys::UniqueFd clone;
};

// Puts `tops` from `from` on back at their places below the layer's root
// `point`, in order.
Status PlaceBack(const std::string& point, std::vector<TopMount>& tops, size_t from) {
  sys::UniqueFd top(::open(point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) {
    int err = errno;
    return Fail(Error::Sys("open", point, err));
  }
  for (size_t i = from; i < tops.size(); ++i) {
    auto at = sys::OpenBeneath(top.get(), tops[i].rel, O_PATH | O_NOFOLLOW);
    if (!at) return Fail(at.error());
    if (::move_mount(tops[i].clone.get(), "", at->get(), "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return Fail(Error::Sys("move_mount", tops[i].path, errno));
    }
  }
  return {};
}

// A failed unmount with what was put back after it.
Error Undone(Error err, const std::string& point, const Status& back) {
  if (back) return err;
  return Errorf("%v; the file systems mounted below %s could not all be put back: %v", err, point,
                back.error());
}

// Unmounts the layer on `point` (the overlay with the upper directory
// `upper`), never lazily: a layer that anything keeps busy stays mounted as
// it was. The file systems on top of it must each be a clone of one the
// layer covers (as its mount put them there); they are unmounted first, and
// put back when the layer turns out busy.
Status UnmountLayer(const std::string& point, const std::string& upper) {
  // The tree of mounts is in the identifiers and parents: the table's order
  // says nothing about it (the kernel lists mounts by identifier, and
  // identifiers are reused).
  auto table = mount::ReadMountInfo(mount::kThreadMountInfo);
  if (!table) return Fail(table.error());
  const std::vector<mount::MountInfoRecord>& ms = *table;
  const std::string option = "upperdir=" + upper;
  const mount::MountInfoRecord* layer = nullptr;
  for (const mount::MountInfoRecord& m : ms) {
    if (m.MountPoint == point && m.Type == "overlay" &&
        mount::UnescapeOctal(m.SuperOptions).find(option) != std::string::npos) {
      layer = &m;
    }
  }
  if (layer == nullptr) return {};
  // The layer's descendants, parents before children.
  std::vector<const mount::MountInfoRecord*> below;
  std::vector<std::string> ids{layer->id};
  for (size_t k = 0; k < ids.size(); ++k) {
    for (const mount::MountInfoRecord& m : ms) {
      if (m.parent == ids[k] && m.id != ids[k]) {
        below.push_back(&m);
        ids.push_back(m.id);
      }
    }
  }
  const std::string prefix = point == "/" ? "/" : point + "/";
  std::vector<TopMount> tops;
  for (const mount::MountInfoRecord* m : below) {
    const mount::MountInfoRecord& r = *m;
    if (!r.MountPoint.starts_with(prefix)) {
      return Fail(Errorf("a %s file system is mounted over its writable layer", r.Type));
    }
    // A clone shares the file system of the mount it was made from: one
    // mounted afresh has a device of its own, even with the same source
    // ("tmpfs") and root.
    bool twin = false;
    for (const mount::MountInfoRecord& b : ms) {
      if (std::find(ids.begin(), ids.end(), b.id) != ids.end()) continue;
      twin |= b.MountPoint == r.MountPoint && b.device == r.device && b.Type == r.Type &&
              b.Source == r.Source && b.Root == r.Root;
    }
    const bool stacked = std::any_of(tops.begin(), tops.end(),
                                     [&](const TopMount& t) { return t.path == r.MountPoint; });
    // What exists only on top of the layer would be lost with it.
    if (!twin || stacked) {
      return Fail(Errorf("%s is mounted on top of its writable layer", r.MountPoint));
    }
    tops.push_back(TopMount{r.MountPoint.substr(prefix.size()), r.MountPoint, {}});
  }
  for (TopMount& t : tops) {
    t.clone = sys::UniqueFd(static_cast<int>(
        ::open_tree(AT_FDCWD, t.path.c_str(),
                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW)));
    if (!t.clone) {
      int err = errno;
      return Fail(Error::Sys("open_tree", t.path, err));
    }
  }
  for (size_t i = tops.size(); i-- > 0;) {
    if (::umount2(tops[i].path.c_str(), UMOUNT_NOFOLLOW) != 0) {
      Error err = Error::Sys("umount", tops[i].path, errno);
      return Fail(Undone(std::move(err), point, PlaceBack(point, tops, i + 1)));
    }
  }
  if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) != 0) {
    Error err = Error::Sys("umount", point, errno);
    return Fail(Undone(std::move(err), point, PlaceBack(point, tops, 0)));
  }
  return {};
}

// Why a layer stays: the reason in the words of its owner.
std::string StayReason(const Error& err) {
  if (err.HasErrno(EBUSY)) {
    return format::Sprintf(
        "it is busy (a process has a file or its working directory below it): %v", err);
  }
  return err.Text();
}

// True when an overlay of the calling thread's table has its upper
// directory in a layer store.
bool AnyLayerMounted() {
  const std::string store = "/" + kStore + "/";
  for (const LayerMount& m : OverlayMounts()) {
    if (m.Upper.find(store) != std::string::npos) return true;
  }
  return false;
}

// The entries below the directory `name` of `dir` and the bytes of its
// regular files.
Status CountTree(int dir, const std::string& name, const std::string& shown, uint64_t& entries,
                 uint64_t& bytes) {
  return file::WalkAt(dir, name.c_str(), shown,
                      [&](const file::WalkEntry& e) -> Result<file::WalkAction> {
                        if (e.err != nullptr) return Fail(*e.err);
                        if (e.depth == 0) return file::WalkAction::kContinue;
                        ++entries;
                        if (e.st != nullptr && S_ISREG(e.st->st_mode)) {
                          bytes += static_cast<uint64_t>(e.st->st_size);
                        }
                        return file::WalkAction::kContinue;
                      });
}

}  // namespace

LayerState StateOfLayer(const OpenTree& t, const WritableNode& n,
                        const std::vector<LayerMount>& mounts) {
  LayerState state;
  if (auto tfd = t.dir.Open(n.Target, O_PATH | O_DIRECTORY); tfd) {
    if (auto p = sys::FdPath(tfd->get()); p) state.Target = std::move(*p);
  }
  if (auto ufd = sys::OpenBeneath(t.dir.fd(), pathutil::Join({kStore, n.Target, "upper"}),
                                  O_PATH | O_DIRECTORY);
      ufd) {
    if (auto u = sys::FdPath(ufd->get()); u) state.Upper = std::move(*u);
  }
  if (state.Upper.empty()) return state;
  for (const LayerMount& m : mounts) {
    if (m.Upper != state.Upper) continue;
    if (!state.Target.empty() && m.Point == state.Target) {
      state.Mounted = true;
    } else {
      state.InUseOn = m.Point;
    }
  }
  return state;
}

void ApplyOverlayNow(const file::Root& root, const BootPlan& plan, size_t& attempted,
                     size_t& mounted, std::vector<std::string>& read_only, NowResult& now) {
  const std::vector<OpenTree> trees =
      OpenWritableTrees(root, plan.Dirs, plan.Whitelist, &now.problems);
  const std::vector<LayerMount> mounts = OverlayMounts();
  const std::vector<std::string> elsewhere = LayersUsedElsewhere(root);
  for (const OpenTree& t : trees) {
    for (const WritableNode& n : t.tree.WritableInfo) {
      const std::string shown = pathutil::Join(t.tree.MountPoint, n.Target);
      const auto stays = [&](const Error& err) {
        logger().Warningf("%s stays read-only: %v", shown, err);
        read_only.push_back(shown);
        now.problems.push_back(Errorf("%s stays read-only: %w", shown, err));
      };
      const LayerState state = StateOfLayer(t, n, mounts);
      const bool here = state.Mounted;
      std::string in_use = state.InUseOn;
      const std::string& upper = state.Upper;
      if (here) {
        ++now.already;
        cmdutil::PrintLine(format::Sprintf("%s is writable already", shown));
        continue;
      }
      ++attempted;
      if (in_use.empty() && !upper.empty() &&
          std::find(elsewhere.begin(), elsewhere.end(), upper) != elsewhere.end()) {
        in_use = "another mount namespace";
      }
      if (!in_use.empty()) {
        // Two overlays on one upper directory corrupt it.
        stays(Errorf("its layer is in use on %s", in_use));
        continue;
      }
      if (plan.Clear) {
        if (auto c = n.Clean(t.dir); !c) {
          stays(Errorf("failed to clean writable layer: %w", c.error()));
          continue;
        }
      }
      bool skipped = false;
      if (auto m = n.Mount(t.dir, &skipped); !m) {
        stays(m.error());
        continue;
      }
      if (skipped) {
        // Mount logged why.
        read_only.push_back(shown);
        now.problems.push_back(
            Errorf("%s stays read-only: the file systems mounted below it cannot be kept visible "
                   "over a writable layer",
                   shown));
        continue;
      }
      ++mounted;
      cmdutil::PrintLine(format::Sprintf("Mounted writable layer on %s", shown));
      if (!state.Target.empty()) {
        now.made.push_back(NowEntry{std::string(kMethodOverlay), state.Target});
      }
    }
  }
}

Status EnableNow(const std::string& root_dir, const std::string& config_file, bool mount_fstab,
                 const std::vector<std::string>& white_list) {
  auto locked = OpenLocked(root_dir);
  if (!locked) return Fail(locked.error());
  const file::Root& root = locked->root;
  auto loaded = LoadConfig(config_file, root_dir);
  if (!loaded.status) return Failf("failed to load config: %w", loaded.status.error());
  // Another command may have changed the file since it was saved.
  if (!loaded.config.Conf.Enable) {
    return Fail(Error::New("the saved configuration has the writable layer disabled"));
  }
  auto plan = PlanBoot(root, loaded.config, mount_fstab, white_list);
  if (!plan) return Fail(plan.error());
  plan->Running = true;
  return ApplyPlan(root, *plan);
}

Status DisableNow(const std::string& root_dir) {
  auto locked = OpenLocked(root_dir);
  if (!locked) return Fail(locked.error());
  const file::Root& root = locked->root;
  std::vector<NowEntry> record = ReadNowRecord();
  std::vector<std::string> stays;
  const std::vector<LayerMount> layers = OwnLayerMounts(root);
  // Latest first: a layer mounted inside another one goes before it.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const std::string& point = it->Point;
    if (auto u = UnmountLayer(point, it->Upper); !u) {
      logger().Warningf("Writable layer on %s stays mounted: %v", point, u.error());
      cmdutil::PrintLine(format::Sprintf("%s stays writable until the next boot: %s", point,
                                         StayReason(u.error())));
      stays.push_back(point);
      continue;
    }
    cmdutil::PrintLine(format::Sprintf("Unmounted writable layer from %s", point));
    std::erase(record, NowEntry{std::string(kMethodOverlay), point});
  }
  // Another mount namespace's overlays are out of this one's reach.
  for (const std::string& upper : LayersUsedElsewhere(root)) {
    cmdutil::PrintLine(format::Sprintf(
        "The layer %s stays mounted until the next boot: another mount namespace holds it", upper));
    stays.push_back(upper);
  }
  for (const NowEntry& e : record) {
    if (e.Method != kMethodRemount) continue;
    // Whether it was read-only before is not known, so it is not guessed.
    cmdutil::PrintLine(format::Sprintf(
        "%s stays writable until the next boot: it was remounted read-write, and only a boot "
        "makes it read-only again",
        e.Path));
    stays.push_back(e.Path);
  }
  if (auto w = WriteNowRecord(record); !w) {
    logger().Warningf("Failed to update the record of the directories made writable now: %v",
                      w.error());
  }
  if (auto m = RefreshInUseMark(root); !m) {
    logger().Warningf("Failed to update the mark of the layers of %s: %v", root.path(), m.error());
  }
  // The marker says what is mounted: once no layer is left, nothing is.
  if (record.empty() && !AnyLayerMounted()) {
    auto marker = file::ReadRegularFileAt(AT_FDCWD, std::string(kBootedMarker),
                                          std::string(kBootedMarker), 64);
    if (marker && *marker == kMethodOverlay) {
      if (auto r = RemoveMarker(); !r) {
        logger().Warningf("Failed to remove %s: %v", kBootedMarker, r.error());
      }
    }
  }
  if (!stays.empty()) {
    return Failf("still writable until the next boot: %s", format::Join(stays, ", "));
  }
  return {};
}

std::vector<DirFacts> CollectDirFacts(const std::string& root_dir, const Config& cfg) {
  std::vector<DirFacts> out;
  auto root = file::Root::Open(root_dir.empty() ? "/" : root_dir);
  if (!root) return out;
  auto dirs = ConfiguredDirs(*root, cfg);
  if (!dirs) return out;
  const std::vector<NowEntry> record = ReadNowRecord();
  const auto since = [&](std::string_view method, const std::string& real) {
    const NowEntry e{std::string(method), real};
    return std::find(record.begin(), record.end(), e) != record.end() ? "now" : "boot";
  };
  if (!cfg.Conf.CleanData) {
    // The remount method: writable when it is a mount point mounted
    // read-write.
    for (const std::string& d : *dirs) {
      DirFacts f;
      f.Path = d;
      auto rel = pathutil::Rel(root->path(), d);
      auto fd =
          rel ? root->Open(*rel, O_PATH | O_DIRECTORY) : Result<sys::UniqueFd>(Fail(rel.error()));
      auto real = fd ? sys::FdPath(fd->get()) : Result<std::string>(Fail(fd.error()));
      struct statvfs sv;
      if (real) {
        auto is_mount = mount::IsMountPoint(*real);
        if (is_mount && *is_mount && ::fstatvfs(fd->get(), &sv) == 0 &&
            (sv.f_flag & ST_RDONLY) == 0) {
          f.Writable = true;
          f.Method = kMethodRemount;
          f.Since = since(kMethodRemount, *real);
        }
      }
      out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<Error> unlisted;
  const std::vector<OpenTree> trees = OpenWritableTrees(*root, *dirs, {}, &unlisted);
  const std::vector<LayerMount> mounts = OverlayMounts();
  for (const OpenTree& t : trees) {
    for (const WritableNode& n : t.tree.WritableInfo) {
      DirFacts f;
      f.Path = pathutil::Join(t.tree.MountPoint, n.Target);
      f.LayerStore = pathutil::Join(t.tree.MountPoint, kLayerStoreName);
      f.Upper = pathutil::Join({f.LayerStore, n.Target, "upper"});
      const LayerState state = StateOfLayer(t, n, mounts);
      if (state.Mounted) {
        f.Writable = true;
        f.Method = kMethodOverlay;
        f.Since = since(kMethodOverlay, state.Target);
      }
      uint64_t entries = 0, bytes = 0;
      auto layer =
          sys::OpenBeneath(t.dir.fd(), pathutil::Join(kStore, n.Target), O_RDONLY | O_DIRECTORY);
      struct stat st;
      if (!layer) {
        if (layer.error().HasErrno(ENOENT)) f.UpperEntries = f.UpperBytes = 0;
      } else if (::fstatat(layer->get(), "upper", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) f.UpperEntries = f.UpperBytes = 0;
      } else if (S_ISDIR(st.st_mode) && CountTree(layer->get(), "upper", f.Upper, entries, bytes)) {
        f.UpperEntries = entries;
        f.UpperBytes = bytes;
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::string DirFactsText(const std::vector<DirFacts>& facts) {
  if (facts.empty()) return {};
  std::string out = "Directories:\n";
  for (const DirFacts& f : facts) {
    out += f.Path + ": ";
    if (f.Writable) {
      out +=
          format::Sprintf("writable since %s (%s)", f.Since == "now" ? "--now" : "boot", f.Method);
    } else if (!f.LayerStore.empty()) {
      out += "layer not mounted";
    } else {
      out += "read-only";
    }
    if (!f.LayerStore.empty()) {
      out += ", layer store " + f.LayerStore + ", upper ";
      if (f.UpperEntries && f.UpperBytes) {
        out += format::Sprintf("%d entries, %d bytes", *f.UpperEntries, *f.UpperBytes);
      } else {
        out += "unreadable";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace orvane::subcmd::writable
