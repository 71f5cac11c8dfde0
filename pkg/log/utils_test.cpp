/*
 * Checks the logger's helpers: level names and parsing, the choice of a starting level, the caller
 * chain and the syslog-style prefix. Cases sit in tables that a loop runs through, with the row's
 * label or input printed on failure. Settings reach GetDefaultLogLevel as a map wrapped by
 * LookupIn, so no test changes the process environment. The marker file cannot be passed in that
 * way: one test skips when the machine has it, and another hides the real directory under a
 * temporary mount. Caller chains are built from handwritten frames, which keeps the expected text
 * independent of a real stack.
 */
#include "pkg/log/utils.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "tests/testutil/log_capture.h"
#include "tests/testutil/testutil.h"

namespace orvane::log {
namespace {

using Env = std::map<std::string, std::string>;

// The returned lookup holds a reference to `env`, not a copy, so the map must outlive every call
// through it. A key stored with an empty value comes back as an empty string rather than nullopt,
// which lets the rows tell "set but empty" from "not set".
EnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The values 7 and -1 lie outside the named levels and must still give a printable text that
// carries the number.
TEST(PriorityTest, Names) {
  const struct {
    int value;
    const char* name;
  } rows[] = {{0, "disable"}, {1, "fatal"}, {2, "panic"},      {3, "error"},       {4, "warning"},
              {5, "info"},    {6, "debug"}, {7, "unknown(7)"}, {-1, "unknown(-1)"}};
  for (const auto& r : rows) {
    EXPECT_EQ(String(static_cast<Priority>(r.value)), r.name) << r.value;
  }
}

// An unknown word and a valid "info" both yield kInfo, so only `err` tells them apart and each row
// checks both. "panic" is refused here although String() has that name for level 2.
TEST(ParseLogLevelTest, Words) {
  const struct {
    const char* word;
    Priority level;
    bool error;
  } rows[] = {
      {"disable", Priority::kDisable, false},
      {"fatal", Priority::kFatal, false},
      {"error", Priority::kError, false},
      {"warning", Priority::kWarning, false},
      {"info", Priority::kInfo, false},
      {"debug", Priority::kDebug, false},
      {"panic", Priority::kInfo, true},
      {"Debug", Priority::kInfo, true},
      {"", Priority::kInfo, true},
      {" debug", Priority::kInfo, true},
  };
  for (const auto& r : rows) {
    ParsedLevel got = parseLogLevel(r.word);
    EXPECT_EQ(got.level, r.level) << '"' << r.word << '"';
    EXPECT_EQ(got.err.has_value(), r.error) << '"' << r.word << '"';
    if (got.err) {
      EXPECT_EQ(got.err->Text(), std::string("unknown log level: ") + r.word);
    }
  }
}

// stat follows symbolic links and accepts any file type, so a directory counts as present and a
// dangling link as absent, the same outcomes the MarkerFile rows expect.
bool MarkerPresent() {
  struct stat st;
  return ::stat(kDebugMarkerFile, &st) == 0;
}

// The rows fix the precedence: a match pattern that misses the name disables the logger whatever
// else is set; otherwise QEL_DEBUG_LEVEL decides, even when its word is unknown and falls back to
// info; without it, QEL_DEBUG or a matching pattern gives debug. A marker file would turn "nothing
// set" into debug, hence the skip.
TEST(DefaultLogLevelTest, Environments) {
  if (MarkerPresent()) GTEST_SKIP() << kDebugMarkerFile << " exists on this machine";
  // "subcmd" and "cmdutil" occur inside this name but not at its start, so it separates an
  // unanchored search from "^cmdutil".
  const std::string cmdutil = "orvane-ctl/subcmd/cmdutil";
  const std::string overlay = "internal/overlay";
  const struct {
    const char* row;
    std::string logger;
    Env env;
    Priority want;
  } rows[] = {
      {"nothing set", overlay, {}, Priority::kInfo},
      {"QEL_DEBUG empty is present", overlay, {{"QEL_DEBUG", ""}}, Priority::kDebug},
      {"QEL_DEBUG any value", overlay, {{"QEL_DEBUG", "0"}}, Priority::kDebug},
      {"level alone", overlay, {{"QEL_DEBUG_LEVEL", "error"}}, Priority::kError},
      {"level wins over QEL_DEBUG",
       overlay,
       {{"QEL_DEBUG_LEVEL", "warning"}, {"QEL_DEBUG", "1"}},
       Priority::kWarning},
      {"level disable", overlay, {{"QEL_DEBUG_LEVEL", "disable"}}, Priority::kDisable},
      {"level panic is unknown", overlay, {{"QEL_DEBUG_LEVEL", "panic"}}, Priority::kInfo},
      {"level capitalised is unknown", overlay, {{"QEL_DEBUG_LEVEL", "Debug"}}, Priority::kInfo},
      {"level empty is unknown", overlay, {{"QEL_DEBUG_LEVEL", ""}}, Priority::kInfo},
      {"unknown level with QEL_DEBUG stays info",
       overlay,
       {{"QEL_DEBUG_LEVEL", "loud"}, {"QEL_DEBUG", ""}},
       Priority::kInfo},
      {"match selects", cmdutil, {{"QEL_DEBUG_MATCH", "cmdutil"}}, Priority::kDebug},
      {"match leaves out", overlay, {{"QEL_DEBUG_MATCH", "cmdutil"}}, Priority::kDisable},
      {"match empty selects all", overlay, {{"QEL_DEBUG_MATCH", ""}}, Priority::kDebug},
      {"match is unanchored", cmdutil, {{"QEL_DEBUG_MATCH", "subcmd"}}, Priority::kDebug},
      {"match anchored at start", cmdutil, {{"QEL_DEBUG_MATCH", "^cmdutil"}}, Priority::kDisable},
      {"match Perl-like classes",
       overlay,
       {{"QEL_DEBUG_MATCH", "\\boverlay$|\\d+"}},
       Priority::kDebug},
      {"match inline flags", overlay, {{"QEL_DEBUG_MATCH", "(?i)OVERLAY"}}, Priority::kDebug},
      {"match selects with level",
       overlay,
       {{"QEL_DEBUG_MATCH", "overlay"}, {"QEL_DEBUG_LEVEL", "warning"}},
       Priority::kWarning},
      {"match selects with unknown level",
       overlay,
       {{"QEL_DEBUG_MATCH", "overlay"}, {"QEL_DEBUG_LEVEL", "loud"}},
       Priority::kInfo},
      {"match leaves out despite level",
       overlay,
       {{"QEL_DEBUG_MATCH", "init"}, {"QEL_DEBUG_LEVEL", "error"}},
       Priority::kDisable},
      {"match leaves out despite QEL_DEBUG",
       overlay,
       {{"QEL_DEBUG_MATCH", "init"}, {"QEL_DEBUG", ""}},
       Priority::kDisable},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(GetDefaultLogLevel(r.logger, LookupIn(r.env)), r.want) << r.row;
  }
}

TEST(DefaultLogLevelTest, BadRegularExpressionSilencesAndComplainsOnce) {
  // QEL_DEBUG alone would give debug, so a result of kDisable shows that the broken pattern
  // overrides it.
  Env env = {{"QEL_DEBUG_MATCH", "(unclosed"}, {"QEL_DEBUG", ""}};
  // The capture has to start before the call and finish before the checks, or the complaint would
  // not be in `err`.
  testutil::StderrCapture capture;
  Priority got = GetDefaultLogLevel("internal/overlay", LookupIn(env));
  std::string err = capture.Finish();
  EXPECT_EQ(got, Priority::kDisable);
  // regex_match must cover the whole text and the pattern admits a single line feed, at the end,
  // so a second complaint would fail the test.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("utils\\.cpp:[0-9]+: match variable \\$QEL_DEBUG_MATCH failed "
                      "[^\n]*unclosed[^\n]*\n")))
      << err;
}

