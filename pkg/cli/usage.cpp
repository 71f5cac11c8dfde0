// Usage and help texts.
#include <algorithm>
#include <ostream>
#include <set>

#include "pkg/cli/cli.h"
#include "pkg/cli/internal.h"
#include "pkg/format/split.h"

namespace orvane::cli {

// Carriage returns are kept. UsageString uses this to drop the newline that ends a flag listing,
// so that sections stay exactly one empty line apart.
std::string TrimTrailingSpace(std::string_view s) {
  return std::string(format::TrimRight(s, " \t\n"));
}

namespace {

// The least width of the command name column; a longer name widens it.
constexpr size_t kMinNamePadding = 11;

// The first flag of a name is kept, so callers must pass flags in order of precedence. Sorting
// comes last, as it would lose that order.
std::vector<const Flag*> SortedUnique(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> out;
  std::set<std::string> seen;
  for (const Flag* f : flags) {
    if (seen.insert(f->Name()).second) out.push_back(f);
  }
  std::ranges::sort(out, {}, &Flag::Name);
  return out;
}

// Flushing before the check lets a failure to write buffered text show in the stream's state.
Status WriteText(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
  if (!out) return Fail(Error::New("failed to write usage text"));
  return {};
}

}  // namespace

// Non-persistent flags go in first and so win over a persistent flag of the same name.
std::vector<const Flag*> LocalFlags(const Command& cmd) {
  std::vector<const Flag*> flags = cmd.Flags().Sorted();
  for (const Flag* f : cmd.PersistentFlags().Sorted()) flags.push_back(f);
  return SortedUnique(flags);
}

// Leaves out names the command declares itself. The walk goes from parent to root, so SortedUnique
// keeps the nearest ancestor's flag.
std::vector<const Flag*> InheritedFlags(const Command& cmd) {
  std::set<std::string> local;
  for (const Flag* f : LocalFlags(cmd)) local.insert(f->Name());
  std::vector<const Flag*> flags;
  for (const Command* c = cmd.Parent(); c != nullptr; c = c->Parent()) {
    for (const Flag* f : c->PersistentFlags().Sorted()) {
      if (!local.contains(f->Name())) flags.push_back(f);
    }
  }
  return SortedUnique(flags);
}

// The help flag must be added before LocalFlags is read below, or it would be absent from the
// listing.
std::string Command::UsageString() {
  EnsureHelpFlag(*this);
  std::vector<Command*> subs = Commands();
  std::ranges::sort(subs, {}, &Command::Name);
  const bool has_subs = std::ranges::any_of(subs, [](Command* c) { return IsAvailable(*c); });

  std::string s = "Usage:";
  if (Runnable(*this)) s += "\n  " + UseLine();
  if (has_subs) s += "\n  " + CommandPath() + " [command]";
  if (!Example.empty()) s += "\n\nExamples:\n" + Example;
  if (has_subs) {
    size_t padding = kMinNamePadding;
    // Hidden commands are measured too, so the subtraction below cannot wrap around. A name of 3
    // characters gets at least 8 spaces of padding, plus the separating one.
    for (Command* c : subs) padding = std::max(padding, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (Command* c : subs) {
      if (!IsAvailable(*c) && c->Name() != "help") continue;
      std::string name = c->Name();
      s += "\n  " + name + std::string(padding - name.size(), ' ') + " " + c->Short;
    }
  }
  std::vector<const Flag*> local = LocalFlags(*this);
  if (!local.empty()) s += "\n\nFlags:\n" + TrimTrailingSpace(FlagSet::FlagUsages(local));
  std::vector<const Flag*> inherited = InheritedFlags(*this);
  if (!inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + TrimTrailingSpace(FlagSet::FlagUsages(inherited));
  }
  if (has_subs) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

// A command with no handler and no subcommands yields its description alone, or an empty string if
// it has none.
std::string Command::HelpString() {
  std::string s;
  const std::string& text = Long.empty() ? Short : Long;
  std::string trimmed = TrimTrailingSpace(text);
  if (!trimmed.empty()) s += trimmed + "\n\n";
  if (Runnable(*this) || !Commands().empty()) s += UsageString();
  return s;
}

Status Command::Usage() { return WriteText(ErrOrStderr(), UsageString()); }

Status Command::Help() { return WriteText(OutOrStdout(), HelpString()); }

}  // namespace orvane::cli
