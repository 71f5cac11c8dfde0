// The commands of the writable directories tool.
#pragma once

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::writable {

/// The tool's start-up: the sixth reserved directory, which the long help of
/// `set whitelist` names. Runs before the entry; AddSubCmd runs it too.
void Init();

/// Adds the tool's commands and its persistent flags to `root`: enable,
/// disable, status, the hidden trigger, set with its child whitelist, and
/// --rootdir and --json. The commands share one record of the flags' values,
/// which the parsing fills and the handlers read.
void AddSubCmd(cli::Command& root);

}  // namespace orvane::subcmd::writable
