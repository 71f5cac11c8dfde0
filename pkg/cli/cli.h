// Command-line parser: a tree of commands with local and persistent flags.
//
// A program builds one root Command, attaches subcommands with AddCommand and
// declares flags bound to variables:
//
//   auto cmd = std::make_unique<cli::Command>();
//   cmd->Use = "merge-var-upper lowerDir upperDir";
//   cmd->Short = "Merge an upper layer into its lower layer";
//   cmd->Args = cli::ExactArgs(2);
//   cmd->Run = [](cli::Command&, const std::vector<std::string>& args) -> Status { ... };
//   cmd->Flags().StringVar(&mode, "mode", "m", "link", "merge mode");
//   root.AddCommand(std::move(cmd));
//   Status st = root.Execute({argv + 1, argv + argc});
//
// Execute finds the subcommand named by the leading words, parses the flags
// of that command (its local flags, its own persistent flags and the
// persistent flags of every ancestor; flags may stand before or after the
// subcommand words), checks mutually exclusive groups and the argument rule,
// then calls the run handler. `--` ends the flags; every later word is an
// argument. Every command has `-h/--help`; a root with subcommands also gets
// a `help` command and a hidden `completion` command (bash, zsh, fish). A
// root with a Version also gets `--version`.
//
// Flag syntax: booleans `-y`, `--yes`, `--yes=false`, combined shorthands
// `-cy`; strings `--mode copy`, `--mode=copy`, `-m copy`, `-mcopy`, `-m=copy`;
// comma-separated lists (fields may be quoted as in CSV) where the first
// occurrence replaces the default and later ones append.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::cli {

class Command;
struct Parser;

/// Checks the positional arguments of a command before its handler runs.
using PositionalArgs =
    std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

/// Accepts no argument: "unknown command %q for %q" with the first argument
/// and the command path.
Status NoArgs(const Command& cmd, const std::vector<std::string>& args);
/// Accepts any arguments.
Status ArbitraryArgs(const Command& cmd, const std::vector<std::string>& args);
/// Accepts exactly n arguments: "accepts %d arg(s), received %d".
PositionalArgs ExactArgs(int n);

/// The handler of a command: receives the command and its positional
/// arguments (flags removed).
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

/// One declared flag. Values are stored in the variable given at declaration.
class Flag {
 public:
  enum class Kind { kBool, kString, kStringSlice };

  virtual ~Flag() = default;
  const std::string& Name() const { return name_; }
  /// One letter, or empty.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  Kind GetKind() const { return kind_; }
  /// True once the command line has set the flag.
  bool Changed() const { return changed_; }
  /// The current value in its printed form (true/false, the string, [a,b]).
  virtual std::string ValueString() const = 0;
  /// The default value in its printed form.
  const std::string& DefValue() const { return def_value_; }

 protected:
  Flag(std::string name, std::string shorthand, std::string usage, Kind kind)
      : name_(std::move(name)),
        shorthand_(std::move(shorthand)),
        usage_(std::move(usage)),
        kind_(kind) {}
  /// Parses and stores a value given on the command line.
  virtual Status Set(std::string_view value) = 0;

 private:
  friend class FlagSet;
  friend struct Parser;
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  Kind kind_;
  bool changed_ = false;

 protected:
  std::string def_value_;
};

/// A set of flags. A command has two: Flags() (local to the command) and
/// PersistentFlags() (also valid on every command below it). Lookups through
/// a command's Flags() also see the command's persistent flags and those
/// inherited from its ancestors.
class FlagSet {
 public:
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Declares a boolean flag stored in *p (set to `def` now). `shorthand` is
  /// one letter or empty. Redeclaring a name replaces nothing: the first
  /// declaration wins.
  void BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                 std::string usage);
  void StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                      std::vector<std::string> def, std::string usage);

  /// The flag named `name` in this set (and, for a command's Flags(), in the
  /// persistent sets it sees), or nullptr.
  const Flag* Lookup(std::string_view name) const;
  /// Value of a boolean flag; fails when there is no such flag or it is not
  /// boolean.
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  /// True when the flag exists and was set on the command line.
  bool Changed(std::string_view name) const;

  /// Flags declared in this set only, sorted by name.
  std::vector<const Flag*> Sorted() const;
  /// The usage lines of `flags`, one per flag, in the conventional layout.
  static std::string FlagUsages(const std::vector<const Flag*>& flags);

 private:
  friend class Command;
  friend struct Parser;
  FlagSet(Command* owner, bool local) : owner_(owner), local_(local) {}
  Flag* Find(std::string_view name) const;
  Flag* FindShort(char c) const;
  void Add(std::unique_ptr<Flag> flag);

  Command* owner_;
  bool local_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

