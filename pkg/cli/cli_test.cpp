/*
 * Drives a small command tree through Execute and checks parsed values, the handler reached, error
 * messages and the generated help, completion and man page text. The fixture binds the flags to
 * its own fields and gives the commands one recording handler, so a check can read the whole
 * result from one object. Its Run helper turns the returned status into text, where "" means
 * success. The tables of command lines build a new tool for each case, because flag values,
 * recorded arguments and captured output stay in the tool after a run.
 */
#include "pkg/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::cli {
namespace {

// A small tool: persistent --rootdir/-r and --json/-j on the root, and
// commands with every kind of flag and argument rule.
struct Tool {
  // Flags registered on this tree are given the addresses of the fields below and the handlers
  // capture this, so a Tool must stay where it was constructed.
  Command root;
  std::ostringstream out;
  std::ostringstream err;

  std::string rootdir;
  bool json = false;
  std::string mode;
  bool only_merge = false;
  bool yes = false;
  bool clean = false;
  bool all = false;
  std::vector<std::string> dirs;

  // Stays empty when help, the version or an error ends the run before a recording handler, which
  // is how tests prove that no handler ran.
  std::string ran;  // command path of the handler that ran
  std::vector<std::string> args;

  Tool() {
    root.Use = "tool";
    root.Short = "tool is a test tool";
    root.Long = "This tool is used by the tests.";
    // Setting this on the root is enough for the whole tree: Execute checks the command it was
    // called on as well as the command it found.
    root.SilenceErrors = true;
    root.SilenceUsage = true;
    // Subcommands set no streams of their own. They look up through their parents and end at these
    // two, so their output is captured too.
    root.SetOut(&out);
    root.SetErr(&err);
    // This handler prints usage and does not touch ran, so a bare "tool" leaves ran empty.
    root.Run = [](Command& c, const std::vector<std::string>&) { return c.Usage(); };
    root.PersistentFlags().StringVar(&rootdir, "rootdir", "r", "/", "root directory");
    root.PersistentFlags().BoolVar(&json, "json", "j", false, "output in json format");

    // Each command gets its own copy of this lambda. The path comes from the command passed in, so
    // one body can tell which command was run.
    auto record = [this](Command& c, const std::vector<std::string>& a) -> Status {
      ran = c.CommandPath();
      args = a;
      return {};
    };

    auto merge = std::make_unique<Command>();
    merge->Use = "merge lowerDir upperDir";
    merge->Short = "Merge two directories";
    merge->Example = "  tool merge /a /b";
    merge->Args = ExactArgs(2);
    merge->Run = record;
    // The word in backquotes becomes the value name in help: the flag is listed as "--mode mode",
    // while --rootdir, which has none, is listed as "--rootdir string".
    merge->Flags().StringVar(&mode, "mode", "m", "link", "merge `mode`: link, copy or move");
    // An empty shorthand means the flag has only a long form.
    merge->Flags().BoolVar(&only_merge, "only-merge", "", false, "merge only");
    merge->Flags().BoolVar(&yes, "yes", "y", false, "do not ask");
    merge->Flags().BoolVar(&clean, "clean", "c", false, "clean data");
    merge->Flags().BoolVar(&all, "all", "a", false, "all directories");
    // The default is not empty, so a test can tell whether a given list replaced it or was added
    // to it.
    merge->Flags().StringSliceVar(&dirs, "dirs", "d", {"x", "y"}, "directories");
    // The order of names here is the order in the first bracket of the error message.
    merge->MarkFlagsMutuallyExclusive("all", "dirs");
    // The tree owns the command after this move and the local pointer is null, so all setup has to
    // come before it.
    root.AddCommand(std::move(merge));

    auto status = std::make_unique<Command>();
    status->Use = "status";
    status->Short = "Show status";
    status->Args = NoArgs;
    status->Run = record;
    root.AddCommand(std::move(status));

    auto any = std::make_unique<Command>();
    any->Use = "any [args...]";
    any->Short = "Take anything";
    any->Args = ArbitraryArgs;
    any->Run = record;
    root.AddCommand(std::move(any));

    // This command has no handler of its own. It exists to hold a subcommand, and running it alone
    // prints help.
    auto set = std::make_unique<Command>();
    set->Use = "set";
    set->Short = "Set things";
    auto whitelist = std::make_unique<Command>();
    whitelist->Use = "whitelist [paths...]";
    whitelist->Short = "Set the whitelist";
    whitelist->Args = ArbitraryArgs;
    whitelist->Run = record;
    set->AddCommand(std::move(whitelist));
    root.AddCommand(std::move(set));

    auto secret = std::make_unique<Command>();
    secret->Use = "secret";
    secret->Short = "Not listed";
    // Hidden only keeps the command out of listings; it can still be found by name and run.
    secret->Hidden = true;
    secret->Run = record;
    root.AddCommand(std::move(secret));
  }