TEST(DefaultLogLevelTest, MarkerFile) {
  ORVANE_REQUIRE_ROOT();
  // A fresh tmpfs over /var/cache in this process's private namespace: the
  // host's directory is never touched.
  testutil::MountTmpfs("/var/cache");
  // The destructor also runs when an ASSERT returns early, so the tmpfs does not stay mounted for
  // later tests. MNT_DETACH lets the unmount succeed even if something still uses the directory.
  struct Unmount {
    ~Unmount() { ::umount2("/var/cache", MNT_DETACH); }
  } unmount;
  const std::string marker = kDebugMarkerFile;
  const struct {
    const char* row;
    std::string setup;
    Env env;
    Priority want;
  } rows[] = {
      {"absent", "", {}, Priority::kInfo},
      {"plain file", "touch " + marker, {}, Priority::kDebug},
      {"directory", "mkdir " + marker, {}, Priority::kDebug},
      {"symlink to a file", "touch /var/cache/t && ln -s t " + marker, {}, Priority::kDebug},
      {"dangling symlink", "ln -s missing " + marker, {}, Priority::kInfo},
      {"with level", "touch " + marker, {{"QEL_DEBUG_LEVEL", "warning"}}, Priority::kWarning},
      {"with match leaving out",
       "touch " + marker,
       {{"QEL_DEBUG_MATCH", "x^"}},
       Priority::kDisable},
  };
  for (const auto& r : rows) {
    // Each row starts by removing what the previous one left. An empty setup becomes "true"
    // because the shell rejects a command that ends in "&&".
    ASSERT_EQ(testutil::RunShell("rm -rf /var/cache/* && " +
                                 (r.setup.empty() ? std::string("true") : r.setup)),
              0)
        << r.row;
    // The marker comes and goes within one process, so a level remembered from an earlier row
    // would fail here.
    EXPECT_EQ(GetDefaultLogLevel("internal/overlay", LookupIn(r.env)), r.want) << r.row;
  }
}

