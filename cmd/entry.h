// The program entry: chooses the tool by the executable's base name, attaches
// its commands to the root command, runs the command line and turns a failure
// into the single failure report and exit status.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/cli.h"

namespace orvane::entry {

/// An application record of the app table: the tool's command attacher and
/// the texts of its root command.
struct App {
  /// Attaches the tool's commands and flags to the root command.
  void (*addSubCmd)(cli::Command& root) = nullptr;
  std::string use;
  std::string short_text;  // the root command's one-line description
  std::string long_text;   // the root command's long description
  /// The tool defines the boolean flag "json" on the root command.
  bool hasJSONFlag = false;
};

/// Executable base name (compared exactly) to application record.
using AppTable = std::map<std::string, App>;

/// The two tools, "orvane-init" and "orvane-writable".
AppTable BuildAppTable();

/// The root command: silenced errors and usage, a handler that prints the
/// usage text to the error stream when no subcommand is named, empty texts.
std::unique_ptr<cli::Command> NewRootCommand();

/// Attaches the tool's commands to `root` and gives it the tool's texts, as
/// the entry does before it runs the command line.
void AttachApp(cli::Command& root, const App& app);

/// Runs the program on `argv` (invocation path first) and returns the exit
/// status: 0 on success, 1 on any failure. Results and failure reports go to
/// `out`, the invalid-name lines and usage to `err`. `out_is_journal`: `out` is
/// the journal's stream (a systemd unit), so a failure line carries the
/// priority err in the journal's "<3>" form.
int Run(const std::vector<std::string>& argv, cli::Command& root, const AppTable& apps,
        std::ostream& out, std::ostream& err, bool out_is_journal = false);

}  // namespace orvane::entry
