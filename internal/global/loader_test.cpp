/*
 * Runs the loader on files in temporary directories and compares the stored settings and the
 * warning lines with what is expected. A table of whole runs covers the way from the first file to
 * the fallback and the defaults; the tests after it call single steps or change the variable table
 * by hand to reach states that a settings file alone cannot produce. Warnings go to a memory file
 * instead of standard error, which lets a test read them back at any point. Further tests hold the
 * installed settings file against the built-in defaults and check the form of the warning lines.
 */
#include "internal/global/loader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "pkg/sys/fd.h"
#include "tests/testutil/testutil.h"

namespace orvane::global {
namespace {

// Warning lines written to a memory file, read back without their prefix.
class Captured {
 public:
  // The writer is built from the descriptor, so `fd_` has to stay declared before `writer_`:
  // members are initialized in the order of their declaration.
  Captured() : fd_(memfd_create("warnings", MFD_CLOEXEC)), writer_(fd_.get()) {}
  WarningWriter& writer() { return writer_; }
  int fd() const { return fd_.get(); }
  /// Every line must carry the date-and-time prefix; returns the messages.
  std::vector<std::string> Messages() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Reading with an explicit offset leaves the file position alone, so later warnings still land
    // at the end and Messages() can be called between writes.
    while ((n = pread(fd_.get(), buf, sizeof buf, off)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated warning line";
      // After the failure is recorded, the rest counts as one line; `start` then passes the end
      // and the loop stops.
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(start, nl - start);
      std::smatch m;
      if (std::regex_match(line, m, kLine)) {
        // Only the text after the prefix is kept, without the line feed, so expected messages must
        // not end in one.
        out.push_back(m[1]);
      } else {
        ADD_FAILURE() << "warning line without date and time: " << line;
      }
      start = nl + 1;
    }
    return out;
  }

