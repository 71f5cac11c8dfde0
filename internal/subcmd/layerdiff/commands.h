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

/// The stacks of a command line: with `deploy` false, `lowerDir` is one
/// lower tree below `upperDir`; with `deploy` true they are the two
/// arguments of merge-modification, which give the stacks "usr", "etc" and,
/// through `deployDir` (may be empty), "opt", each with the deployment's
/// base layers (the data and the system deploy directory) below its lower
/// tree. A missing opt upper leaves opt out. Errors: "invalid lowerDir
/// format: expected 3 colon-separated paths, got %d: %+v", "--deploy-dir
/// needs --deploy".
Result<std::vector<orvane::layerdiff::Stack>> StacksOf(const std::string& lowerDir,
                                                       const std::string& upperDir, bool deploy,
                                                       const std::string& deployDir);

/// `diff [--deploy [--deploy-dir DIR]] [--json] LOWER UPPER`.
std::unique_ptr<cli::Command> NewDiffCmd();
/// `vacuum [--deploy [--deploy-dir DIR]] [--dry-run] LOWER UPPER`.
std::unique_ptr<cli::Command> NewVacuumCmd();

}  // namespace orvane::subcmd::layerdiff
