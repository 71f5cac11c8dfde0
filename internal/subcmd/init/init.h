// The commands of the boot initialization tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::init {

/// Adds the tool's commands to `root`.
void AddSubCmd(cli::Command& root);

/// Adds the commands diff and vacuum (internal/subcmd/layerdiff) after the
/// merge commands, where the program links them in (both programs do; a
/// test binary of this module alone does not). Null when not linked.
[[gnu::weak]] void AddLayerDiffCmds(cli::Command& root);

}  // namespace orvane::subcmd::init
