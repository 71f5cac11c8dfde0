// Resolution of a deployment's opt layer directories from its deploy
// directory, for `merge-modification --deploy-dir`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvane::subcmd::init {

/// The opt lower and opt upper directories (in that order) configured for
/// the deployment in `deployDir` (".../persistent/ostree/data/<deploy ID>").
/// Never fails: every problem is logged as a warning (or, for a lower "none",
/// at debug level) and gives two empty directories, which means no opt
/// merge. A lower and upper that are the same directory or lie one inside the
/// other are refused the same way, since the swaps would destroy them.
std::pair<std::string, std::string> resolveOptDirs(std::string_view deployDir);

/// A non-empty text other than ".." without "/", "\", space, tab, line feed
/// or carriage return.
bool isSafePathComponent(std::string_view text);

}  // namespace orvane::subcmd::init
