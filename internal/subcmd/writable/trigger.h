// The boot trigger: puts the saved writable configuration into effect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/subcmd/writable/config.h"
#include "internal/subcmd/writable/trees.h"
#include "pkg/errors/errors.h"
#include "pkg/file/root.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::writable {

/// The method names written to the booted marker.
inline constexpr std::string_view kMethodOverlay = "overlay";
inline constexpr std::string_view kMethodRemount = "remount";

/// How long a trigger waits for another run on the same root to finish.
inline constexpr int kTriggerLockWaitMs = 30000;

/// What one boot does for a root, derived from its configuration: the
/// directories that get a writable layer (or are remounted), the whitelist
/// of the boot, and whether the fstab is mounted first. Paths as the root
/// shows them (file::Root::Show).
struct BootPlan {
  /// False: the layer data of the root is discarded, nothing is mounted.
  bool Enable = false;
  /// kMethodOverlay or kMethodRemount.
  std::string_view Method;
  /// The overlay directories.
  std::vector<std::string> Dirs;
  /// The whitelist of this boot (see BootWhitelist).
  std::vector<std::string> Whitelist;
  /// Clean the layers (and the new top-level entries) before mounting.
  bool Clear = false;
  /// Mount the root's fstab entries first.
  bool MountFstab = false;
  /// Put into effect on the running system (enable --now) instead of at a
  /// boot: the top-level entries of the mount points are neither listed nor
  /// removed (the running system may be using them), the layers mounted on
  /// their directories already are left as they are, a layer that another
  /// mount namespace holds is not mounted a second time, and every directory
  /// that stays read-only fails the run. Each directory is printed with what
  /// became of it, and those made writable are added to kNowRecord.
  bool Running = false;
};

/// The directories made writable on the running system at this boot (by
/// enable --now): one line "METHOD PATH" each, PATH as the kernel names the
/// directory. Beside the booted marker, so it goes with the boot.
inline constexpr std::string_view kNowRecord = "/run/orvane-writable/now";

/// One line of kNowRecord.
struct NowEntry {
  std::string Method;
  std::string Path;
  bool operator==(const NowEntry&) const = default;
};

/// The entries of kNowRecord; none when it is missing or unreadable.
std::vector<NowEntry> ReadNowRecord();
/// Replaces kNowRecord with `entries` (removes it when there are none),
/// every element of its path opened without following a link.
Status WriteNowRecord(const std::vector<NowEntry>& entries);

/// Writes the booted marker (replaced as a whole, no link followed).
Status WriteMarker(std::string_view method);
/// Removes the booted marker (a missing one is success).
Status RemoveMarker();

/// An overlay of the calling thread's mount table that is one of a root's
/// layers.
struct LayerMount {
  /// The mount point, as the kernel names it.
  std::string Point;
  /// The upper directory, as the kernel names it.
  std::string Upper;
};

/// The overlays of the calling thread's mount table whose upper directory
/// lies in a layer store of `root` (its own, or that of its "home" or
/// "persistent"), in table order.
std::vector<LayerMount> OwnLayerMounts(const file::Root& root);

/// The upper directories named by the mark in `root`'s layer store that
/// another mount namespace of this boot still holds (see
/// LayersInUseElsewhere).
std::vector<std::string> LayersUsedElsewhere(const file::Root& root);

/// What a run on the running system (BootPlan::Running) found and did
/// beyond the counts of the boot.
struct NowResult {
  /// Directories writable already, left as they were.
  size_t already = 0;
  /// Why each directory left read-only stayed so.
  std::vector<Error> problems;
  /// The directories made writable.
  std::vector<NowEntry> made;
};

/// The overlay method on the running system (see BootPlan::Running) for
/// ApplyPlan: no top-level cleaning; each layer mounted on its directory
/// already is left as it is, one whose upper directory is in use elsewhere
/// (another mount point, another mount namespace) is not mounted a second
/// time, and every other one is cleaned (when the plan clears) and mounted.
/// `attempted` counts the layers tried, `mounted` those mounted; `read_only`
/// names the others.
void ApplyOverlayNow(const file::Root& root, const BootPlan& plan, size_t& attempted,
                     size_t& mounted, std::vector<std::string>& read_only, NowResult& now);

/// Where the layer of the node `n` of the tree `t` stands in the mount table
/// `mounts`.
struct LayerState {
  /// The overlaid directory as the kernel names it; empty when it cannot be
  /// opened.
  std::string Target;
  /// The layer's upper directory as the kernel names it; empty when it does
  /// not exist (or is not a directory reached without a link).
  std::string Upper;
  /// An overlay with this upper directory is mounted on the directory.
  bool Mounted = false;
  /// Another mount point whose overlay uses this upper directory.
  std::string InUseOn;
};
LayerState StateOfLayer(const OpenTree& t, const WritableNode& n,
                        const std::vector<LayerMount>& mounts);

/// The overlays of the calling thread's mount table, in table order.
std::vector<LayerMount> OverlayMounts();