 private:
  sys::UniqueFd fd_;
  WarningWriter writer_;
};

// Written out by hand rather than taken from DefaultText(), so that a changed default in the
// loader's table shows up as a failure. The settings not named here have defaults equal to the
// zero values of Vars.
Vars Defaults() {
  Vars v;
  v.MaxBackupDeploys = 1;
  v.AutoRollbackOnFailure = true;
  v.OptSharedAcrossDeploys = true;
  v.AutoRefreshSizeThreshold = 200;
  return v;
}

// Compares field by field without stopping, so one run shows all the settings that differ. A field
// added to Vars has to be added here too, or the run table would not notice its value.
void ExpectVars(const Vars& got, const Vars& want) {
  EXPECT_EQ(got.SkipSystemPackagesMigration, want.SkipSystemPackagesMigration);
  EXPECT_EQ(got.MaxBackupDeploys, want.MaxBackupDeploys);
  EXPECT_EQ(got.KeepFailedBootEntry, want.KeepFailedBootEntry);
  EXPECT_EQ(got.LogLevel, want.LogLevel);
  EXPECT_EQ(got.AutoRollbackOnFailure, want.AutoRollbackOnFailure);
  EXPECT_EQ(got.MergeModificationEnabled, want.MergeModificationEnabled);
  EXPECT_EQ(got.RefreshFullMergeEnabled, want.RefreshFullMergeEnabled);
  EXPECT_EQ(got.OptSharedAcrossDeploys, want.OptSharedAcrossDeploys);
  EXPECT_EQ(got.OstreePreferredDomains, want.OstreePreferredDomains);
  EXPECT_EQ(got.AutoRefreshSizeThreshold, want.AutoRefreshSizeThreshold);
}

// Lets a case state just how it departs from the defaults. The parameter is a function pointer, so
// the lambdas passed in cannot capture anything.
Vars With(void (*change)(Vars&)) {
  Vars v = Defaults();
  change(v);
  return v;
}

// In messages, FIRST and SECOND stand for the two paths of the run.
struct RunCase {
  std::string name;
  std::optional<std::string> first;   // content of the first file, nullopt: absent
  std::optional<std::string> second;  // content of the fallback file
  // Each ends in a line feed here, which the test removes before comparing.
  std::vector<std::string> warnings;  // in any order
  Vars want;
};

std::string Substitute(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// The message names the path twice, once from the loader's own wrapping and once from the error of
// the reader below it.
const char kMissingFirst[] =
    "Failed to load config:failed to load config from FIRST: open FIRST: no such file or "
    "directory, try to load config from /root.\n";
const char kMissingSecond[] =
    "Failed to load config:failed to load config from SECOND: open SECOND: no such file or "
    "directory, fallback to default config.\n";

// Each case runs both steps of the fallback on fresh files. Where a case has no second file and
// expects no warning, it also shows that the first file was enough, because a missing fallback
// would have been reported.
TEST(GlobalLoader, RunTable) {
  const std::vector<RunCase> cases = {
      {"no file at either path",
       std::nullopt,
       std::nullopt,
       {kMissingFirst, kMissingSecond},
       Defaults()},
      {"empty file", "", std::nullopt, {}, Defaults()},
      {"no global section",
       "[other]\nmax-backup-deploys = 5\nlog-level = x\n",
       std::nullopt,
       {},
       Defaults()},
      {"keys outside the global section are not seen",
       "log-level = top\n[global]\n[x]\nlog-level = other\n",
       std::nullopt,
       {},
       Defaults()},
      {"every setting given",
       "[global]\n"
       "skip-system-packages-migration = yes\n"
       "max-backup-deploys = 7\n"
       "keep-failed-boot-entry = on\n"
       "log-level = \"debug\"\n"
       "auto-rollback-on-failure = 0\n"
       "merge-modification-enabled = TRUE\n"
       "refresh-full-merge-enabled: t\n"
       "opt-shared-across-deploys = n\n"
       "ostree-preferred-domains = a.example, b.example # preferred\n"
       "auto-refresh-size-threshold = 0x1_00\n",
       std::nullopt,
       {},
       With([](Vars& v) {
         v.SkipSystemPackagesMigration = true;
         v.MaxBackupDeploys = 7;
         v.KeepFailedBootEntry = true;
         // The quotes around the value in the file are not part of it.
         v.LogLevel = "debug";
         v.AutoRollbackOnFailure = false;
         v.MergeModificationEnabled = true;
         v.RefreshFullMergeEnabled = true;
         v.OptSharedAcrossDeploys = false;
         // The comma and the space inside the value stay, while the comment after it is dropped
         // together with the space before the number sign.
         v.OstreePreferredDomains = "a.example, b.example";
         // Hexadecimal digits may be grouped with underscores: 0x1_00 is 0x100, that is 256.
         v.AutoRefreshSizeThreshold = 256;
       })},
      {"max-backup-deploys 0 ends as 1",
       "[global]\nmax-backup-deploys = 0\n",
       std::nullopt,
       {},
       Defaults()},
      {"max-backup-deploys negative ends as 1",
       "[global]\nmax-backup-deploys = -3\n",
       std::nullopt,
       {},
       Defaults()},
      {"max-backup-deploys 250 ends as 99",
       "[global]\nmax-backup-deploys = 250\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.MaxBackupDeploys = 99; })},
      {"max-backup-deploys 100 ends as 99",
       "[global]\nmax-backup-deploys = 100\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.MaxBackupDeploys = 99; })},
      {"max-backup-deploys 99 stays",
       "[global]\nmax-backup-deploys = 99\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.MaxBackupDeploys = 99; })},
      {"max-backup-deploys 010 is octal",
       "[global]\nmax-backup-deploys = 010\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.MaxBackupDeploys = 8; })},
      {"max-backup-deploys abc warns and ends as 1",
       "[global]\nmax-backup-deploys = abc\n",
       std::nullopt,
       {"warning: invalid value \"abc\" for global config key \"max-backup-deploys\": parsing "
        "\"abc\": invalid syntax; using default value \"1\"\n"},
       Defaults()},
      {"integer out of range warns",
       "[global]\nauto-refresh-size-threshold = 9223372036854775808\n",
       std::nullopt,
       {"warning: invalid value \"9223372036854775808\" for global config key "
        "\"auto-refresh-size-threshold\": parsing \"9223372036854775808\": value out of range; "
        "using default value \"200\"\n"},
       Defaults()},
      {"auto-rollback-on-failure off",
       "[global]\nauto-rollback-on-failure = off\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.AutoRollbackOnFailure = false; })},
      {"auto-rollback-on-failure maybe warns and ends as true",
       "[global]\nauto-rollback-on-failure = maybe\n",
       std::nullopt,
       {"warning: invalid value \"maybe\" for global config key \"auto-rollback-on-failure\": "
        "parsing \"maybe\": invalid syntax; using default value \"true\"\n"},
       Defaults()},
      {"two unusable values give two warnings",
       "[global]\nkeep-failed-boot-entry = 2\nmax-backup-deploys = 1.5\n",
       std::nullopt,
       {"warning: invalid value \"2\" for global config key \"keep-failed-boot-entry\": parsing "
        "\"2\": invalid syntax; using default value \"false\"\n",
        "warning: invalid value \"1.5\" for global config key \"max-backup-deploys\": parsing "
        "\"1.5\": invalid syntax; using default value \"1\"\n"},
       Defaults()},
      {"empty values take defaults without warning",
       "[global]\nlog-level =\nmax-backup-deploys =\nauto-rollback-on-failure = \"  \"\n"
       "ostree-preferred-domains = ''\n",
       std::nullopt,
       {},
       Defaults()},
      {"string value with a reference",
       "domain = example.org\n[global]\nostree-preferred-domains = mirror.%(domain)s\n",
       std::nullopt,
       {},
       With([](Vars& v) { v.OstreePreferredDomains = "mirror.example.org"; })},
      {"unparsable first file falls back to the second",
       "[global]\nmax-backup-deploys = 5\nbroken line\n",
       "[global]\nmax-backup-deploys = 6\n",
       {"Failed to load config:failed to load config from FIRST: line 3: key-value delimiter not "
        "found: \"broken line\", try to load config from /root.\n"},
       With([](Vars& v) { v.MaxBackupDeploys = 6; })},
      {"missing first file falls back to the second",
       std::nullopt,
       "[global]\nlog-level = info\n",
       {kMissingFirst},
       With([](Vars& v) { v.LogLevel = "info"; })},
      {"both unparsable",
       "[global\n",
       "a = `open\n",
       {"Failed to load config:failed to load config from FIRST: line 1: unclosed section: "
        "\"[global\", try to load config from /root.\n",
        "Failed to load config:failed to load config from SECOND: line 1: unterminated literal "
        "value, fallback to default config.\n"},
       Defaults()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string first = dir / "first.conf", second = dir / "second.conf";
    // An absent file and an empty one are different cases: nullopt creates nothing and makes the
    // open fail, while an empty string creates a file that loads and leaves the settings to their
    // defaults without a warning.
    if (c.first) testutil::WriteFile(first, *c.first);
    if (c.second) testutil::WriteFile(second, *c.second);
    Captured captured;
    // Starts with zero values, not with the defaults. A default such as 200 for the threshold can
    // therefore be found afterwards only if the loader stored it.
    Vars vars;
    Loader(vars, captured.writer()).Run(first, second);
    std::vector<std::string> want;
    for (const auto& w : c.warnings) {
      // The paths differ from run to run, so they are put in just before comparing. A message
      // about the first file holds no SECOND and passes the outer call unchanged.
      want.push_back(Substitute(Substitute(w, "FIRST", first), "SECOND", second));
      want.back().pop_back();  // the line feed ends the line
    }
    std::vector<std::string> got = captured.Messages();
    // Both sides are sorted, so a case may list its warnings in any order. The loader itself goes
    // by key and reports "keep-failed-boot-entry" before "max-backup-deploys", whatever their
    // order in the file.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    ExpectVars(vars, c.want);
  }
}

// A directory can be opened for reading but not read, so the error comes from the read and its
// message says "read" where a missing file gives "open". The run treats it like any other failed
// first file.
TEST(GlobalLoader, FirstPathThatIsADirectoryFallsBack) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "second.conf", "[global]\nmax-backup-deploys = 3\n");
  Captured captured;
  Vars vars;
  Loader(vars, captured.writer()).Run(dir.path(), dir / "second.conf");
  EXPECT_EQ(captured.Messages(),
            std::vector<std::string>{"Failed to load config:failed to load config from " +
                                     dir.path() + ": read " + dir.path() +
                                     ": is a directory, try to load config from /root."});
  EXPECT_EQ(vars.MaxBackupDeploys, 3);
}

// Plays a second attempt after one that filled a single entry: the marked setting must survive
// although the file names it too.
TEST(GlobalLoader, SetEntriesAreNotTouchedAgain) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a.conf", "[global]\nmax-backup-deploys = 5\nlog-level = x\n");
  Captured captured;
  Vars vars;
  Loader loader(vars, captured.writer());
  // The value is stored through `vars` and the mark set in the table, as the two are separate. 42
  // lies within 1..99, so the limits applied at the end of the load leave it as it is.
  vars.MaxBackupDeploys = 42;
  loader.Table().at("max-backup-deploys").Set = true;
  ASSERT_TRUE(loader.loadAndParseConfig(dir / "a.conf").has_value());
  EXPECT_EQ(vars.MaxBackupDeploys, 42);
  EXPECT_EQ(vars.LogLevel, "x");
  // Besides the marked entry and "log-level", the keys are missing from the file; they were given
  // their defaults and count as set as well.
  for (const auto& [key, var] : loader.Table()) EXPECT_TRUE(var.Set) << key;
}

// On the journal's stream each warning line says its priority; elsewhere the
// line is the date, the time and the message.
TEST(GlobalLoader, WarningLinesOnTheJournalStream) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "plain");
    sys::UniqueFd fd(memfd_create("warnings", MFD_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    WarningWriter writer(fd.get(), journal);
    writer.Write("Failed to load config:x, fallback to default config.\n");
    // Has a line feed inside and none at the end. The expected text shows that the date and time
    // come once per message, that the closing line feed is added, and that on the journal's stream
    // the second line gets a priority of its own, since the journal takes each line as a separate
    // entry.
    writer.Write("two\nlines");
    char buf[512];
    const ssize_t n = pread(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // "<4>" is the syslog priority for a warning. It holds no character special to a regular
    // expression, so it can go into the pattern unescaped.
    const std::string p = journal ? "<4>" : "";
    const std::regex want(p + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config:x, )" +
                          R"(fallback to default config\.\n)" + p + R"(\d{4}/\d\d/\d\d )" +
                          R"(\d\d:\d\d:\d\d two\n)" + p + "lines\n");
    const std::string got(buf, static_cast<size_t>(n));
    EXPECT_TRUE(std::regex_match(got, want)) << got;
  }
}

// The settings file the package installs: it loads without a warning, names
// every key once, and what it shows as each default is the built-in one, so
// that uncommenting a line changes nothing until its value is changed.
TEST(GlobalLoader, ShippedSettingsFileShowsTheBuiltInDefaults) {
  const std::string shipped = testutil::ReadFile(ORVANE_SHIPPED_SETTINGS);
  ASSERT_FALSE(shipped.empty()) << ORVANE_SHIPPED_SETTINGS;
  std::string uncommented;
  std::map<std::string, int> seen;
  // Matches a commented-out setting with no space after the number sign, such as
  // "#max-backup-deploys = 1", so prose comments written with a space are passed over. The part
  // after the equals sign is optional, which lets "#log-level =" match with an empty value.
  static const std::regex kSetting(R"(^#([a-z-]+) =( (.*))?$)");
  std::istringstream in(shipped);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kSetting)) {
      ++seen[m[1]];
      // A group that took no part in the match gives an empty string, which is what a setting with
      // an empty default needs.
      EXPECT_EQ(m[3].str(), DefaultText(m[1].str())) << line;
      // Dropping the number sign turns the line into an active setting for the second run below;
      // other lines are copied unchanged.
      line = line.substr(1);
    }
    uncommented += line + "\n";
  }
  Captured probe;
  Vars probe_vars;
  // This loader is never run; it serves to list the keys of the table.
  Loader probe_loader(probe_vars, probe.writer());
  // Looking up a key the file does not show creates it with count 0, so a missing setting fails
  // here just as one shown twice does.
  for (const auto& [key, var] : probe_loader.Table()) EXPECT_EQ(seen[key], 1) << key;
  // The opposite direction: a name in the file that the loader does not know, such as a misspelt
  // one, would have no effect when uncommented.
  for (const auto& [key, count] : seen) {
    EXPECT_TRUE(probe_loader.Table().contains(key)) << "not a setting: " << key;
  }
  for (const auto& [name, text] :
       {std::pair{"as shipped", shipped}, {"uncommented", uncommented}}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    testutil::WriteFile(dir / "orvane-ctl.conf", text);
    Captured captured;
    Vars vars;
    // The fallback does not exist, so a failure of the first file would leave two warnings.
    // Finding none proves that the file itself loaded, and not that the defaults of the last step
    // hid a problem.
    Loader(vars, captured.writer()).Run(dir / "orvane-ctl.conf", dir / "missing.conf");
    EXPECT_EQ(captured.Messages(), std::vector<std::string>{});
    ExpectVars(vars, Defaults());
  }
}

TEST(GlobalLoader, TableHoldsTheTenKeysWithTheirDefaults) {
  Captured captured;
  Vars vars;
  Loader loader(vars, captured.writer());
  std::vector<std::string> keys;
  for (const auto& [key, var] : loader.Table()) {
    keys.push_back(key);
    EXPECT_FALSE(var.Set);
    // Calls the step for a single default directly, so neither Run() nor the limits on the backup
    // count take part: the default texts alone must give the expected values. The step stores the
    // value without marking the entry, which is left to its callers.
    EXPECT_TRUE(loader.setGlobalVarDefault(key, var.Value).has_value()) << key;
  }
  EXPECT_EQ(keys.size(), 10u);
  ExpectVars(vars, Defaults());
  EXPECT_EQ(DefaultText("auto-refresh-size-threshold"), "200");
  EXPECT_EQ(DefaultText("log-level"), "");
}

// Covers the errors that the built-in table cannot cause by itself, one for each kind of variable
// that can fail.
TEST(GlobalLoader, DefaultFailures) {
  Captured captured;
  Vars vars;
  Loader loader(vars, captured.writer());
  // Starts at a value that is neither zero nor a default, so the check after the failed call shows
  // that the variable was left untouched.
  int64_t i = 5;
  bool b = true;
  // A key outside the table has the empty default text, which no number or
  // boolean parses.
  auto st = loader.setGlobalVarDefault("no-such-key", &i);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "failed to parse default int for key no-such-key: parsing \"\": invalid syntax");
  EXPECT_EQ(i, 5);
  st = loader.setGlobalVarDefault("no-such-key", &b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "failed to parse default bool for key no-such-key: parsing \"\": invalid syntax");
  // The key is a known one here; the failure comes from the empty VarRef, which points at no
  // variable and matches none of the supported types.
  st = loader.setGlobalVarDefault("log-level", VarRef{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unsupported type for key log-level");
}

// Takes the step after a parse error on both of its ways, blank text first and then text worth a
// warning.
TEST(GlobalLoader, ParseErrorBlankTextGivesNoWarning) {
  Captured captured;
  Vars vars;
  Loader loader(vars, captured.writer());
  int64_t i = 0;
  // Made by hand rather than by parsing. The loader passes it on as it is, which is why the second
  // warning below quotes "x" as the value but still carries this text about a space and a tab.
  Error err = Error::New("parsing \" \\t\": invalid syntax");
  ASSERT_TRUE(
      loader.setGlobalVarDefaultOnParseError("max-backup-deploys", &i, " \t", err).has_value());
  // The default replaced the 0 although an error was passed in; blank text counts as no value
  // given, so it is not reported.
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(captured.Messages().empty());
  ASSERT_TRUE(loader.setGlobalVarDefaultOnParseError("auto-refresh-size-threshold", &i, "x", err)
                  .has_value());
  EXPECT_EQ(i, 200);
  EXPECT_EQ(captured.Messages(),
            std::vector<std::string>{
                "warning: invalid value \"x\" for global config key "
                "\"auto-refresh-size-threshold\": parsing \" \\t\": invalid syntax; using "
                "default value \"200\""});
}

TEST(GlobalLoader, FailureOfSetGlobalVarsIsWrappedAndFallsBack) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a.conf", "[global]\nodd = 1\n");
  Captured captured;
  Vars vars;
  Loader loader(vars, captured.writer());
  // Adds an entry without a supported type, the one way to make setGlobalVars() itself fail. In
  // key order "odd" comes after "merge-modification-enabled" and before
  // "opt-shared-across-deploys", so six settings are filled before the failure and four are still
  // open.
  loader.Table()["odd"] = GlobalVar{VarRef{}, false};
  // This direct call returns the error and writes no warning; the messages counted further down
  // come from Run() alone.
  auto st = loader.loadAndParseConfig(dir / "a.conf");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to parse vars: unsupported type for key odd");

  // The same loader goes on with its marks from the first call: it skips the six filled entries
  // and fails at "odd" again. The fallback file is missing, so the last step gives the four open
  // settings their defaults and leaves "odd" unset without a message.
  loader.Run(dir / "a.conf", dir / "none");
  auto messages = captured.Messages();
  // Stops the test on a wrong count, as the next check reads the first element.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "Failed to load config:failed to parse vars: unsupported type for key "
            "odd, try to load config from /root.");
  ExpectVars(vars, Defaults());
}

// Checks that a message ends in exactly one line feed. The first text lacks it and must get one,
// or the next message would join its line; the second brings its own, and another would leave an
// empty line that Messages() reports as lacking the date and time.
TEST(GlobalWarningWriter, PrefixAndLineFeed) {
  Captured captured;
  captured.writer().Write("no line feed");
  captured.writer().Printf("value %q\n", "x");
  EXPECT_EQ(captured.Messages(), (std::vector<std::string>{"no line feed", "value \"x\""}));
}

}  // namespace
}  // namespace orvane::global
