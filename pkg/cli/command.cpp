// The command tree, argument rules and the run of a command line.
#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"

namespace orvane::cli {

// Only the first extra word is reported: "tool status extra more" names "extra". RunCommand also
// calls this directly for a root that has no rule.
Status NoArgs(const Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) return Failf("unknown command %q for %q", args[0], cmd.CommandPath());
  return {};
}

// On a root with subcommands this differs from setting no rule, since RunCommand rejects plain
// words there when the rule is empty.
Status ArbitraryArgs(const Command&, const std::vector<std::string>&) { return {}; }

// The count is copied into the returned rule, so one function serves every n. With n = 2, the
// single argument "a" gives "accepts 2 arg(s), received 1".
PositionalArgs ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Failf("accepts %d arg(s), received %d", n, static_cast<int>(args.size()));
    }
    return {};
  };
}

// ParseFlags stores every value through here, so a bad value gets the same message whichever form
// the flag was written in.
Status Parser::SetFlag(Flag& f, std::string_view value) {
  if (auto st = f.Set(value); !st) {
    return Failf("invalid argument %q for %q flag: %v", value, FlagDisplayName(f), st.error());
  }
  // Set only after the value was accepted: a rejected value does not mark the flag as given.
  f.changed_ = true;
  return {};
}

Command::Command() : flags_(this, true), persistent_(this, false) {}
Command::~Command() = default;

// Takes ownership; the pointer must not be null. The child keeps a plain pointer to this command,
// so the parent must not move or go away first. The returned pointer stays valid as more commands
// are added, because the vector moves only the owning pointers.
Command* Command::AddCommand(std::unique_ptr<Command> cmd) {
  cmd->parent_ = this;
  commands_.push_back(std::move(cmd));
  return commands_.back().get();
}

// The list is a copy made at the time of the call, in the order of adding; the pointers in it do
// not own the commands.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.get());
  return out;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// Each call adds a separate group. Names are not checked here, and one that matches no flag later
// counts as not set.
void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

