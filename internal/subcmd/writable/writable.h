// The commands of the writable directories tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::writable {

/// The tool's start-up: the sixth reserved directory and the long help of
/// `set whitelist`, which names the reserved directories. Runs before the
/// entry; AddSubCmd runs it too if nothing has.
void Init();

/// Adds the tool's commands and its persistent flags to `root`: enable,
/// disable, status, the hidden trigger, set with its child whitelist, and
/// --rootdir and --json.
void AddSubCmd(cli::Command& root);

}  // namespace orvane::subcmd::writable