  // Returns the error text, or "" on success, so a single comparison covers both outcomes and
  // shows the message when a test fails.
  std::string Run(const std::vector<std::string>& words) {
    Status st = root.Execute(words);
    return st ? "" : st.error().Text();
  }
};

using Strings = std::vector<std::string>;

TEST(CliFlags, Forms) {
  struct Case {
    const char* name;
    Strings words;
    // A plain function pointer, so the checks are lambdas without captures and see the tool only
    // through the parameter.
    void (*check)(const Tool&);
  };
  const Case cases[] = {
      {"defaults",
       {"merge", "a", "b"},
       [](const Tool& t) {
         EXPECT_EQ(t.mode, "link");
         EXPECT_FALSE(t.yes);
         EXPECT_EQ(t.dirs, (Strings{"x", "y"}));
         EXPECT_EQ(t.rootdir, "/");
       }},
      {"bool short", {"merge", "-y", "a", "b"}, [](const Tool& t) { EXPECT_TRUE(t.yes); }},
      {"bool long", {"merge", "--yes", "a", "b"}, [](const Tool& t) { EXPECT_TRUE(t.yes); }},
      {"bool explicit false",
       {"merge", "-y", "--yes=false", "a", "b"},
       [](const Tool& t) { EXPECT_FALSE(t.yes); }},
      {"bool short with value",
       {"merge", "-y=false", "a", "b"},
       [](const Tool& t) { EXPECT_FALSE(t.yes); }},
      {"bool does not take the next word",
       {"merge", "--yes", "false", "b"},
       [](const Tool& t) {
         // A bool flag without "=" is set to true and leaves the next word alone, so "false"
         // counts as the first of the two arguments that merge needs.
         EXPECT_TRUE(t.yes);
         EXPECT_EQ(t.args, (Strings{"false", "b"}));
       }},
      {"combined shorthands",
       {"merge", "-cy", "a", "b"},
       [](const Tool& t) {
         EXPECT_TRUE(t.clean);
         EXPECT_TRUE(t.yes);
       }},
      {"combined shorthands ending in a value flag",
       {"merge", "-cym", "copy", "a", "b"},
       [](const Tool& t) {
         // In -cym the letters c and y are bools, so parsing goes on to m. As m is the last
         // letter, its value is the next word, "copy".
         EXPECT_TRUE(t.clean);
         EXPECT_EQ(t.mode, "copy");
         EXPECT_EQ(t.args, (Strings{"a", "b"}));
       }},
      {"string separate",
       {"merge", "--mode", "copy", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "copy"); }},
      {"string equals",
       {"merge", "--mode=copy", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "copy"); }},
      {"string short separate",
       {"merge", "-m", "copy", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "copy"); }},
      {"string short attached",
       {"merge", "-mcopy", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "copy"); }},
      {"string short equals",
       {"merge", "-m=copy", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "copy"); }},
      {"string value starting with a dash",
       {"merge", "--mode", "-y", "a", "b"},
       [](const Tool& t) {
         // A flag that needs a value takes the next word whatever it looks like, so -y becomes the
         // mode and the yes flag stays unset.
         EXPECT_EQ(t.mode, "-y");
         EXPECT_FALSE(t.yes);
       }},
      {"empty string value",
       {"merge", "--mode=", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, ""); }},
      {"last string wins",
       {"merge", "-m", "copy", "-m", "move", "a", "b"},
       [](const Tool& t) { EXPECT_EQ(t.mode, "move"); }},
      {"list replaces default then appends",
       {"merge", "-d", "p,q", "--dirs=r", "a", "b"},
       [](const Tool& t) {
         // The first use drops the default x,y and stores p,q; the second adds r. The short and
         // long forms count as the same flag.
         EXPECT_EQ(t.dirs, (Strings{"p", "q", "r"}));
       }},
      {"list quoted fields",
       {"merge", "--dirs", R"("a,b",c,"say ""hi""")", "a", "b"},
       [](const Tool& t) {
         // List values follow CSV quoting: a comma inside quotes does not split, and a doubled
         // quote stands for one quote.
         EXPECT_EQ(t.dirs, (Strings{"a,b", "c", R"(say "hi")"}));
       }},
      {"list empty value is no element",
       {"merge", "--dirs=", "a", "b"},
       [](const Tool& t) { EXPECT_TRUE(t.dirs.empty()); }},
      {"list empty fields kept",
       {"merge", "--dirs=,a,", "a", "b"},
       [](const Tool& t) {
         // Two commas make three fields, the outer two empty. A completely empty value, as in the
         // case before, gives no fields.
         EXPECT_EQ(t.dirs, (Strings{"", "a", ""}));
       }},
      {"flags after arguments",
       {"merge", "a", "b", "-y"},
       [](const Tool& t) {
         EXPECT_TRUE(t.yes);
         EXPECT_EQ(t.args, (Strings{"a", "b"}));
       }},
      {"double dash ends flags",
       {"merge", "-y", "--", "-c", "--mode"},
       [](const Tool& t) {
         // Words after "--" are arguments even if they look like flags, so -c does not set clean.
         // The "--" itself is dropped, which leaves exactly the two arguments required.
         EXPECT_TRUE(t.yes);
         EXPECT_FALSE(t.clean);
         EXPECT_EQ(t.args, (Strings{"-c", "--mode"}));
       }},
      {"single dash is an argument",
       {"any", "-"},
       [](const Tool& t) { EXPECT_EQ(t.args, (Strings{"-"})); }},
      {"persistent before subcommand",
       {"-r", "/mnt", "--json", "status"},
       [](const Tool& t) {
         // The command search has to know that -r takes a value and --json does not. Otherwise
         // "/mnt" would be read as an argument and "status" would no longer be found.
         EXPECT_EQ(t.ran, "tool status");
         EXPECT_EQ(t.rootdir, "/mnt");
         EXPECT_TRUE(t.json);
       }},
      {"persistent after subcommand",
       {"status", "--rootdir=/mnt", "-j"},
       [](const Tool& t) {
         EXPECT_EQ(t.ran, "tool status");
         EXPECT_EQ(t.rootdir, "/mnt");
         EXPECT_TRUE(t.json);
       }},
      {"persistent between nested subcommands",
       {"set", "-j", "whitelist", "/a"},
       [](const Tool& t) {
         // The search steps over -j and keeps it for later, so the flag may stand between two
         // command names.
         EXPECT_EQ(t.ran, "tool set whitelist");
         EXPECT_TRUE(t.json);
         EXPECT_EQ(t.args, (Strings{"/a"}));
       }},
      {"persistent value that names a command",
       {"-r", "status", "any", "x"},
       [](const Tool& t) {
         // Here "status" is the value of -r and must not be taken for the command of that name.
         EXPECT_EQ(t.ran, "tool any");
         EXPECT_EQ(t.rootdir, "status");
         EXPECT_EQ(t.args, (Strings{"x"}));
       }},
      {"argument that names a command",
       {"any", "status"},
       [](const Tool& t) {
         // Names are looked up only among the children of the current command. "any" has no child
         // "status", so the word is an argument.
         EXPECT_EQ(t.ran, "tool any");
         EXPECT_EQ(t.args, (Strings{"status"}));
       }},
      {"hidden command runs", {"secret"}, [](const Tool& t) { EXPECT_EQ(t.ran, "tool secret"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t;
    EXPECT_EQ(t.Run(c.words), "");
    c.check(t);
  }
}

// Two runs on one tool: the list left by the first must be replaced by the second, giving q and
// not p,q.
TEST(CliFlags, ValueStaysFreshAcrossRuns) {
  Tool t;
  ASSERT_EQ(t.Run({"merge", "-d", "p", "a", "b"}), "");
  ASSERT_EQ(t.Run({"merge", "-d", "q", "a", "b"}), "");
  EXPECT_EQ(t.dirs, (Strings{"q"}));
}

TEST(CliErrors, Messages) {
  struct Case {
    const char* name;
    Strings words;
    const char* error;
  };
  // The expected texts are raw strings, so a backslash in them is real output. It appears where a
  // quoted value itself holds a quote, as in "\"a".
  const Case cases[] = {
      {"no args rule", {"status", "extra"}, R"(unknown command "extra" for "tool status")"},
      {"unknown command at root", {"enable"}, R"(unknown command "enable" for "tool")"},
      {"exact args too few", {"merge", "a"}, "accepts 2 arg(s), received 1"},
      {"exact args too many", {"merge", "a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {"exact args none", {"merge"}, "accepts 2 arg(s), received 0"},
      {"exclusive flags",
       {"merge", "--all", "-d", "p", "a", "b"},
       "if any flags in the group [all dirs] are set none of the others can be; [all dirs] were "
       "all set"},
      {"unknown long flag", {"status", "--bogus"}, "unknown flag: --bogus"},
      {"unknown shorthand", {"merge", "-yq", "a", "b"}, R"(unknown shorthand flag: "q" in -yq)"},
      {"local flag of another command", {"status", "--mode", "copy"}, "unknown flag: --mode"},
      {"local flag of a subcommand before it",
       {"--mode", "copy", "merge", "a", "b"},
       "unknown flag: --mode"},
      {"missing value long", {"merge", "a", "b", "--mode"}, "flag needs an argument: --mode"},
      {"missing value short", {"merge", "a", "b", "-m"}, R"(flag needs an argument: "m" in -m)"},
      {"invalid bool",
       {"merge", "--yes=maybe", "a", "b"},
       R"(invalid argument "maybe" for "-y, --yes" flag: not a boolean (use true or false))"},
      {"invalid list",
       {"merge", "--dirs", R"("a)", "a", "b"},
       R"(invalid argument "\"a" for "-d, --dirs" flag: missing closing " in quoted field)"},
      {"bare quote in list",
       {"merge", "--dirs", R"(a"b)", "a", "b"},
       R"(invalid argument "a\"b" for "-d, --dirs" flag: bare " in non-quoted field)"},
      {"bad flag syntax", {"status", "---x"}, "bad flag syntax: ---x"},
      {"unknown help topic", {"help", "nope"}, R"(unknown help topic "nope" for "tool")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t;
    // The whole message is compared, so any change of wording in the parser shows up here.
    EXPECT_EQ(t.Run(c.words), c.error);
    EXPECT_EQ(t.ran, "") << "no handler runs after a parser error";
    EXPECT_EQ(t.out.str(), "") << "silenced parser prints nothing";
    EXPECT_EQ(t.err.str(), "") << "silenced parser prints nothing";
  }
}

TEST(CliErrors, HandlerErrorIsReturnedAsIs) {
  Tool t;
  Error cause = Error::New("inner");
  // The returned pointer refers to the command now owned by the tree, so it can still be filled in
  // after it was added.
  Command* fail = t.root.AddCommand(std::make_unique<Command>());
  fail->Use = "fail";
  // The lambda refers to the local error by reference, which works because the command is run
  // before this test ends.
  fail->Run = [&](Command&, const std::vector<std::string>&) -> Status {
    return Failf("failed to do it: %w", cause);
  };
  Status st = t.root.Execute({"fail"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to do it: inner");
  // The %w verb keeps the cause inside the new error, so it can be matched by identity and not
  // just by its text.
  EXPECT_TRUE(st.error().Is(cause));
}

TEST(CliErrors, NotSilencedPrintsErrorAndUsage) {
  Tool t;
  t.root.SilenceErrors = false;
  t.root.SilenceUsage = false;
  EXPECT_EQ(t.Run({"status", "x"}), R"(unknown command "x" for "tool status")");
  EXPECT_EQ(t.out.str(), "");
  // The error line comes first and the usage follows, both on the error stream. Only the start is
  // compared, so the test does not depend on the rest of the usage text.
  EXPECT_TRUE(t.err.str().starts_with("Error: unknown command \"x\" for \"tool status\"\nUsage:\n"))
      << t.err.str();
}

TEST(CliErrors, GetBoolLookup) {
  Tool t;
  ASSERT_EQ(t.Run({"-j", "status"}), "");
  auto v = t.root.Flags().GetBool("json");
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v);
  // Commands are kept in the order they were added: merge is 0 and status is 1. The default
  // commands added by Execute go to the end and do not shift these indexes.
  auto from_sub = t.root.Commands()[1]->Flags().GetBool("json");
  ASSERT_TRUE(from_sub) << "a command's flags include the inherited persistent flags";
  EXPECT_TRUE(*from_sub);
  EXPECT_TRUE(t.root.Flags().Changed("json"));
  auto missing = t.root.Flags().GetBool("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "flag accessed but not defined: nope");
  // A flag of another type is an error of its own, different from an undefined flag.
  auto wrong = t.root.Flags().GetBool("rootdir");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "trying to get bool value of flag rootdir which is not a bool");
  // The flag was not given on the command line, so the lookup returns its default.
  auto s = t.root.Flags().GetString("rootdir");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "/");
}

// Commands are listed by name, not in the order they were added. The built-in help command
// appears, while "secret" and "completion" are hidden. Both usage lines are present because the
// root has a handler and subcommands.
constexpr const char* kRootUsage = R"(Usage:
  tool [flags]
  tool [command]

Available Commands:
  any         Take anything
  help        Help about any command
  merge       Merge two directories
  set         Set things
  status      Show status

Flags:
  -h, --help             help for tool
  -j, --json             output in json format
  -r, --rootdir string   root directory (default "/")

Use "tool [command] --help" for more information about a command.
)";

// Merge has no long text, so its short one opens the help. The help flag is sorted in with the
// command's own flags, inherited flags get a separate block, and false or empty defaults are not
// shown.
constexpr const char* kMergeHelp = R"(Merge two directories

Usage:
  tool merge lowerDir upperDir [flags]

Examples:
  tool merge /a /b

Flags:
  -a, --all            all directories
  -c, --clean          clean data
  -d, --dirs strings   directories (default [x,y])
  -h, --help           help for merge
  -m, --mode mode      merge mode: link, copy or move (default "link")
      --only-merge     merge only
  -y, --yes            do not ask

Global Flags:
  -j, --json             output in json format
  -r, --rootdir string   root directory (default "/")
)";

TEST(CliHelp, Texts) {
  struct Case {
    const char* name;
    Strings words;
    std::string out;
    std::string err;
  };
  // Help is the long text, a blank line and then the same usage block that the root's handler
  // prints.
  const std::string root_help = std::string("This tool is used by the tests.\n\n") + kRootUsage;
  // Without a handler there is no "tool set [flags]" line, only the form that takes a subcommand.
  const std::string set_help = R"(Set things

Usage:
  tool set [command]

Available Commands:
  whitelist   Set the whitelist

Flags:
  -h, --help   help for set

Global Flags:
  -j, --json             output in json format
  -r, --rootdir string   root directory (default "/")

Use "tool set [command] --help" for more information about a command.
)";
  // Help that was asked for goes to standard output, while the root's handler sends its usage to
  // the error stream, so each case checks both streams.
  const Case cases[] = {
      {"root handler prints usage to stderr", {}, "", kRootUsage},
      {"root --help", {"--help"}, root_help, ""},
      {"root -h", {"-h"}, root_help, ""},
      {"help command", {"help"}, root_help, ""},
      {"help for a command", {"help", "merge"}, kMergeHelp, ""},
      {"command --help", {"merge", "--help"}, kMergeHelp, ""},
      {"-h wins over missing arguments", {"merge", "-h"}, kMergeHelp, ""},
      {"command without handler prints help", {"set"}, set_help, ""},
      {"command without handler ignores arguments", {"set", "blacklist"}, set_help, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t;
    // Printing help counts as success, even where arguments are missing or, for a command without
    // a handler, unknown.
    EXPECT_EQ(t.Run(c.words), "");
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), c.err);
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CliHelp, CompletionCommandHiddenButAvailable) {
  Tool t;
  EXPECT_EQ(t.root.UsageString().find("completion"), std::string::npos);
  EXPECT_EQ(t.root.UsageString().find("secret"), std::string::npos);
  // The completion command is added by Execute, so it is reached by running it and not by looking
  // in the tree beforehand.
  ASSERT_EQ(t.Run({"completion", "bash"}), "");
  // The stream holds just the script at this point, because the usage strings above were returned
  // and not printed.
  EXPECT_EQ(t.out.str(), t.root.GenBashCompletion());
  // A shell that is not offered is an unknown command. Without the argument rule on "completion"
  // it would print help and succeed.
  EXPECT_EQ(t.Run({"completion", "pwsh"}), R"(unknown command "pwsh" for "tool completion")");
  EXPECT_EQ(t.Run({"completion", "zsh", "x"}), R"(unknown command "x" for "tool completion zsh")");
}

TEST(CliHelp, RootWithoutSubcommands) {
  Command root;
  root.Use = "solo";
  root.Run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
  // With no subcommands, the usage has neither a command list nor the closing hint about command
  // help.
  EXPECT_EQ(root.UsageString(), "Usage:\n  solo [flags]\n\nFlags:\n  -h, --help   help for solo\n");
  // No help or completion command is added to a root that has no subcommands, so "x" below cannot
  // clash with one.
  EXPECT_TRUE(root.Commands().empty());
  std::ostringstream out;
  root.SetOut(&out);
  ASSERT_TRUE(root.Execute({"x", "y"})) << "no rule and no subcommands: any arguments";
}

TEST(CliVersion, FlagOnTheRootOnly) {
  struct Case {
    const char* name;
    // An empty version means that the root gets no --version flag at all.
    const char* version;
    Strings words;
    std::string want_err;  // the error text, empty for success
    std::string want_out;
  };
  const Case cases[] = {
      {"prints the version", "1.2.3", {"--version"}, "", "tool version 1.2.3\n"},
      {"wins over the root's handler",
       "1.2.3",
       {"--version", "-r", "/x"},
       "",
       "tool version 1.2.3\n"},
      {"help wins over version", "1.2.3", {"--version", "--help"}, "", ""},
      {"not on a subcommand", "1.2.3", {"status", "--version"}, "unknown flag: --version", ""},
      {"absent without a version", "", {"--version"}, "unknown flag: --version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t;
    // The version has to be set before the run, since the flag is registered at the start of it.
    t.root.Version = c.version;
    EXPECT_EQ(t.Run(c.words), c.want_err);
    // The full help text would also list the --version flag, so this case compares only its
    // beginning and leaves want_out aside.
    if (std::string(c.name) == "help wins over version") {
      EXPECT_TRUE(t.out.str().starts_with("This tool is used by the tests.")) << t.out.str();
    } else {
      EXPECT_EQ(t.out.str(), c.want_out);
    }
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CliVersion, ListedInHelpAndCompletion) {
  Tool t;
  t.root.Version = "1.2.3";
  const std::string usage = t.root.UsageString();
  // The six spaces take the place of "  -x, ", because --version has no shorthand.
  EXPECT_NE(usage.find("\n      --version "), std::string::npos) << usage;
  EXPECT_NE(usage.find(" version for tool\n"), std::string::npos) << usage;
  EXPECT_NE(t.root.GenBashCompletion().find("--version"), std::string::npos);
}

TEST(CliManPage, RoffEscapes) {
  Tool t;
  // In roff a line that starts with a dot or a single quote is a request and a backslash starts an
  // escape. The indented last paragraph has to keep its line breaks.
  t.root.Long =
      "First line.\n.starts with a dot\n'and a quote, a \\ backslash\n\n  laid out\n  by hand";
  ManPage page;
  page.section = "8";
  // A section supplied by the caller gets the same escaping as the generated text: "/etc/x-y" must
  // come out with "\-".
  page.sections.push_back({.title = "FILES", .intro = "", .items = {{"/etc/x-y", "the file"}}});
  const std::string man = t.root.GenManPage(page);
  struct Case {
    const char* name;
    const char* want;
  };
  // The leading newline in several of these strings ties the match to the start of a line, where
  // the protection matters. In C++ source "\\&" is the two characters \& in the page.
  const Case cases[] = {
      {"a leading dot is protected", "\n\\&.starts with a dot\n"},
      {"a leading quote is protected", "\n\\&'and a quote, a \\e backslash\n"},
      {"an indented paragraph is not filled", ".PP\n.nf\n  laid out\n  by hand\n.fi\n"},
      {"options as minus signs", "\\fB\\-m\\fR, \\fB\\-\\-mode\\fR \\fImode\\fR\nmerge mode: link"},
      {"a caller's section", ".SH FILES\n.TP\n\\fB/etc/x\\-y\\fR\nthe file\n"},
      {"hidden commands are documented", ".SS \"tool secret [flags]\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(man.find(c.want), std::string::npos) << c.name << "\n---\n" << man;
  }
}

}  // namespace
}  // namespace orvane::cli