TEST(CallerChainTest, FrameSelection) {
  const std::string self = "/src/pkg/log/utils.cpp";
  const std::string logger_cpp = "/src/pkg/log/logger.cpp";
  const std::string logger_h = "/src/pkg/log/logger.h";
  const std::string user = "/src/internal/overlay/merge.cpp";
  const struct {
    const char* row;
    std::vector<Frame> frames;
    std::string want;
  } rows[] = {
      {"logger frames and the calling frame are left out",
       {{self, 10}, {logger_cpp, 20}, {logger_h, 30}, {user, 40}, {user, 50}, {"/x/main.cpp", 9}},
       "\n  ->  merge.cpp:50\n  ->  main.cpp:9"},
      {"standard library code inlined in the logger",
       {{self, 10},
        {"/usr/include/c++/12/bits/move.h", 5},
        {logger_cpp, 20},
        {user, 40},
        {user, 51}},
       "\n  ->  merge.cpp:51"},
      {"logger frames whose position is unknown",
       {{self, 10}, {"", 0}, {"", 0}, {user, 40}, {user, 50}},
       "\n  ->  merge.cpp:50"},
      {"unknown frames are left out",
       {{self, 10}, {user, 40}, {"", 0}, {user, 60}, {"", 0}},
       "\n  ->  merge.cpp:60"},
      {"two unknown positions in a row are no repeat",
       {{self, 10}, {user, 40}, {user, 50}, {"", 0}, {"", 0}, {user, 70}},
       "\n  ->  merge.cpp:50\n  ->  merge.cpp:70"},
      {"a repeated position ends the walk",
       {{self, 10}, {user, 40}, {user, 50}, {"", 0}, {user, 50}, {user, 70}},
       "\n  ->  merge.cpp:50"},
      {"a position repeating the calling frame ends the walk",
       {{self, 10}, {user, 40}, {user, 40}, {user, 70}},
       ""},
      {"test sources of this package are not the logger",
       {{self, 10}, {"/src/pkg/log/logger_test.cpp", 40}, {"/src/pkg/log/logger_test.cpp", 41}},
       "\n  ->  logger_test.cpp:41"},
      {"no frames", {}, ""},
      {"only logger frames", {{self, 10}, {logger_cpp, 20}}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(FormatCallerChain(r.frames), r.want) << r.row;
}

TEST(SyslogPrefixTest, Form) {
  // gethostname may leave a truncated name unterminated; passing one byte less than the zeroed
  // buffer keeps a final NUL.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string got = getSyslogPrefix("orvane-writable");
  // The day has no padding, so "02" would not match, and seconds may reach 60 for a leap second.
  // Nothing may follow the colon, not even a space.
  std::regex want(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] " +
      std::string(host) + " orvane-writable\\[" + std::to_string(::getpid()) + "\\]:");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace orvane::log