/// One entry of a man page section: a term (a file, a variable, an exit
/// status, a command line) and the text that explains it.
struct ManItem {
  std::string term;
  std::string text;
};

/// A section of a man page that the command tree cannot give: an
/// introduction (paragraphs separated by an empty line) and a list of items.
struct ManSection {
  std::string title;
  std::string intro;
  std::vector<ManItem> items;
};

/// What a man page takes besides the command tree.
struct ManPage {
  std::string section = "1";
  /// The footer's source ("orvane 0.1.0") and the header's manual name.
  std::string source;
  std::string manual;
  /// Placed after the commands and options, in this order.
  std::vector<ManSection> sections;
  /// Pages named under SEE ALSO, as "name(section)".
  std::vector<std::string> see_also;
};

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// The usage line: the command's name first, then its arguments
  /// ("merge-var-upper lowerDir upperDir").
  std::string Use;
  std::string Short;
  std::string Long;
  std::string Example;
  /// The program's version. When set on the root, the root gets the local
  /// flag `--version`, which prints "<name> version <Version>" on the output
  /// stream instead of running the command.
  std::string Version;
  /// Left out of "Available Commands:" and of completion candidates.
  bool Hidden = false;
  /// Rule for the positional arguments. When empty: a root with subcommands
  /// takes no arguments ("unknown command ..."), any other command takes any.
  PositionalArgs Args;
  /// The handler; a command without one prints its help (to the output
  /// stream) when run, whatever its arguments.
  RunFunc Run;
  /// The parser prints no "Error: ..." line when a run fails.
  bool SilenceErrors = false;
  /// The parser prints no usage text when a run fails.
  bool SilenceUsage = false;

  /// Attaches `cmd` below this command and returns it.
  Command* AddCommand(std::unique_ptr<Command> cmd);
  /// The subcommands in the order they were added.
  std::vector<Command*> Commands() const;
  Command* Parent() const { return parent_; }
  Command* Root();

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  /// Declares that at most one of the named flags may be set in one run:
  /// "if any flags in the group [%v] are set none of the others can be; %v
  /// were all set".
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  template <class... S>
  void MarkFlagsMutuallyExclusive(const S&... names) {
    MarkFlagsMutuallyExclusive(std::vector<std::string>{std::string(names)...});
  }

  /// The first word of Use.
  std::string Name() const;
  /// The names from the root down to this command, space-separated.
  std::string CommandPath() const;
  /// CommandPath() followed by the rest of Use (and " [flags]" when the
  /// command has flags).
  std::string UseLine() const;

  /// Runs the command tree on `args` (the words after the program name):
  /// finds the subcommand, parses flags, validates, runs the handler. Returns
  /// the handler's error or the parser's own. Unless silenced, a failure also
  /// prints "Error: <text>" and the usage text to the error stream.
  Status Execute(const std::vector<std::string>& args);

  /// The usage text (Usage lines, Examples, Available Commands, Flags, Global
  /// Flags, the closing "Use ... --help" line).
  std::string UsageString();
  /// The help text: the long (else short) description, then the usage text.
  std::string HelpString();
  /// Writes UsageString() to the error stream.
  Status Usage();
  /// Writes HelpString() to the output stream.
  Status Help();

  /// Output streams; default standard output and standard error, inherited
  /// from the parent when not set.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  /// The bash, zsh or fish completion script for the tree under this
  /// command's root.
  std::string GenBashCompletion();
  std::string GenZshCompletion();
  std::string GenFishCompletion();
  /// The man page (roff) of the tree under this command's root: NAME,
  /// SYNOPSIS, DESCRIPTION, COMMANDS (every command but help, hidden ones
  /// included, with their flags and examples), OPTIONS, then the sections
  /// of `page` and SEE ALSO. The texts are the ones --help prints.
  std::string GenManPage(const ManPage& page);

 private:
  friend class FlagSet;
  friend struct Parser;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::vector<std::string>> exclusive_groups_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool help_value_ = false;
  bool version_value_ = false;
  bool defaults_added_ = false;
};

}  // namespace orvane::cli
