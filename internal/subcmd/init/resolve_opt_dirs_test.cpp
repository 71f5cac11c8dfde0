/*
 * Runs resolveOptDirs over whole deployments built in a temporary directory and checks the pair of
 * paths it returns together with what it logs. Two tables drive it: one varies the deploy path and
 * its config text, the other replaces parts of a working deployment by symbolic links. Both write
 * paths with a placeholder root that a local fill function expands once the temporary directory
 * exists. Standard error is captured around the call alone, so the expected text is exactly what
 * the resolution printed. A last table checks isSafePathComponent by itself.
 */
#include "internal/subcmd/init/resolve_opt_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::subcmd::init {
namespace {

using testutil::TempDir;

// The debug line of a lower "none" is part of the table: the "init" logger is
// made on first use, after this has run.
[[maybe_unused]] const bool kDebugLevel = [] {
  // The last argument makes setenv replace a value that is already there, so the log level does
  // not depend on the environment the tests are started from.
  return ::setenv("QEL_DEBUG_LEVEL", "debug", 1) == 0;
}();

// Sixty-four characters long because a short ID does not pass: the row with "abc" expects "invalid
// deploy ID" as soon as a config makes the opt references be resolved.
const std::string kID(64, 'd');
// A second valid ID, different from the first and with a ".0" suffix, so that the rows also cover
// an opt_lower that names another deployment in that longer form.
const std::string kID2 = std::string(64, 'e') + ".0";

// Each row gets a fresh temporary directory, so nothing one row creates can influence the next.
// The rows cover the reasons to skip the opt merge as well as the successful results, and the log
// is compared in both cases: a success has to be silent unless the row expects a warning, as "bad
// time still resolves" does.
TEST(ResolveOptDirs, Table) {
  struct Row {
    const char* name;
    std::string deploy;  // "R" stands for the temporary root
    std::string config;  // "NONE": no config file, "DIR": a directory
    // Either both are set or both are empty. An empty pair is how resolveOptDirs tells its caller
    // to skip opt, so a row that expects a refusal leaves the two blank.
    std::string lower, upper;
    std::string log;  // the one line expected ("" for none), "R" as above
  } rows[] = {
      {"no config", "R/persistent/ostree/data/" + kID, "NONE", "", "",
       "debug: opt lower is none for deploy " + kID + ", skipping opt merge"},
      {"lower layer", "R/persistent/ostree/data/" + kID, "lower = base\n",
       "R/persistent/overlay/data/layer-base/opt",
       "R/persistent/overlay/data/" + kID + "/opt-upper", ""},
      {"trailing slash", "R/persistent/ostree/data/" + kID + "/", "lower = base\n",
       "R/persistent/overlay/data/layer-base/opt",
       "R/persistent/overlay/data/" + kID + "/opt-upper", ""},
      {"opt_lower of another deployment", "R/persistent/ostree/data/" + kID,
       "opt_lower = default:" + kID2 + "\n", "R/persistent/overlay/data/" + kID2 + "/opt-upper",
       "R/persistent/overlay/data/" + kID + "/opt-upper", ""},
      {"opt_lower of its own ID", "R/persistent/ostree/data/" + kID,
       "opt_lower = default:" + kID + "\n", "", "",
       "warning: opt lower R/persistent/overlay/data/" + kID +
           "/opt-upper and opt upper "
           "R/persistent/overlay/data/" +
           kID +
           "/opt-upper are the same directory or lie one inside "
           "the other, skipping opt merge"},
      {"lower default and upper default", "R/persistent/ostree/data/" + kID,
       "lower = default\nupper = default\n", "", "",
       "warning: opt lower R/persistent/overlay/data/" + kID +
           "/opt-upper and opt upper "
           "R/persistent/overlay/data/" +
           kID +
           "/opt-upper are the same directory or lie one inside "
           "the other, skipping opt merge"},
      {"unsafe deploy ID", "R/persistent/ostree/data/a b", "NONE", "", "",
       "warning: --deploy-dir has unsafe deployID \"a b\", skipping opt resolution"},
      {"deploy ID dotdot", "/x/..", "NONE", "", "",
       "warning: --deploy-dir has unsafe deployID \"/\", skipping opt resolution"},
      {"wrong suffix", "R/x/ostree/data/" + kID, "NONE", "", "",
       "warning: deploy-dir \"R/x/ostree/data/" + kID +
           "\" does not match expected suffix pattern \"persistent/ostree/data/" + kID +
           "\", skipping opt resolution"},
      {"empty data root", "persistent/ostree/data/" + kID, "NONE", "", "",
       "warning: deploy-dir \"persistent/ostree/data/" + kID +
           "\" yields empty dataRoot, skipping opt resolution"},
      {"config is a directory", "R/persistent/ostree/data/" + kID, "DIR", "", "",
       "warning: failed to load deploy config from R/persistent/ostree/data/" + kID +
           ": failed to load config file R/persistent/ostree/data/" + kID +
           "/config: read R/persistent/ostree/data/" + kID + "/config: is a directory"},
      {"upper none", "R/persistent/ostree/data/" + kID, "upper = none\nlower = base\n", "", "",
       "warning: failed to resolve opt refs for " + kID +
           ": failed to resolve opt upper: opt upper cannot be none"},
      {"invalid deploy ID", "R/persistent/ostree/data/abc", "lower = base\n", "", "",
       "warning: failed to resolve opt refs for abc: failed to resolve opt upper: invalid deploy "
       "ID "
       "\"abc\""},
      {"bad time still resolves", "R/persistent/ostree/data/" + kID, "time = abc\nlower = base\n",
       "R/persistent/overlay/data/layer-base/opt",
       "R/persistent/overlay/data/" + kID + "/opt-upper",
       "warning: failed to get time from config file R/persistent/ostree/data/" + kID +
           "/config: parsing \"abc\": invalid syntax"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    // Only the "R" of "R/" is replaced, and the slash stays. With a temporary directory "/tmp/a",
    // "R/x" becomes "/tmp/a/x". The expansion applies to the log texts too, so "R/" must not occur
    // in a row with another meaning.
    auto fill = [&](std::string s) {
      // The position moves past the inserted path before the next search. Otherwise a temporary
      // path that itself held "R/" would be expanded again and again.
      for (size_t p = 0; (p = s.find("R/", p)) != std::string::npos; p += t.path().size()) {
        s.replace(p, 1, t.path());
      }
      return s;
    };
    std::string deploy = fill(r.deploy);
    // With "NONE" not even the deploy directory is created, so these rows also show that the
    // result comes from the path alone when nothing exists on disk.
    if (r.config != "NONE") {
      testutil::RunShell("mkdir -p '" + deploy + "'");
      // A directory named config can be opened but not read as a file, which gives a load error
      // that differs from a config that is merely absent.
      if (r.config == "DIR") {
        testutil::RunShell("mkdir -p '" + deploy + "/config'");
      } else {
        testutil::WriteFile(deploy + "/config", r.config);
      }
    }
    // Starts after the files are prepared and before the call, so that only the output of
    // resolveOptDirs is collected.
    testutil::StderrCapture capture(/*verbose=*/true);
    auto [lower, upper] = resolveOptDirs(deploy);
    const std::vector<std::string> lines = capture.Lines();
    // Blank expectations are compared as they are, and the others are expanded first. An empty
    // result must really be empty, not the bare root.
    EXPECT_EQ(lower, r.lower.empty() ? "" : fill(r.lower));
    EXPECT_EQ(upper, r.upper.empty() ? "" : fill(r.upper));
    if (r.log.empty()) {
      EXPECT_EQ(capture.Finish(), "");
    } else {
      // Stops the test here if there is not exactly one line, because the checks below read
      // lines[0].
      ASSERT_EQ(lines.size(), 1u) << capture.Finish();
      // "warning: text" in the table, "<warning> file.cpp:N: text" on the console.
      std::string want = fill(r.log);
      // The first ": " separates the level from the message, even if the message has more of them.
      // For "debug: opt lower" the colon is at 5, so the tag is "<debug> " and the text starts at
      // 7 with "opt lower".
      const size_t colon = want.find(": ");
      const std::string tag = "<" + want.substr(0, colon) + "> ";
      const std::string text = want.substr(colon + 2);
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test. The source file and line between tag and text are not compared, so moving the log
      // statement does not break the table.
      EXPECT_EQ(lines[0].rfind(tag, 0), 0u) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(text)) << lines[0] << "\nwant: " << text;
    }
  }
}

// A deployment whose deploy directory, configuration or opt layers are
// symbolic links: links that stay inside the data root are followed there,
// links that lead out of it (O: a tree beside the root, holding a
// configuration and opt layers of its own) are refused with a warning.
TEST(ResolveOptDirs, LinksLeadingOutOfTheDataRoot) {
  // Kept relative because it is used in two ways: the shell commands run it as it stands from
  // inside the temporary directory, and the call and the expected texts get it through fill.
  const std::string deploy = "R/persistent/ostree/data/" + kID;
  const std::string data = "R/persistent/overlay/data";
  struct Row {
    const char* name;
    // Runs after the intact deployment and the tree O have been created, so each command first
    // removes or moves the real entry and then puts a link in its place.
    std::string setup;  // shell commands run in the temporary directory
    std::string lower, upper;
    std::string warning;  // "" for none
  } rows[] = {
      {"deploy dir a link out", "rm -r " + deploy + " && ln -s $PWD/O/deploy " + deploy, "", "",
       "deploy-dir \"" + deploy + "\" is not inside its data root, skipping opt resolution: " +
           deploy + " leads out of R/: "},
      {"deploy dir a relative link climbing out",
       "rm -r " + deploy + " && ln -s ../../../../O/deploy " + deploy, "", "",
       " is not inside its data root, skipping opt resolution: "},
      {"config a link out",
       "rm " + deploy + "/config && ln -s $PWD/O/deploy/config " + deploy + "/config", "", "",
       " is not inside its data root, skipping opt resolution: " + deploy +
           "/config leads out of R/: "},
      {"opt layer a link out",
       "rm -r " + data + "/layer-base && ln -s $PWD/O/data/layer-base " + data + "/layer-base", "",
       "",
       "opt dir " + data + "/layer-base/opt is not inside the data root, skipping opt merge: " +
           data + "/layer-base/opt leads out of R/: "},
      {"opt lower itself a link out",
       "rm -r " + data + "/layer-base/opt && ln -s $PWD/O/data/layer-base/opt " + data +
           "/layer-base/opt",
       "", "", " is not inside the data root, skipping opt merge: "},
      {"opt upper a link out",
       "rm -r " + data + "/" + kID + " && ln -s $PWD/O/data/" + kID + " " + data + "/" + kID, "",
       "", "opt dir " + data + "/" + kID + "/opt-upper is not inside the data root"},
      {"overlay data root a link out", "rm -r " + data + " && ln -s $PWD/O/data " + data, "", "",
       " is not inside the data root, skipping opt merge: "},
      {"opt layer a link inside the root",
       "mv " + data + "/layer-base " + data + "/layer-real && ln -s layer-real " + data +
           "/layer-base",
       data + "/layer-base/opt", data + "/" + kID + "/opt-upper", ""},
      {"opt lower an absolute link, meant inside the root",
       "mkdir " + data + "/x && rm -r " + data +
           "/layer-base/opt && ln -s /persistent/overlay/data/x " + data + "/layer-base/opt",
       "", "", " is not inside the data root, skipping opt merge: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    auto fill = [&](std::string s) {
      // Here the root is a subdirectory R of the temporary directory, not the directory itself as
      // in the first table. That leaves room for O beside it, outside the data root but still
      // removed with the temporary directory.
      const std::string root = t.path() + "/R";
      for (size_t p = 0; (p = s.find("R/", p)) != std::string::npos; p += root.size()) {
        s.replace(p, 1, root);
      }
      return s;
    };
    // The root and, beside it, the tree the links lead to.
    ASSERT_EQ(testutil::RunShell("cd '" + t.path() + "' && mkdir -p " + deploy + " " + data +
                                 "/layer-base/opt " + data + "/" + kID + "/opt-upper " +
                                 "O/deploy O/data/layer-base/opt O/data/" + kID +
                                 "/opt-upper && echo 'lower = "
                                 "base' > " +
                                 deploy + "/config && cp " + deploy +
                                 "/config O/deploy/config && " + r.setup),
              0);
    testutil::StderrCapture capture(/*verbose=*/true);
    auto [lower, upper] = resolveOptDirs(fill(deploy));
    const std::string logged = capture.Finish();
    EXPECT_EQ(lower, r.lower.empty() ? "" : fill(r.lower));
    EXPECT_EQ(upper, r.upper.empty() ? "" : fill(r.upper));
    if (r.warning.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // A substring is enough, since several rows give only the part of the warning that matters
      // and stop at "leads out of R/: ", before the detail that follows.
      EXPECT_NE(logged.find(fill(r.warning)), std::string::npos)
          << logged << "\nwant: " << fill(r.warning);
    }
  }
}

// Blanks, tabs, line breaks and both kinds of slash make a component unsafe, as do the empty
// string and "..". A single "." passes, and so does a dot inside a name such as "abc.1".
TEST(ResolveOptDirs, SafePathComponent) {
  struct Row {
    const char* text;
    bool safe;
  } rows[] = {{"", false},    {"..", false},   {".", true},     {"a/b", false},  {"a\\b", false},
              {"a b", false}, {"a\tb", false}, {"a\nb", false}, {"a\rb", false}, {"abc.1", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(isSafePathComponent(r.text), r.safe);
  }
}

}  // namespace
}  // namespace orvane::subcmd::init
