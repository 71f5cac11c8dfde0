/*
 * Runs the generated completion scripts in real bash, zsh and fish and compares what they offer
 * with one shared table of command lines. Each shell test writes the script for a small command
 * tree to a temporary directory, adds a driver that completes every table line in turn, and splits
 * the output back into cases at separator lines. Results are sorted before comparison because the
 * shells may order candidates differently. Further tests check the bash registration and that each
 * script parses. A missing zsh or fish fails the test instead of skipping it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "pkg/cli/cli.h"
#include "tests/testutil/testutil.h"

namespace orvane::cli {
namespace {

// Builds a runnable command without subcommands. It accepts arbitrary arguments and does nothing,
// since only its place in the tree matters here.
std::unique_ptr<Command> Leaf(std::string use, std::string shrt) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(shrt);
  c->Args = ArbitraryArgs;
  c->Run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
  return c;
}

// The tree completed in these tests:
//   tool [-r dir] [-j] {merge [-m mode] [-y], status, set whitelist, secret (hidden)}
struct Tree {
  Command root;
  // The flags write through pointers to these members, so they have to live as long as root is in
  // use.
  std::string rootdir, mode;
  bool json = false, yes = false;

  Tree() {
    root.Use = "tool";
    root.Run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
    // Persistent flags on the root are expected under every subcommand too, which the merge cases
    // in the table check.
    root.PersistentFlags().StringVar(&rootdir, "rootdir", "r", "/", "root directory");
    root.PersistentFlags().BoolVar(&json, "json", "j", false, "json output");
    // The apostrophe in the description exercises the quoting in the fish script, the one
    // generator that emits descriptions.
    Command* merge = root.AddCommand(Leaf("merge lower upper", "Merge it's layers"));
    merge->Flags().StringVar(&mode, "mode", "m", "link", "merge mode");
    merge->Flags().BoolVar(&yes, "yes", "y", false, "do not ask");
    root.AddCommand(Leaf("status", "Show status"));
    auto set = std::make_unique<Command>();
    set->Use = "set";
    set->Short = "Set things";
    set->AddCommand(Leaf("whitelist", "Set the whitelist"));
    root.AddCommand(std::move(set));
    // AddCommand returns the added command, so it can be hidden after it has joined the tree.
    root.AddCommand(Leaf("secret", "Hidden"))->Hidden = true;
  }
};

// Splits on any whitespace and joins with single spaces, so line breaks and order drop out.
// Sorting is by byte, which puts --help before -h in the expected lists.
std::string Sorted(const std::string& words) {
  std::istringstream in(words);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  std::ranges::sort(v);
  std::string out;
  for (const auto& w : v) out += (out.empty() ? "" : " ") + w;
  return out;
}

// `s` as one single-quoted shell word.
std::string ShellArg(const std::string& s) {
  std::string q = "'";
  // A quote inside the text closes the word, adds an escaped quote and reopens it.
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// True when `shell` can be run; otherwise the test fails naming it.
bool HaveShell(const std::string& shell) {
  if (testutil::RunShell("command -v " + shell + " >/dev/null 2>&1") == 0) return true;
  ADD_FAILURE() << shell << " is not installed (Debian package " << shell << ")";
  return false;
}

struct Case {
  const char* name;
  std::string line;  // the words typed; the last one is being completed
  std::string want;  // candidates, sorted
};

// Candidates every shell must produce for the tree above.
const std::vector<Case>& Cases() {
  // The bash and zsh drivers paste each line into an array assignment, so a trailing '' becomes an
  // empty last word, meaning that nothing has been typed yet.
  static const std::vector<Case> cases = {
      {"root commands", "tool ''", "help merge set status"},
      {"prefix", "tool s", "set status"},
      {"nested", "tool set w", "whitelist"},
      {"hidden commands are not offered", "tool sec", ""},
      {"hidden completion command still completes", "tool completion ''", "bash fish zsh"},
      {"flags of a command with global flags", "tool merge --",
       "--help --json --mode --rootdir --yes"},
      {"root flags", "tool -", "--help --json --rootdir -h -j -r"},
      {"value of a persistent flag is not a command", "tool -r status s", "set status"},
      {"value of a local flag", "tool merge --mode s", ""},
      {"after an argument no command", "tool merge x s", ""},
      {"after double dash nothing", "tool -- s", ""},
      {"boolean flag takes no value", "tool -j s", "set status"},
  };
  return cases;
}

// Runs `script` (which prints the candidates of every case, each case's
// output closed by a line "--") and splits the output per case.
std::vector<std::string> RunCases(const std::string& command, std::string* err) {
  std::string out;
  EXPECT_EQ(testutil::RunShell(command, &out, err), 0) << *err;
  // Starts with one open entry; every separator line closes the current entry and opens the next.
  std::vector<std::string> per_case(1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      per_case.push_back("");
    } else {
      per_case.back() += line + "\n";
    }
  }
  // The last separator opened an entry that no case fills, so it is dropped: 12 separators give 13
  // entries and then 12 results.
  per_case.pop_back();
  return per_case;
}

TEST(CliCompletion, Bash) {
  Tree t;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "tool.bash", t.root.GenBashCompletion());
  std::string run = "source " + dir / "tool.bash" + "\n";
  for (const Case& c : Cases()) {
    // Sets the variables bash would provide, with the cursor on the last word. COMPREPLY is
    // cleared so that no candidates carry over from the previous case. When it stays empty, printf
    // receives only the separator.
    run += "COMP_WORDS=(" + c.line +
           ")\n"
           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
           "COMPREPLY=()\n"
           "__tool_complete\n"
           "printf '%s\\n' \"${COMPREPLY[@]}\" --\n";
  }
  testutil::WriteFile(dir / "run.bash", run);
  std::string err;
  auto got = RunCases("bash " + dir / "run.bash", &err);
  // Shell errors inside the completion function may not change the exit status, so stderr is
  // checked as well.
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), Cases().size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Sorted(got[i]), Cases()[i].want) << Cases()[i].name;
  }
}

TEST(CliCompletion, BashRegistersForTheToolName) {
  Tree t;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "tool.bash", t.root.GenBashCompletion());
  std::string out;
  // complete -p prints the registration back, which shows both the function name and the file name
  // fallback.
  ASSERT_EQ(
      testutil::RunShell("bash -c 'source " + dir / "tool.bash" + "; complete -p tool'", &out), 0);
  EXPECT_EQ(out, "complete -o default -F __tool_complete tool\n");
}

TEST(CliCompletion, Zsh) {
  if (!HaveShell("zsh")) return;
  Tree t;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "_tool", t.root.GenZshCompletion());
  // Outside a completion widget compadd, _files and compdef are ordinary
  // names: stand-ins print what the function offers.
  std::string run =
      "compadd() {\n"
      "  shift\n"
      "  local w\n"
      "  for w in \"$@\"; do\n"
      "    [[ $w == \"${words[CURRENT]}\"* ]] && print -r -- $w\n"
      "  done\n"
      "  return 0\n"
      "}\n"
      "_files() { :; }\n"
      "compdef() { print \"compdef $*\" >&2; }\n"
      "source " +
      dir / "_tool" + "\n";
  for (const Case& c : Cases()) {
    // CURRENT is the length of words because zsh counts from 1. In print the first double dash
    // ends the options and the second is the separator.
    run += "words=(" + c.line + ")\nCURRENT=${#words}\n_tool\nprint -- --\n";
  }
  testutil::WriteFile(dir / "run.zsh", run);
  std::string err;
  auto got = RunCases("zsh -f " + dir / "run.zsh", &err);
  EXPECT_EQ(err, "compdef _tool tool\n");
  ASSERT_EQ(got.size(), Cases().size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Sorted(got[i]), Cases()[i].want) << Cases()[i].name;
  }
}

TEST(CliCompletion, Fish) {
  if (!HaveShell("fish")) return;
  Tree t;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "tool.fish", t.root.GenFishCompletion());
  ASSERT_EQ(testutil::RunShell("mkdir " + dir / "empty"), 0);
  std::string run = "source " + dir / "tool.fish" + "\n";
  for (const Case& c : Cases()) {
    // fish completes a typed line; an empty last word is a trailing space.
    std::string line = c.line;
    // Only the two quotes are cut, so "tool ''" becomes "tool " with its space kept.
    if (line.ends_with(" ''")) line.resize(line.size() - 2);
    // complete -C prints a candidate, a tab and its description; the cut in the pipeline below
    // keeps the candidate.
    run += "complete -C " + ShellArg(line) + "\necho -- --\n";
  }
  testutil::WriteFile(dir / "run.fish", run);
  std::string err;
  // Run in an empty directory: where nothing registered applies fish offers
  // file names, and there are none.
  auto got = RunCases("cd " + dir / "empty" + " && HOME=" + dir.path() + " fish --no-config " +
                          dir / "run.fish" + " | cut -f1",
                      &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), Cases().size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Sorted(got[i]), Cases()[i].want) << Cases()[i].name;
  }
}

// The options used here make each shell check syntax without running the script. The zsh and fish
// checks are independent, so a missing zsh does not keep fish from being tested.
TEST(CliCompletion, ScriptsParse) {
  Tree t;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "b", t.root.GenBashCompletion());
  EXPECT_EQ(testutil::RunShell("bash -n " + dir / "b"), 0);
  if (HaveShell("zsh")) {
    testutil::WriteFile(dir / "z", t.root.GenZshCompletion());
    EXPECT_EQ(testutil::RunShell("zsh -n " + dir / "z"), 0);
  }
  if (HaveShell("fish")) {
    testutil::WriteFile(dir / "f", t.root.GenFishCompletion());
    EXPECT_EQ(testutil::RunShell("fish --no-execute " + dir / "f"), 0);
  }
}

}  // namespace
}  // namespace orvane::cli