std::string Command::Name() const {
  // For "merge lowerDir upperDir" this is 5, giving "merge". With no blank the result is npos and
  // substr returns the whole text.
  size_t end = Use.find_first_of(" \t\n");
  return Use.substr(0, end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// For merge under tool this gives "tool merge lowerDir upperDir [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? Use : parent_->CommandPath() + " " + Use;
  bool has_flags = !LocalFlags(*this).empty() || !InheritedFlags(*this).empty();
  // A Use text that already places "[flags]" itself is left as it is.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::ostream& Command::OutOrStdout() const {
  // The nearest command with a stream wins, so a subcommand can override its parents. The error
  // stream is looked up separately in the same way.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

// Hidden is tested first and cuts off the whole branch. A command without a handler is available
// if some descendant is, as "set" is through "whitelist".
bool IsAvailable(const Command& cmd) {
  if (cmd.Hidden) return false;
  if (Runnable(cmd)) return true;
  return std::ranges::any_of(cmd.Commands(), [](const Command* c) { return IsAvailable(*c); });
}

// The name must match in full; prefixes do not count. Hidden commands are found too, and of two
// with the same name the first added wins.
Command* FindSub(const Command& cmd, std::string_view name) {
  for (Command* c : cmd.Commands()) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

// Can be called again on the same command: a flag is added only if none of that name is found.
// Both flags are bound to values that ResetRun clears.
void EnsureHelpFlag(Command& cmd) {
  std::string name = cmd.Name();
  // Only a root with a version text gets the flag, so "--version" on a subcommand is an unknown
  // flag.
  if (cmd.Parent() == nullptr && !cmd.Version.empty() &&
      Parser::Find(cmd.Flags(), "version") == nullptr) {
    cmd.Flags().BoolVar(&Parser::VersionValue(cmd), "version", "", false,
                        "version for " + (name.empty() ? std::string("this command") : name));
  }
  if (Parser::Find(cmd.Flags(), "help") != nullptr) return;
  // If the command already uses -h for something else, help is left with just its long form.
  std::string shorthand = Parser::FindShort(cmd.Flags(), 'h') == nullptr ? "h" : "";
  cmd.Flags().BoolVar(&Parser::HelpValue(cmd), "help", shorthand, false,
                      "help for " + (name.empty() ? std::string("this command") : name));
}

void AddDefaultCommands(Command& root) {
  // A root without subcommands is not marked as done, so the defaults can still be added in a
  // later run once it has some.
  if (Parser::DefaultsAdded(root) || root.Commands().empty()) return;
  Parser::DefaultsAdded(root) = true;
  const std::string name = root.Name();
  // A help command supplied by the program is kept in place of this one.
  if (FindSub(root, "help") == nullptr) {
    auto help = std::make_unique<Command>();
    help->Use = "help [command]";
    help->Short = "Help about any command";
    help->Long = "Help provides help for any command in the application.\nSimply type " + name +
                 " help [path to command] for full details.";
    help->Args = ArbitraryArgs;
    // Walks down from the root one word at a time, so "help set whitelist" ends at the nested
    // command. An unknown word is reported with the path reached so far.
    help->Run = [](Command& self, const std::vector<std::string>& args) -> Status {
      Command* target = self.Root();
      for (const std::string& word : args) {
        Command* sub = FindSub(*target, word);
        if (sub == nullptr) {
          return Failf("unknown help topic %q for %q", word, target->CommandPath());
        }
        target = sub;
      }
      // The target is not run itself, so its help flag has to be registered here to be listed in
      // the text.
      EnsureHelpFlag(*target);
      return target->Help();
    };
    root.AddCommand(std::move(help));
  }
  if (FindSub(root, "completion") == nullptr) {
    auto completion = std::make_unique<Command>();
    completion->Use = "completion";
    completion->Short = "Generate the autocompletion script for the specified shell";
    completion->Long = "Generate the autocompletion script for " + name +
                       " for the specified shell.\nSee each sub-command's help for details on "
                       "how to use the generated script.\n";
    completion->Hidden = true;
    // A shell name that is not offered is an error, not a reason for help.
    completion->Args = NoArgs;
    completion->Run = [](Command& self, const std::vector<std::string>&) { return self.Help(); };
    struct Shell {
      const char* name;
      // A pointer to the member function lets one loop build a command for each shell.
      std::string (Command::*gen)();
      const char* how;
    };
    static const Shell kShells[] = {
        {"bash", &Command::GenBashCompletion,
         "To load completions in the current shell session:\n\n  source <(%s completion "
         "bash)\n\nTo load them for every new session, write the output to\n"
         "/etc/bash_completion.d/%s (or another directory your bash-completion reads).\n"},
        {"zsh", &Command::GenZshCompletion,
         "To load completions in the current shell session (after compinit):\n\n  source <(%s "
         "completion zsh)\n\nTo load them for every new session, write the output to a file "
         "named _%s\nin a directory of your $fpath.\n"},
        {"fish", &Command::GenFishCompletion,
         "To load completions in the current shell session:\n\n  %s completion fish | "
         "source\n\nTo load them for every new session, write the output to\n"
         "~/.config/fish/completions/%s.fish.\n"},
    };
    for (const Shell& shell : kShells) {
      auto sub = std::make_unique<Command>();
      sub->Use = shell.name;
      sub->Short = std::string("Generate the autocompletion script for ") + shell.name;
      // Each text has two %s, one in the command to type and one in the file name; both are filled
      // with the root's name.
      sub->Long = sub->Short + ".\n\n" + format::Sprintf(shell.how, name, name);
      sub->Args = NoArgs;
      // Copied so that the handler stores the pointer itself and not a reference to the loop
      // variable.
      auto gen = shell.gen;
      sub->Run = [gen](Command& self, const std::vector<std::string>&) -> Status {
        std::ostream& out = self.OutOrStdout();
        // The script is made from the root when the command runs, so it covers the tree as it is
        // then.
        out << (self.Root()->*gen)();
        // Buffered output may fail only when it is written out, for example on a full disk, so the
        // stream is flushed before it is tested.
        out.flush();
        if (!out) return Fail(Error::New("failed to write the completion script"));
        return {};
      };
      completion->AddCommand(std::move(sub));
    }
    root.AddCommand(std::move(completion));
  }
}

namespace {

// Covers the whole tree, as the next run may pick a different command. Without it, a --help from
// an earlier run would make later runs print help again.
void ResetRun(Command& cmd) {
  Parser::HelpValue(cmd) = false;
  Parser::VersionValue(cmd) = false;
  Parser::ResetChanged(cmd.Flags());
  Parser::ResetChanged(cmd.PersistentFlags());
  for (Command* c : cmd.Commands()) ResetRun(*c);
}

// Tells whether a flag word consumes the next word as its value, judged with
// the flags valid on `cmd`. Unknown flags are taken to stand alone.
bool TakesNextWord(const Command& cmd, std::string_view word) {
  if (word.starts_with("--")) {
    std::string_view body = word.substr(2);
    if (body.find('=') != std::string_view::npos) return false;
    const Flag* f = Parser::Find(cmd.Flags(), body);
    return f != nullptr && f->GetKind() != Flag::Kind::kBool;
  }
  std::string_view shorts = word.substr(1);
  // In -cym the bools c and y are passed over and m is last, so the next word is its value. In
  // -mcopy the value is attached: m is at 0, and 1 is not 5. In -y=false the "=" is no flag, so
  // the answer is false.
  for (size_t j = 0; j < shorts.size(); ++j) {
    const Flag* f = Parser::FindShort(cmd.Flags(), shorts[j]);
    if (f == nullptr) return false;
    if (f->GetKind() == Flag::Kind::kBool) continue;
    return j + 1 == shorts.size();
  }
  return false;
}

// A single "-" is a plain argument, not a flag.
bool IsFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Finds the command named by the leading non-flag words and returns it with
// the remaining words (flags and arguments, command names removed).
std::pair<Command*, std::vector<std::string>> FindCommand(Command& root,
                                                          const std::vector<std::string>& args) {
  Command* cur = &root;
  std::vector<std::string> rest;
  // Once a plain word names no child, the search for commands is over, so later words are
  // arguments even if they match a command.
  bool argument_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // The "--" is kept along with the words after it, because ParseFlags needs it to stop
      // reading flags.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (IsFlagWord(word)) {
      rest.push_back(word);
      // The value travels with its flag, so it is not mistaken for a command. The flags of the
      // command reached so far decide: in "--mode copy merge" the root does not know --mode, so
      // "copy" becomes an argument and the root itself reports the unknown flag.
      if (TakesNextWord(*cur, word) && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (!argument_seen) {
      if (Command* sub = FindSub(*cur, word)) {
        cur = sub;
        continue;
      }
      argument_seen = true;
    }
    rest.push_back(word);
  }
  return {cur, std::move(rest)};
}

// Parses the flags in `words` with the flag set of `cmd` and returns the
// positional arguments.
Result<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  const FlagSet& set = cmd.Flags();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        words.end());
      break;
    }
    if (!IsFlagWord(word)) {
      positional.push_back(word);
      continue;
    }
    if (word.starts_with("--")) {
      std::string_view body = std::string_view(word).substr(2);
      // Only the first "=" splits, so --mode=a=b gives the value "a=b". Without one, npos makes
      // the name the whole body.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // Catches "--=v", which has no name, and "---x", whose name would start with a dash.
      if (name.empty() || name.starts_with('-')) return Failf("bad flag syntax: %s", word);
      Flag* f = Parser::Find(set, name);
      if (f == nullptr) return Failf("unknown flag: --%s", name);
      Status st;
      // The order matters: an explicit "=" applies to bools as well, and a bool without it must be
      // handled before the branch that takes the next word.
      if (eq != std::string_view::npos) {
        st = Parser::SetFlag(*f, body.substr(eq + 1));
      } else if (f->GetKind() == Flag::Kind::kBool) {
        st = Parser::SetFlag(*f, "true");
      } else if (i + 1 < words.size()) {
        st = Parser::SetFlag(*f, words[++i]);
      } else {
        return Failf("flag needs an argument: --%s", name);
      }
      if (!st) return Fail(st.error());
      continue;
    }
    std::string_view shorts = std::string_view(word).substr(1);
    for (size_t j = 0; j < shorts.size(); ++j) {
      const char c = shorts[j];
      Flag* f = Parser::FindShort(set, c);
      if (f == nullptr) {
        return Failf("unknown shorthand flag: %s in %s", format::Quote(std::string(1, c)), word);
      }
      Status st;
      bool done = true;
      // Tested first so that -y=false and -m=copy drop the "=" from the value.
      if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
        st = Parser::SetFlag(*f, shorts.substr(j + 2));
      } else if (f->GetKind() == Flag::Kind::kBool) {
        st = Parser::SetFlag(*f, "true");
        // A bool uses up just its own letter, so the next letter is read as another flag. The
        // other forms consume the rest of the word.
        done = false;
      } else if (j + 1 < shorts.size()) {
        st = Parser::SetFlag(*f, shorts.substr(j + 1));
      } else if (i + 1 < words.size()) {
        st = Parser::SetFlag(*f, words[++i]);
      } else {
        return Failf("flag needs an argument: %s in %s", format::Quote(std::string(1, c)), word);
      }
      if (!st) return Fail(st.error());
      if (done) break;
    }
  }
  return positional;
}

