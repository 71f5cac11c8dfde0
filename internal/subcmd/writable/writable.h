// The commands of the writable directories tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::writable {

/// Adds the tool's commands and its persistent flags to `root`.
void AddSubCmd(cli::Command& root);

}  // namespace orvane::subcmd::writable
