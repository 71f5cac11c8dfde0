// Repository helpers of the tool suite. This program uses none of them; the
// package only creates its logger and prepares its pattern at start-up.
#pragma once

#include <regex>

#include "pkg/log/logger.h"

namespace orvane::ostree {

/// Start-up step: creates the logger "orvane-ctl/ostree" and compiles the
/// remote-line pattern.
void Init();

/// The package's logger.
log::Logger& logger();

/// Matches a line that begins with the word remote, white space and a name
/// in double quotes; group 1 is the name.
const std::regex& RemoteLineRegexp();

}  // namespace orvane::ostree
