// The commands of the boot initialization tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::init {

/// Adds the merge commands to `root` (the program adds diff and vacuum after
/// them).
void AddSubCmd(cli::Command& root);

}  // namespace orvane::subcmd::init
