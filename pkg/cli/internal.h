// Helpers shared by the parts of the command-line parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"

namespace orvane::cli {

/// "1", "t", "T", "TRUE", "true", "True" and the same for false.
Result<bool> ParseBool(std::string_view s);
/// One comma-separated record; fields may be quoted with double quotes, a
/// doubled quote inside standing for one. The empty text is no field.
Result<std::vector<std::string>> ParseCsvRecord(std::string_view s);
/// "[a,b]", fields quoted when they need it.
std::string SliceString(const std::vector<std::string>& v);
/// `s` without the spaces, tabs and line feeds at its end.
std::string TrimTrailingSpace(std::string_view s);
/// "-m, --mode" or "--mode".
std::string FlagDisplayName(const Flag& f);

/// Access to the private parts of commands and flags for the parser.
struct Parser {
  static Status SetFlag(Flag& f, std::string_view value);
  static Flag* Find(const FlagSet& set, std::string_view name) { return set.Find(name); }
  static Flag* FindShort(const FlagSet& set, char c) { return set.FindShort(c); }
  static void ResetChanged(FlagSet& set) {
    for (auto& f : set.flags_) f->changed_ = false;
  }
  static bool& HelpValue(Command& c) { return c.help_value_; }
  static bool& VersionValue(Command& c) { return c.version_value_; }
  static bool& DefaultsAdded(Command& c) { return c.defaults_added_; }
  static const std::vector<std::vector<std::string>>& Groups(const Command& c) {
    return c.exclusive_groups_;
  }
};

/// Adds the `help` and hidden `completion` commands to a root that has
/// subcommands (once).
void AddDefaultCommands(Command& root);
/// Adds `-h/--help` to the command's local flags unless it has one, and
/// `--version` to a root that has a Version.
void EnsureHelpFlag(Command& cmd);
/// True when the command has a handler.
inline bool Runnable(const Command& cmd) { return static_cast<bool>(cmd.Run); }
/// Not hidden, and runnable or with an available subcommand.
bool IsAvailable(const Command& cmd);
/// The subcommand whose name is `name`, or nullptr.
Command* FindSub(const Command& cmd, std::string_view name);
/// Every flag valid on `cmd`: its local and persistent flags, then those its
/// ancestors declared persistent (the nearest declaration of a name wins),
/// sorted by name.
std::vector<const Flag*> LocalFlags(const Command& cmd);
std::vector<const Flag*> InheritedFlags(const Command& cmd);

}  // namespace orvane::cli
