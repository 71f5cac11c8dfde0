// The boot trigger: puts the saved writable configuration into effect.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::writable {

/// Runs the boot work for the root directory `rootDir` with the
/// configuration at `configFile` (rootDir joined with the fixed path);
/// `mountFstab` says whether the root directory's fstab entries are mounted
/// first, `whiteList` holds extra whitelist entries for this boot.
/// OverlayManager::Trigger calls it with its own fields.
Status Trigger(const std::string& rootDir, const std::string& configFile, bool mountFstab,
               const std::vector<std::string>& whiteList);

}  // namespace orvane::subcmd::writable