/// Rewrites the mark in `root`'s layer store with the layers of `root`
/// mounted now in the calling thread's namespace, or removes it when there
/// are none; a mark by which another namespace still holds layers stays.
Status RefreshInUseMark(const file::Root& root);

/// The configuration of this boot: the copy in the root layer store's
/// upper directory of /etc when there is one (then also saved to
/// `config_file`), else `config_file` itself (created with the defaults when
/// missing). Nothing (logged "No available configuration files were
/// found") when neither can be found. Errors: "failed to load config: %w",
/// "failed to save config: %w".
Result<std::optional<Config>> ChooseConfig(const file::Root& root, const std::string& config_file);

/// The directories `cfg` configures for `root`, as the root shows them:
/// every real top-level directory but the reserved ones with
/// OverlayAllDirs, else the listed ones taken inside the root (the root
/// itself skipped with a warning). Error: "failed to read root dir: %w".
Result<std::vector<std::string>> ConfiguredDirs(const file::Root& root, const Config& cfg);

/// The plan of `cfg` for `root`; `extra_whitelist` holds the entries given
/// for this boot only. Error: "failed to read root dir: %w".
Result<BootPlan> PlanBoot(const file::Root& root, const Config& cfg, bool mount_fstab,
                          const std::vector<std::string>& extra_whitelist);

/// Puts `plan` into effect for `root` (the caller holds the root's lock and
/// has checked that its layers are not mounted): discards the layer data, or
/// mounts the fstab entries (with MountFstab), sets up the layers (overlay)
/// or remounts the directories (remount), writes the booted marker whenever
/// something was made writable, and mounts the fstab's bind entries on top
/// of the layers. A directory left read-only is a warning naming it; when
/// none of the planned directories could be made writable the result is
/// "no configured directory could be made writable: %s". A bind entry
/// marked "nofail" that cannot be mounted is a warning.
Status ApplyPlan(const file::Root& root, const BootPlan& plan);

/// Runs the boot work for the root directory `root_dir` with the
/// configuration at `config_file` (root_dir joined with the fixed path):
/// ChooseConfig, PlanBoot, ApplyPlan. `mount_fstab` says whether the root
/// directory's fstab entries are mounted first, `white_list` holds extra
/// whitelist entries for this boot. OverlayManager::Trigger calls it with
/// its own fields. The root is opened once; every path below it is resolved
/// from that descriptor, so nothing outside it is read, written, removed or
/// mounted on. A root directory that is empty or relative fails before
/// anything changes.
///
/// One run per root at a time: the trigger holds an exclusive lock on the
/// root directory (flock on the directory itself, no lock file) for its whole
/// run, waiting up to kTriggerLockWaitMs for another holder ("another trigger
/// is running for %s: %w" after that). A trigger that finds this root's
/// layers mounted already, in its own mount namespace or (by the mark the
/// layer store holds while they are in use) in another one, changes nothing,
/// logs so at info level and succeeds.
Status Trigger(const std::string& root_dir, const std::string& config_file, bool mount_fstab,
               const std::vector<std::string>& white_list);

/// Takes the exclusive lock of `root_dir` (see Trigger), waiting at most
/// `timeout_ms`. Errors: "another trigger is running for %s: %w", "failed
/// to lock %s: %w".
Result<sys::TreeLock> LockRoot(const std::string& root_dir, int timeout_ms);
/// LockRoot for the root open as `root`.
Result<sys::TreeLock> LockRoot(const file::Root& root, int timeout_ms);

/// A root opened, with the trigger's lock of it held.
struct LockedRoot {
  file::Root root;
  sys::TreeLock lock;
};

/// Opens the absolute root `root_dir` and takes the trigger's lock of it
/// (waiting kTriggerLockWaitMs for a running trigger). Errors: "invalid root
/// directory %q: it must be an absolute path", "failed to open root directory:
/// %w", and LockRoot's.
Result<LockedRoot> OpenLocked(const std::string& root_dir);

/// True when the calling thread's mount table holds an overlay whose upper
/// directory lies in a layer store of `root_dir` (its own, or that of its
/// "home" or "persistent"), by the root's path as given or as `root_fd`
/// names it.
bool LayersMounted(const std::string& root_dir, int root_fd);

/// Name of the mark in the root's layer store while its layers are mounted.
inline constexpr std::string_view kInUseMarkName = ".mounted";

/// True when the mark in `root`'s layer store says that its layers are
/// mounted at this boot in another mount namespace that still holds them
/// (a process of that namespace has an overlay on one of the upper
/// directories the mark names).
bool LayersInUseElsewhere(const file::Root& root);

/// The relative path of the configuration copy inside the root layer store:
/// the first element of `config_path`, "upper", then the rest
/// ("etc/upper/orvane-ctl/writable.json" for the fixed path).
std::string UpperConfigRelPath(std::string_view config_path);

}  // namespace orvane::subcmd::writable
