// The boot trigger: puts the saved writable configuration into effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/subcmd/writable/config.h"
#include "pkg/errors/errors.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::writable {

/// The method names written to the booted marker.
inline constexpr std::string_view kMethodOverlay = "overlay";
inline constexpr std::string_view kMethodRemount = "remount";

/// How long a trigger waits for another run on the same root to finish.
inline constexpr int kTriggerLockWaitMs = 30000;

/// Runs the boot work for the root directory `rootDir` with the
/// configuration at `configFile` (rootDir joined with the fixed path);
/// `mountFstab` says whether the root directory's fstab entries are mounted
/// first, `whiteList` holds extra whitelist entries for this boot.
/// OverlayManager::Trigger calls it with its own fields.
///
/// Enabled: mounts the fstab entries (with `mountFstab`), then the overlay
/// method (CleanData) or the remount method, then writes the booted marker.
/// Disabled: discards the layers and file lists of the three layer stores.
/// A root directory that is empty or relative fails before anything changes.
///
/// One run per root at a time: the trigger holds an exclusive lock on the
/// root directory (flock on the directory itself, no lock file) for its whole
/// run, waiting up to kTriggerLockWaitMs for another holder ("another trigger
/// is running for %s: %w" after that). A trigger that finds this root's
/// layers mounted already (an overlay whose upper directory lies in one of
/// its layer stores) changes nothing, logs so at info level and succeeds.
Status Trigger(const std::string& rootDir, const std::string& configFile, bool mountFstab,
               const std::vector<std::string>& whiteList);

/// Takes the exclusive lock of `rootDir` (see Trigger), waiting at most
/// `timeout_ms`. Errors: "another trigger is running for %s: %w", "failed
/// to lock %s: %w".
Result<sys::TreeLock> lockRoot(const std::string& rootDir, int timeout_ms);

/// True when the calling thread's mount table holds an overlay whose upper
/// directory lies in a layer store of `rootDir` (its own, or that of its
/// "home" or "persistent"), by the root's path as given or as `root_fd`
/// names it.
bool layersMounted(const std::string& rootDir, int root_fd);

/// The relative path of the configuration copy inside the root layer store:
/// the first element of `configPath`, "upper", then the rest
/// ("etc/upper/orvane-ctl/writable.json" for the fixed path).
std::string upperConfigRelPath(std::string_view configPath);

/// The overlay method on the configuration adjusted for this boot (overlay
/// directories and whitelist already prefixed with `rootDir`): file lists on
/// first use and cleaning when ClearAfterReboot is set, the layers, then the
/// bind entries of `rootDir`/etc/fstab on top.
///
/// Failures that leave the boot incomplete without stopping it are logged at
/// warning level (or error, for cleaning) and added to `incomplete`: a file
/// list that cannot be written or read (then nothing at that mount point's
/// top level is removed, its upper directories are still cleaned) and a
/// block directory that cannot be listed (then only its own layers are
/// missing). Trigger writes the marker and then fails with "writable layers
/// set up incompletely: %s".
Status triggerByOverlay(const std::string& rootDir, const Config& cfg,
                        std::vector<Error>* incomplete = nullptr);

/// The remount method: each overlay directory that is a mount point is
/// remounted read-write (a failure is only logged).
Status triggerByMountRW(const Config& cfg);

}  // namespace orvane::subcmd::writable
