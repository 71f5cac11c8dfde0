// The boot trigger: puts the saved writable configuration into effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/subcmd/writable/config.h"
#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// The method names written to the booted marker.
inline constexpr std::string_view kMethodOverlay = "overlay";
inline constexpr std::string_view kMethodRemount = "remount";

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
Status Trigger(const std::string& rootDir, const std::string& configFile, bool mountFstab,
               const std::vector<std::string>& whiteList);

/// The relative path of the configuration copy inside the root layer store:
/// the first element of `configPath`, "upper", then the rest
/// ("etc/upper/orvane-ctl/writable.json" for the fixed path).
std::string upperConfigRelPath(std::string_view configPath);

/// The overlay method on the configuration adjusted for this boot (overlay
/// directories and whitelist already prefixed with `rootDir`): file lists on
/// first use and cleaning when ClearAfterReboot is set, the layers, then the
/// bind entries of `rootDir`/etc/fstab on top.
Status triggerByOverlay(const std::string& rootDir, const Config& cfg);

/// The remount method: each overlay directory that is a mount point is
/// remounted read-write (a failure is only logged).
Status triggerByMountRW(const Config& cfg);

}  // namespace orvane::subcmd::writable
