/*
 * Drives the program entry in-process with made-up tools and commands, and compares the exit
 * status and the text of both streams exactly. Small handlers end in a coded error, a plain error,
 * success or an exception, and app records attach them with a boolean, a string or no json flag.
 * An invocation path picks a record, its attacher fills a fresh root command, and the handler's
 * result comes back as a report on a string stream. The last test turns to the real app table and
 * pins its texts and its json flag.
 */
#include "cmd/entry.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>

#include "internal/interfaces/interfaces.h"

namespace orvane::entry {
namespace {

// The `%w` wrap keeps the OperationError findable in the chain, so the entry can still print the
// envelope under --json. Needs at least one argument, since `args.at(0)` throws on an empty list.
Status Coded(cli::Command&, const std::vector<std::string>& args) {
  Error err = interfaces::NewOperationError(interfaces::kErrDirFormat, "set whitelist failed.",
                                            {"not absolute paths: " + args.at(0) + "."});
  return Failf("failed to set whitelist: %w", err);
}

// Carries no OperationError, so the entry falls back to the text line even when --json is set.
Status Plain(cli::Command&, const std::vector<std::string>&) {
  return Fail(Error::New("something broke"));
}

// Writes through the command's own output, which the entry points at its `out` stream; that is how
// the tests capture it.
Status Ok(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.OutOrStdout() << "done\n";
  return {};
}

void AddCommands(cli::Command& root) {
  // `std::pair{...}` decays the literals to `const char*`, so entries with names of different
  // lengths share one type, as the initializer list requires.
  for (auto [use, run] :
       {std::pair{"coded path", &Coded}, std::pair{"plain", &Plain}, std::pair{"ok", &Ok}}) {
    auto cmd = std::make_unique<cli::Command>();
    // The first word of `Use` is the command's name: "coded path" is run as "coded", and the rest
    // only documents the argument.
    cmd->Use = use;
    cmd->Short = std::string("run ") + use;
    cmd->Args = cli::ArbitraryArgs;
    cmd->Run = run;
    root.AddCommand(std::move(cmd));
  }
}

// Storage bound to the flag; it is global so that it outlives every root command built here. The
// entry reads the value through the flag set, not from this variable.
bool json_value = false;
void AddWithJson(cli::Command& root) {
  AddCommands(root);
  root.PersistentFlags().BoolVar(&json_value, "json", "j", false, "output in json format");
}

// Backs a flag that has the right name but the wrong type, which makes the entry's
// `GetBool("json")` fail.
std::string text_json;
void AddWithStringJson(cli::Command& root) {
  AddCommands(root);
  root.PersistentFlags().StringVar(&text_json, "json", "", "", "not a boolean");
}

AppTable TestApps() {
  AppTable apps;
  apps["json-tool"] = App{&AddWithJson, "json-tool", "json-tool short", "json-tool long", true};
  apps["text-tool"] = App{&AddCommands, "text-tool", "text-tool short", "text-tool long", false};
  // Claims a json flag that its attacher never defines. This and the next record reach the entry's
  // flag error, which replaces the command's own failure text.
  apps["no-flag-tool"] = App{&AddCommands, "no-flag-tool", "s", "l", true};
  apps["string-flag-tool"] = App{&AddWithStringJson, "string-flag-tool", "s", "l", true};
  return apps;
}

// The cases fill this by position, so the order status, out, err matters; swapping the two strings
// would still compile.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Builds a new root for each call, because the entry adds commands and flags to the root it is
// given.
Outcome RunEntry(const std::vector<std::string>& argv) {
  auto root = NewRootCommand();
  std::ostringstream out, err;
  int status = Run(argv, *root, TestApps(), out, err);
  return {status, out.str(), err.str()};
}

constexpr const char* kCodedJson =
    R"({"code":1,"message":"failed","error":{"code":"030002","message":["set whitelist failed.","invalid directory format.","not absolute paths: a\u003cb\u0026c."]},"data":null})"
    "\n";

TEST(Entry, FailureHandling) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Outcome want;
  };
  // The table is a `std::map`, so the names come out in key order, not in the order TestApps
  // inserts them.
  const std::string names =
      "Supported names: [json-tool no-flag-tool string-flag-tool text-tool]\n";
  // Path cases follow the base name: "/bin/json-tool/" gives "json-tool" and runs, while "//"
  // gives "/", which matches no key.
  const Case cases[] = {
      {"success prints nothing more", {"/usr/bin/json-tool", "ok"}, {0, "done\n", ""}},
      {"coded error under --json is the envelope",
       {"json-tool", "coded", "a<b&c", "--json"},
       {1, kCodedJson, ""}},
      {"--json before the command", {"json-tool", "-j", "coded", "a<b&c"}, {1, kCodedJson, ""}},
      {"coded error without --json is text",
       {"json-tool", "coded", "x"},
       {1,
        "Execute failed: failed to set whitelist: set whitelist failed. invalid directory "
        "format. not absolute paths: x.\n",
        ""}},
      {"--json=false is text",
       {"json-tool", "coded", "x", "--json=false"},
       {1,
        "Execute failed: failed to set whitelist: set whitelist failed. invalid directory "
        "format. not absolute paths: x.\n",
        ""}},
      {"--json but no coded error",
       {"json-tool", "plain", "-j"},
       {1, "Execute failed: something broke\n", ""}},
      {"tool without json flag reports text",
       {"text-tool", "coded", "x"},
       {1,
        "Execute failed: failed to set whitelist: set whitelist failed. invalid directory "
        "format. not absolute paths: x.\n",
        ""}},
      {"tool without json flag rejects --json",
       {"text-tool", "coded", "x", "--json"},
       {1, "Execute failed: unknown flag: --json\n", ""}},
      {"parser error",
       {"json-tool", "enable"},
       {1, "Execute failed: unknown command \"enable\" for \"json-tool\"\n", ""}},
      {"json flag declared but missing",
       {"no-flag-tool", "plain"},
       {1, "Failed to get json flag: flag accessed but not defined: json\n", ""}},
      {"json flag declared but not boolean",
       {"string-flag-tool", "plain"},
       {1, "Failed to get json flag: trying to get bool value of flag json which is not a bool\n",
        ""}},
      {"invalid name",
       {"/usr/bin/json-tool.old", "ok"},
       {1, "", "Invalid executable name: json-tool.old\n" + names}},
      {"names are case-sensitive",
       {"JSON-TOOL"},
       {1, "", "Invalid executable name: JSON-TOOL\n" + names}},
      {"trailing slash ignored", {"/bin/json-tool/", "ok"}, {0, "done\n", ""}},
      {"empty invocation path",
       {"", "ok"},
       {1, "", "No executable name: the argument vector has no invocation path\n" + names}},
      {"empty argument vector",
       {},
       {1, "", "No executable name: the argument vector has no invocation path\n" + names}},
      {"invocation path of slashes", {"//"}, {1, "", "Invalid executable name: /\n" + names}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunEntry(c.argv);
    // Both streams are compared in full, so a report sent to the wrong one fails the case.
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

// A command that runs out of memory (or throws anything else) ends as the
// one failure line and status 1, never as an abort.
TEST(Entry, ExceptionsEndAsTheFailureLine) {
  // Captures nothing, so it converts to the plain function pointer that `App::addSubCmd` holds.
  const auto add = [](cli::Command& root) {
    const std::pair<const char*, Status (*)(cli::Command&, const std::vector<std::string>&)>
        throwers[] = {
            {"alloc",
             [](cli::Command&, const std::vector<std::string>&) -> Status {
               // `std::bad_alloc` is also a `std::exception`; the fixed text "out of memory"
               // appears only because the entry catches it ahead of the general handler.
               throw std::bad_alloc();
             }},
            {"runtime",
             [](cli::Command&, const std::vector<std::string>&) -> Status {
               throw std::runtime_error("broken invariant");
             }},
            {"other", [](cli::Command&, const std::vector<std::string>&) -> Status { throw 7; }},
        };
    for (const auto& [use, run] : throwers) {
      auto cmd = std::make_unique<cli::Command>();
      cmd->Use = use;
      cmd->Run = run;
      root.AddCommand(std::move(cmd));
    }
    root.PersistentFlags().BoolVar(&json_value, "json", "j", false, "output in json format");
  };
  AppTable apps;
  apps["throw-tool"] = App{add, "throw-tool", "s", "l", true};
  const struct {
    const char* command;
    const char* out;
  } cases[] = {
      {"alloc", "Execute failed: out of memory\n"},
      {"runtime", "Execute failed: broken invariant\n"},
      {"other", "Execute failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    // An exception becomes a plain error without an OperationError, so the same text line is
    // expected with --json on and off.
    for (const char* json : {"--json=false", "--json"}) {
      auto root = NewRootCommand();
      std::ostringstream out, err;
      // The qualifier is needed: a TEST body is a member of a class derived from `testing::Test`,
      // whose own `Run` would be found first.
      EXPECT_EQ(entry::Run({"throw-tool", c.command, json}, *root, apps, out, err), 1) << c.command;
      EXPECT_EQ(out.str(), c.out) << c.command;
      EXPECT_EQ(err.str(), "") << c.command;
    }
  }
}

// With standard output on the journal's stream, the failure lines carry the
// priority err; results, the JSON envelope and the streams stay as they are.
TEST(Entry, FailureLinesAtErrOnTheJournalStream) {
  const auto add = [](cli::Command& root) {
    AddWithJson(root);
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "lines";
    cmd->Run = [](cli::Command&, const std::vector<std::string>&) -> Status {
      // The line break inside the reason shows that each line gets its own "<3>", not just the
      // first.
      return Failf("failed to mount: %w", Error::New("first line\nsecond line"));
    };
    root.AddCommand(std::move(cmd));
  };
  AppTable apps = TestApps();
  // "journal-tool" sorts before "json-tool", which is why it leads the supported names in the last
  // case.
  apps["journal-tool"] = App{add, "journal-tool", "s", "l", true};
  const struct {
    const char* name;
    std::vector<std::string> argv;
    Outcome want;
  } cases[] = {
      {"failure line", {"journal-tool", "plain"}, {1, "<3>Execute failed: something broke\n", ""}},
      {"every line of a long reason",
       {"journal-tool", "lines"},
       {1, "<3>Execute failed: failed to mount: first line\n<3>second line\n", ""}},
      {"parser error",
       {"journal-tool", "--bogus"},
       {1, "<3>Execute failed: unknown flag: --bogus\n", ""}},
      {"json flag unreadable",
       {"no-flag-tool", "plain"},
       {1, "<3>Failed to get json flag: flag accessed but not defined: json\n", ""}},
      {"success output unchanged", {"journal-tool", "ok"}, {0, "done\n", ""}},
      {"envelope unchanged", {"journal-tool", "coded", "a<b&c", "-j"}, {1, kCodedJson, ""}},
      {"invalid name unchanged",
       {"other"},
       {1, "",
        "Invalid executable name: other\nSupported names: [journal-tool json-tool no-flag-tool "
        "string-flag-tool text-tool]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = NewRootCommand();
    std::ostringstream out, err;
    // The final `true` marks `out` as the journal's stream. The envelope case stays without "<3>"
    // because the JSON branch does not pass through the line prefixing.
    EXPECT_EQ(entry::Run(c.argv, *root, apps, out, err, true), c.want.status);
    EXPECT_EQ(out.str(), c.want.out);
    EXPECT_EQ(err.str(), c.want.err);
  }
}

// With no subcommand the root's own handler prints the usage and returns its result, so this
// counts as success although the text goes to the error stream.
TEST(Entry, NoCommandPrintsUsageOnStderr) {
  Outcome got = RunEntry({"text-tool"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, R"(Usage:
  text-tool [flags]
  text-tool [command]

Available Commands:
  coded       run coded path
  help        Help about any command
  ok          run ok
  plain       run plain

Flags:
  -h, --help   help for text-tool

Use "text-tool [command] --help" for more information about a command.
)");
}

// Help that was asked for goes to standard output, unlike the usage shown for a missing command.
// Only the opening and the json flag's line are matched.
TEST(Entry, HelpGoesToStdout) {
  Outcome got = RunEntry({"json-tool", "--help"});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.starts_with("json-tool long\n\nUsage:\n  json-tool [flags]\n")) << got.out;
  EXPECT_NE(got.out.find("  -j, --json   output in json format\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "");
}

TEST(Entry, InvalidNameAttachesNothing) {
  // Calls the entry directly instead of through RunEntry, because the root must be inspected
  // afterwards. An unknown name returns before AttachApp, leaving both commands and `Use`
  // untouched.
  auto root = NewRootCommand();
  std::ostringstream out, err;
  EXPECT_EQ(entry::Run({"other"}, *root, TestApps(), out, err), 1);
  EXPECT_TRUE(root->Commands().empty());
  EXPECT_EQ(root->Use, "");
}

TEST(Entry, AppTable) {
  AppTable apps = BuildAppTable();
  // Together with the two `at` lookups, which throw on a missing key, the size check rules out
  // extra tools.
  ASSERT_EQ(apps.size(), 2u);
  const App& init = apps.at("orvane-init");
  EXPECT_EQ(init.use, "orvane-init");
  EXPECT_EQ(init.short_text, "orvane-init is a tool for initialization operations");
  EXPECT_EQ(init.long_text, "This tool is used for initialization operations during system boot.");
  EXPECT_FALSE(init.hasJSONFlag);
  const App& writable = apps.at("orvane-writable");
  EXPECT_EQ(writable.use, "orvane-writable");
  EXPECT_EQ(writable.short_text, "orvane-writable is a tool for managing writable directories");
  EXPECT_EQ(writable.long_text,
            "This tool is used to manage writable directories. you can use it to get status and "
            "enable/disable writable directories.");
  EXPECT_TRUE(writable.hasJSONFlag);
  // The writable tool declares the json flag the entry reads.
  auto root = NewRootCommand();
  writable.addSubCmd(*root);
  // The entry looks the flag up only after a command has failed, so a missing flag would go
  // unnoticed on successful runs. Nothing has been parsed here, so the value is the default.
  auto json = root->Flags().GetBool("json");
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_FALSE(*json);
}

}  // namespace
}  // namespace orvane::entry
