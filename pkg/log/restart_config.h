// The restart record a logger builds when it is created: how the process was
// started (program, arguments, environment, working directory).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::log {

struct RestartConfig {
  std::string AppName;
  /// The argument list; its first element made absolute against the working
  /// directory (empty when that cannot be done).
  std::vector<std::string> RestartCommand;
  /// NAME=VALUE entries split at the first "="; entries without "=" are left
  /// out, a later entry for a name replaces an earlier one.
  std::map<std::string, std::string> RestartEnv;
  /// The working directory, empty when it cannot be determined.
  std::string RestartDirectory;
  std::string LogDetail;
};

/// Builds the record of `name` from the argument list `args` and the
/// environment entries `env`. Fails when `args` is empty.
Result<RestartConfig> newRestartConfig(const std::string& name,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env);

/// The process environment as NAME=VALUE entries, in order.
std::vector<std::string> ProcessEnviron();

}  // namespace orvane::log
