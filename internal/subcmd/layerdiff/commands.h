// The commands `diff` and `vacuum`: what an upper layer changes in the view
// of the layers below it, and the removal of its copies that change nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/layerdiff/layerdiff.h"
#include "pkg/errors/errors.h"

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::layerdiff {

/// The stacks of a command line: with `deploy` false, `lower_dir` is one
/// lower tree below `upper_dir`; with `deploy` true they are the two
/// arguments of merge-modification, which give the stacks "usr", "etc" and,
/// through `deploy_dir` (may be empty), "opt", each with the deployment's
/// base layers (the data and the system deploy directory) below its lower
/// tree. A missing opt upper leaves opt out. Errors: "invalid lowerDir
/// format: expected 3 colon-separated paths, got %d: %+v", "--deploy-dir
/// needs --deploy".
Result<std::vector<orvane::layerdiff::Stack>> StacksOf(const std::string& lower_dir,
                                                       const std::string& upper_dir, bool deploy,
                                                       const std::string& deploy_dir);

/// `diff [--deploy [--deploy-dir DIR]] [--json] LOWER UPPER`.
std::unique_ptr<cli::Command> NewDiffCmd();
/// `vacuum [--deploy [--deploy-dir DIR]] [--dry-run] LOWER UPPER`.
std::unique_ptr<cli::Command> NewVacuumCmd();

/// Adds diff and vacuum to orvane-init's `root`, after the merge commands.
void AddLayerDiffCmds(cli::Command& root);

}  // namespace orvane::subcmd::layerdiff