// Groups declared on the parents count as well, but their names are looked up in the flags of the
// command being run.
Status ValidateExclusiveGroups(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) {
    for (const auto& group : Parser::Groups(*c)) {
      std::vector<std::string> set;
      for (const std::string& name : group) {
        const Flag* f = cmd.Flags().Lookup(name);
        if (f != nullptr && f->Changed()) set.push_back(name);
      }
      if (set.size() > 1) {
        // The flags that were set are listed in sorted order, while the group keeps the order in
        // which it was declared.
        std::ranges::sort(set);
        std::string names;
        for (const std::string& n : group) names += (names.empty() ? "" : " ") + n;
        return Failf(
            "if any flags in the group [%v] are set none of the others can be; %v were "
            "all set",
            names, set);
      }
    }
  }
  return {};
}

Status RunCommand(Command& cmd, const std::vector<std::string>& words) {
  EnsureHelpFlag(cmd);
  auto positional = ParseFlags(cmd, words);
  if (!positional) return Fail(positional.error());
  // Checked before the arguments, so "merge -h" works without its two directories, and before the
  // version, so help wins when both are given.
  if (Parser::HelpValue(cmd)) return cmd.Help();
  if (Parser::VersionValue(cmd)) {
    std::ostream& out = cmd.OutOrStdout();
    out << cmd.Name() << " version " << cmd.Version << "\n";
    out.flush();
    if (!out) return Fail(Error::New("failed to write the version"));
    return {};
  }
  // Without a rule, a root with subcommands takes no arguments: a word that
  // names no command is an unknown command.
  if (!cmd.Args && cmd.Parent() == nullptr && !cmd.Commands().empty()) {
    if (auto st = NoArgs(cmd, *positional); !st) return st;
  }
  // Comes before the argument rule: a command that only groups others prints help even when given
  // an unknown word.
  if (!Runnable(cmd)) return cmd.Help();
  if (cmd.Args) {
    if (auto st = cmd.Args(cmd, *positional); !st) return st;
  }
  if (auto st = ValidateExclusiveGroups(cmd); !st) return st;
  return cmd.Run(cmd, *positional);
}

}  // namespace

Status Command::Execute(const std::vector<std::string>& args) {
  // The defaults have to be in the tree before the search, or "help" would be an unknown command.
  AddDefaultCommands(*this);
  ResetRun(*this);
  auto [cmd, words] = FindCommand(*this, args);
  Status st = RunCommand(*cmd, words);
  if (!st) {
    // Either the command found or the one Execute was called on can silence the message; commands
    // between them are not asked. The error is returned in both cases.
    if (!cmd->SilenceErrors && !SilenceErrors) {
      cmd->ErrOrStderr() << "Error: " << st.error().Text() << "\n";
    }
    if (!cmd->SilenceUsage && !SilenceUsage) cmd->ErrOrStderr() << cmd->UsageString() << "\n";
  }
  return st;
}

}  // namespace orvane::cli
