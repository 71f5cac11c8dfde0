// What the man pages of the two tools say beyond their command trees: the
// files they read and write, the environment, the exit status, examples.
#pragma once

#include <string>

#include "pkg/cli/cli.h"

namespace orvane::entry {

/// The page of the tool `name` ("orvane-init" or "orvane-writable") in
/// section 8, for the program version `version`.
cli::ManPage ManPageFor(const std::string& name, const std::string& version);

}  // namespace orvane::entry
