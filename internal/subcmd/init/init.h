// The commands of the boot initialization tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::init {

/// Adds the tool's commands to `root`.
void AddSubCmd(cli::Command& root);

}  // namespace orvane::subcmd::init
