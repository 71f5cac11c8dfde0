// File locking of the tool suite. This program takes no locks; the package
// only creates its logger at start-up.
#pragma once

#include "pkg/log/logger.h"

namespace orvane::filelock {

/// Start-up step: creates the package's logger "orvane-ctl/filelock".
void Init();

/// The package's logger.
log::Logger& logger();

}  // namespace orvane::filelock
