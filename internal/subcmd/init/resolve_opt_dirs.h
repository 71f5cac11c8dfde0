// Resolution of a deployment's opt layer directories from its deploy
// directory, for `merge-modification --deploy-dir`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace orvane::subcmd::init {

/// The opt lower and opt upper directories (in that order) configured for
/// the deployment in `deploy_dir` (".../persistent/ostree/data/<deploy ID>").
/// Never fails: every problem is logged as a warning (or, for a lower "none",
/// at debug level) and gives two empty directories, which means no opt
/// merge. The deploy directory, its configuration and the opt directories
/// must lie inside the data root (the text before
/// "persistent/ostree/data/<deploy ID>") when links are followed, see
/// SameInsideRoot; a lower and upper that are the same directory or lie one inside the
/// other are refused the same way, since the swaps would destroy them.
std::pair<std::string, std::string> resolveOptDirs(std::string_view deploy_dir);

/// Succeeds when `path`, lexically below the directory `root`, reaches the
/// same object looked up as the running system does and looked up with
/// `root` as "/" (".." stops at it, absolute links are read inside it), or
/// when neither lookup reaches anything. Otherwise a symbolic link on the
/// way leads out of the root: "%s leads out of %s: ...".
Status SameInsideRoot(const std::string& root, const std::string& path);

/// A non-empty text other than ".." without "/", "\", space, tab, line feed
/// or carriage return.
bool isSafePathComponent(std::string_view text);

}  // namespace orvane::subcmd::init
