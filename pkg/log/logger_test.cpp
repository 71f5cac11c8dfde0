/*
 * Checks the logging package from the choice of level down to the bytes that reach standard error.
 * A test typically sets the logger's environment first, then attaches the console or a
 * FakeBackend, logs, and compares the outcome. Expected positions come from __LINE__, so a logging
 * call and the statement that computes its line must stay next to each other. Registry tests use
 * names of their own, and those that change verbosity or process arguments put them back before
 * they end.
 */
#include "pkg/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <sstream>

#include "pkg/log/backend_console.h"
#include "pkg/log/restart_config.h"
#include "pkg/log/utils.h"
#include "tests/testutil/log_capture.h"

namespace orvane::log {
namespace {

using testutil::ScopedLogEnv;
using testutil::StderrCapture;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// A back end that records what it is given and counts its closing.
struct FakeBackend : Backend {
  // `closes` is borrowed and may be null. The count lives in the test, so it can be read after the
  // back end is gone.
  explicit FakeBackend(std::string kind, int* closes = nullptr, bool fail = false)
      : kind(std::move(kind)), closes(closes), fail(fail) {}
  Status close() override {
    if (closes != nullptr) ++*closes;
    return {};
  }
  // The message is recorded before the failure is returned, so a failing back end still shows that
  // the logger reached it. An entry reads like "debug logger_test.cpp:12: c".
  Status log(Priority p, const std::string& msg) override {
    got.push_back(String(p) + " " + msg);
    if (fail) return Fail(Error::New("write failed"));
    return {};
  }
  std::string typeName() const override { return kind; }
  std::string kind;
  int* closes;
  bool fail;
  std::vector<std::string> got;
};

TEST(ConsoleTest, PlainLineForm) {
  ScopedLogEnv env;
  Logger& l = NewLogger("test/console-plain");
  ASSERT_EQ(l.level(), Priority::kInfo);
  l.RemoveBackend("syslog");  // the host's daemon, if any, is not under test
  ASSERT_TRUE(l.AddBackendConsole());
  // The whole captured text is compared below, so anything written by the Debugf call, which lies
  // below kInfo, would fail the test.
  StderrCapture capture;
  l.Debugf("not written %d", 1);
  // The expected position is the next source line; anything inserted between the two statements
  // shifts the call and breaks the match.
  int line = __LINE__ + 1;
  l.Infof("copied %s in %v", "a/b", 3);
  EXPECT_EQ(capture.Finish(),
            "<info> logger_test.cpp:" + std::to_string(line) + ": copied a/b in 3\n");
}

TEST(ConsoleTest, SyslogModeLineForm) {
  ScopedLogEnv env({{"QEL_DEBUG_CONSOLE", ""}});
  Logger l("orvane-ctl/mount", Priority::kInfo);
  ASSERT_TRUE(l.AddBackendConsole());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  StderrCapture capture;
  int line = __LINE__ + 1;
  l.Warningf("skip %q", "x y");
  std::string got = capture.Finish();
  std::regex want("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(host) +
                  " orvane-ctl/mount\\[" + std::to_string(::getpid()) +
                  "\\]: <warning> logger_test\\.cpp:" + std::to_string(line) + ": skip \"x y\"\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(ConsoleTest, SyslogModeIsFixedAtCreation) {
  std::unique_ptr<backendConsole> plain;
  {
    ScopedLogEnv env;
    plain = backendConsole::New("a");
  }
  // Presence of the variable decides, not its value: even "0" selects syslog mode. The first back
  // end stays plain because it settled the mode in New.
  ScopedLogEnv env({{"QEL_DEBUG_CONSOLE", "0"}});
  EXPECT_FALSE(plain->syslogMode());
  EXPECT_TRUE(backendConsole::New("a")->syslogMode());
}

TEST(ConsoleTest, TagsByPriority) {
  backendConsole c("n", false);
  // Plain numbers are cast to Priority so that the table can go past both ends. Priorities 1 to 3
  // share the tag <error>; 0, 7 and -3 must be refused.
  const struct {
    int priority;
    const char* want;  // null: invalid level
  } rows[] = {{1, "<error> m"},   {2, "<error> m"}, {3, "<error> m"},
              {4, "<warning> m"}, {5, "<info> m"},  {6, "<debug> m"},
              {0, nullptr},       {7, nullptr},     {-3, nullptr}};
  for (const auto& r : rows) {
    Result<std::string> got = c.formatMsg(static_cast<Priority>(r.priority), "m");
    if (r.want == nullptr) {
      ASSERT_FALSE(got) << r.priority;
      EXPECT_TRUE(got.error().Is(ErrInvalidLogLevel())) << r.priority;
      EXPECT_EQ(got.error().Text(), "unknown log level");
    } else {
      ASSERT_TRUE(got) << r.priority;
      EXPECT_EQ(*got, r.want) << r.priority;
    }
  }
}

TEST(JournalTest, StderrIsJournalOnlyForItsOwnStream) {
  char path[] = "/tmp/orvane-journal-XXXXXX";
  // An open file supplies a device and inode to compare with. Unlinking it at once leaves the
  // descriptor usable, so fstat still works and no file stays behind.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool want;
  } rows[] = {
      {"absent", std::nullopt, false},
      {"its device and inode", own, true},
      {"another inode", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino), false},
      {"trailing text", own + "x", false},
      {"no inode", std::to_string(st.st_dev) + ":", false},
      {"empty", std::string(), false},
      {"not numbers", std::string("a:b"), false},
  };
  for (const auto& r : rows) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "JOURNAL_STREAM") return r.value;
      return std::nullopt;
    };
    EXPECT_EQ(StderrIsJournal(env, fd), r.want) << r.name;
  }
  ::close(fd);
}

TEST(JournalTest, LinesCarryTheirPriority) {
  backendConsole c("n", false, /*journal_mode=*/true);
  // The prefix is a syslog severity, not the logger's own number: 5 becomes <6> and 6 becomes <7>,
  // while 3 and 4 keep their value. The journal makes a record of each line, so a three-line
  // message needs three prefixes.
  const struct {
    int priority;
    const char* msg;
    const char* want;
  } rows[] = {
      {1, "m", "<0>m"},
      {3, "a.cpp:1: failed\n  ->  b.cpp:2\n  ->  c.cpp:3",
       "<3>a.cpp:1: failed\n<3>  ->  b.cpp:2\n<3>  ->  c.cpp:3"},
      // A message's own last line feed starts no empty record.
      {3, "failed\n", "<3>failed\n"},
      {4, "m", "<4>m"},
      {5, "m", "<6>m"},
      {6, "m", "<7>m"},
  };
  for (const auto& r : rows) {
    Result<std::string> got = c.formatMsg(static_cast<Priority>(r.priority), r.msg);
    ASSERT_TRUE(got) << r.priority;
    EXPECT_EQ(*got, r.want) << r.priority;
  }
  EXPECT_FALSE(c.formatMsg(Priority::kDisable, "m"));
  EXPECT_TRUE(c.WritesToJournal());
  EXPECT_FALSE(backendConsole("n", false).WritesToJournal());
}

TEST(JournalTest, JournalLinesPrefixEveryLine) {
  // A blank line inside the text still gets its prefix, as in "a\n\nb", but a line feed at the end
  // starts no further one.
  const struct {
    Priority p;
    std::string text;
    std::string want;
  } rows[] = {
      {Priority::kError, "failed", "<3>failed"}, {Priority::kError, "a\nb", "<3>a\n<3>b"},
      {Priority::kError, "a\n", "<3>a\n"},       {Priority::kError, "a\n\nb", "<3>a\n<3>\n<3>b"},
      {Priority::kWarning, "w", "<4>w"},         {Priority::kInfo, "i", "<6>i"},
      {Priority::kDisable, "x\ny", "x\ny"},
  };
  for (const auto& r : rows) EXPECT_EQ(JournalLines(r.p, r.text), r.want) << r.text;
}

TEST(JournalTest, ConsoleModeChosenFromStandardError) {
  StderrCapture capture;  // standard error is now a file of its own
  struct stat st;
  // Read after the redirection, so the numbers are those of the captured stream. JOURNAL_STREAM is
  // built from them, and the console added afterwards must write its line with the <4> prefix.
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  ScopedLogEnv env(
      {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}});
  Logger l("test/journal", Priority::kInfo);
  ASSERT_TRUE(l.AddBackendConsole());
  auto syslog = std::make_unique<FakeBackend>("syslog");
  // Taken before the move: the logger owns the back end from then on, and the pointer is usable
  // while the logger keeps it.
  FakeBackend* syslog_p = syslog.get();
  ASSERT_TRUE(l.AddBackend(std::move(syslog)));
  int line = __LINE__ + 1;
  l.Warningf("once %d", 1);
  EXPECT_EQ(capture.Finish(), "<4>logger_test.cpp:" + std::to_string(line) + ": once 1\n");
  // The journal has the line from the console; a system-log copy would be
  // a second record of it.
  EXPECT_TRUE(syslog_p->got.empty());
}

TEST(JournalTest, SyslogKeptWhenStandardErrorIsElsewhere) {
  // A well-formed value that names some other stream. Both back ends must then write, the console
  // in its plain form.
  ScopedLogEnv env({{"JOURNAL_STREAM", "1:1"}});
  StderrCapture capture;
  Logger l("test/journal-elsewhere", Priority::kInfo);
  ASSERT_TRUE(l.AddBackendConsole());
  auto syslog = std::make_unique<FakeBackend>("syslog");
  FakeBackend* syslog_p = syslog.get();
  ASSERT_TRUE(l.AddBackend(std::move(syslog)));
  l.Infof("twice");
  EXPECT_TRUE(capture.Finish().starts_with("<info> logger_test.cpp:"));
  EXPECT_EQ(syslog_p->got.size(), 1u);
}

// Three calls deep; each level passes down the line it calls from, so that
// call and expected line share one source line.
Logger* g_chain_logger;
int g_errorf_line;
// Every level must keep a stack frame of its own. Inlining is switched off, and the asm statement
// after the call leaves something to do on return, so the call cannot become a jump that drops the
// frame and its line from the chain.
[[gnu::noinline]] void ChainLevel3(std::vector<int>& lines, int from) {
  lines.push_back(from);
  g_errorf_line = __LINE__ + 1;
  g_chain_logger->Errorf("cannot %s: %w", "merge", Error::New("boom"));
  asm volatile("" ::: "memory");  // no tail call
}
[[gnu::noinline]] void ChainLevel2(std::vector<int>& lines, int from) {
  lines.push_back(from);
  ChainLevel3(lines, __LINE__);
  asm volatile("" ::: "memory");
}
[[gnu::noinline]] void ChainLevel1(std::vector<int>& lines, int from) {
  lines.push_back(from);
  ChainLevel2(lines, __LINE__);
  asm volatile("" ::: "memory");
}

TEST(CallerChainTest, ErrorfThreeCallsDeep) {
  ScopedLogEnv env;
  Logger l("test/chain", Priority::kInfo);
  ASSERT_TRUE(l.AddBackendConsole());
  g_chain_logger = &l;
  std::vector<int> lines;
  StderrCapture capture;
  ChainLevel1(lines, __LINE__);
  std::string text = capture.Finish();
  std::vector<std::string> got = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  ASSERT_GE(got.size(), 4u) << text;
  EXPECT_EQ(got[0],
            "<error> logger_test.cpp:" + std::to_string(g_errorf_line) + ": cannot merge: boom");
  // `lines` is filled from the outside inward while the chain is printed from the inside out, so
  // the indices run backwards.
  EXPECT_EQ(got[1], "  ->  logger_test.cpp:" + std::to_string(lines[2]));  // in ChainLevel2
  EXPECT_EQ(got[2], "  ->  logger_test.cpp:" + std::to_string(lines[1]));  // in ChainLevel1
  EXPECT_EQ(got[3], "  ->  logger_test.cpp:" + std::to_string(lines[0]));  // in this test
  // Outer frames (the test framework) follow in the same form, if known.
  for (size_t i = 4; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex("  ->  [^ :]+:[0-9]+"))) << got[i];
  }
}

// Errorf comes last so that its entry has index 4 and those without a chain are 0 to 3. This
// function's frame must survive too, for the test body to appear as the next caller.
[[gnu::noinline]] void LogAtEveryLevel(Logger& l) {
  l.Warningf("w");
  l.Infof("i");
  l.Debugf("d");
  l.Debug("d2");
  l.Errorf("e");
  asm volatile("" ::: "memory");
}

TEST(CallerChainTest, OnlyForErrorAndAbove) {
  Logger l("test/chain-levels", Priority::kDebug);
  auto fake = std::make_unique<FakeBackend>("fake");
  FakeBackend* f = fake.get();
  ASSERT_TRUE(l.AddBackend(std::move(fake)));
  LogAtEveryLevel(l);
  ASSERT_EQ(f->got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f->got[i].find('\n'), std::string::npos) << f->got[i];
  EXPECT_NE(f->got[4].find("\n  ->  logger_test.cpp:"), std::string::npos) << f->got[4];
}

// The counter is reached through a pointer, so copies made on the way to the formatter add to the
// same total.
struct CountedOperand {
  int* calls;
};
std::string ToString(const CountedOperand& c) {
  ++*c.calls;
  return "counted";
}

TEST(LoggerTest, LevelTestComesBeforeFormatting) {
  Logger l("test/level-first", Priority::kInfo);
  auto fake = std::make_unique<FakeBackend>("fake");
  FakeBackend* f = fake.get();
  ASSERT_TRUE(l.AddBackend(std::move(fake)));
  int calls = 0;
  CountedOperand op{&calls};
  // Both forms, with and without a format string, lie below kInfo and must return without
  // converting their operands to text.
  l.Debugf("%s", op);
  l.Debug(op, op);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(f->got.empty());
  l.Infof("%s", op);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f->got.size(), 1u);
}

TEST(LoggerTest, DisableWritesNothing) {
  Logger l("test/disabled", Priority::kDisable);
  auto fake = std::make_unique<FakeBackend>("fake");
  FakeBackend* f = fake.get();
  ASSERT_TRUE(l.AddBackend(std::move(fake)));
  l.Errorf("e");
  l.Debug("d");
  EXPECT_TRUE(f->got.empty());
}

TEST(LoggerTest, DebugJoinsOperandsWithSpaces) {
  Logger l("test/debug-operands", Priority::kDebug);
  auto fake = std::make_unique<FakeBackend>("fake");
  FakeBackend* f = fake.get();
  ASSERT_TRUE(l.AddBackend(std::move(fake)));
  int calls = 0;
  std::vector<std::string> list = {"a", "b"};
  int line = __LINE__ + 1;
  l.Debug(CountedOperand{&calls}, 'x', 42, true, list, Error::New("bad"));
  l.Debug('c');
  ASSERT_EQ(f->got.size(), 2u);
  EXPECT_EQ(f->got[0],
            "debug logger_test.cpp:" + std::to_string(line) + ": counted x 42 true [a b] bad");
  EXPECT_EQ(f->got[1], "debug logger_test.cpp:" + std::to_string(line + 1) + ": c");
}

TEST(BackendsTest, OneOfEachKind) {
  ScopedLogEnv env;
  Logger l("test/backends", Priority::kInfo);
  EXPECT_FALSE(l.AddBackend(nullptr));
  EXPECT_TRUE(l.AddBackendConsole());
  EXPECT_FALSE(l.AddBackendConsole());
  // The string from typeName is what counts, so a fake calling itself "console" collides with the
  // real console back end.
  EXPECT_FALSE(l.AddBackend(std::make_unique<FakeBackend>("console")));
  EXPECT_TRUE(l.AddBackend(std::make_unique<FakeBackend>("syslog")));
  EXPECT_EQ(l.BackendKinds(), (std::vector<std::string>{"console", "syslog"}));
}

TEST(BackendsTest, RemoveClosesEveryOneOfTheKindAndKeepsOrder) {
  Logger l("test/remove", Priority::kInfo);
  int closes_a = 0, closes_b = 0, closes_c = 0;
  ASSERT_TRUE(l.AddBackend(std::make_unique<FakeBackend>("a", &closes_a)));
  ASSERT_TRUE(l.AddBackend(std::make_unique<FakeBackend>("b", &closes_b)));
  ASSERT_TRUE(l.AddBackend(std::make_unique<FakeBackend>("c", &closes_c)));
  // The argument serves as a sample of the kind, not as the object to remove. It has no counter,
  // so closes_b counts the stored one alone.
  l.RemoveBackend(FakeBackend("b"));
  EXPECT_EQ(l.BackendKinds(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(closes_b, 1);
  l.RemoveBackend("missing");
  EXPECT_EQ(l.BackendKinds(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(closes_a + closes_c, 0);
}

TEST(BackendsTest, FailingBackendDoesNotStopTheOthers) {
  Logger l("test/failing", Priority::kInfo);
  auto bad = std::make_unique<FakeBackend>("bad", nullptr, /*fail=*/true);
  auto good = std::make_unique<FakeBackend>("good");
  FakeBackend* bad_p = bad.get();
  FakeBackend* good_p = good.get();
  ASSERT_TRUE(l.AddBackend(std::move(bad)));
  ASSERT_TRUE(l.AddBackend(std::move(good)));
  // Two messages show that the failing back end, added first, neither blocks the next one nor is
  // dropped after its first error.
  l.Infof("one");
  l.Infof("two");
  EXPECT_EQ(bad_p->got.size(), 2u);
  EXPECT_EQ(good_p->got.size(), 2u);
}

TEST(RegistryTest, SetVerboseAddsAndRemovesConsoleOnly) {
  ScopedLogEnv env;
  Logger& first = NewLogger("test/verbose-1");
  first.RemoveBackend("syslog");  // stand-in below, the host's daemon is not under test
  int syslog_closes = 0;
  ASSERT_TRUE(first.AddBackend(std::make_unique<FakeBackend>("syslog", &syslog_closes)));
  SetVerbose(true);
  EXPECT_EQ(first.BackendKinds(), (std::vector<std::string>{"syslog", "console"}));
  // A logger created while verbose is on has the console at the front; switching it on for an
  // existing logger appended it.
  Logger& second = NewLogger("test/verbose-2");
  EXPECT_EQ(second.BackendKinds().at(0), "console");
  SetVerbose(true);  // never a second console
  EXPECT_EQ(first.BackendKinds(), (std::vector<std::string>{"syslog", "console"}));

  // A console-kind back end that counts its closing stands in for the real one.
  first.RemoveBackendConsole();
  int console_closes = 0;
  ASSERT_TRUE(first.AddBackend(std::make_unique<FakeBackend>("console", &console_closes)));
  SetVerbose(false);
  EXPECT_EQ(console_closes, 1);
  EXPECT_EQ(syslog_closes, 0);
  EXPECT_EQ(first.BackendKinds(), (std::vector<std::string>{"syslog"}));
  // This logger may also hold a system-log back end, depending on the host, so the list is
  // searched for "console" instead of being compared whole.
  for (const std::string& kind : second.BackendKinds()) EXPECT_NE(kind, "console");
  Logger& third = NewLogger("test/verbose-3");
  for (const std::string& kind : third.BackendKinds()) EXPECT_NE(kind, "console");
}

TEST(RegistryTest, GetLoggerReturnsTheFirstOfTheName) {
  ScopedLogEnv env;
  Logger& a = NewLogger("test/registry");
  // A second logger of the same name is allowed, but lookups keep returning the first.
  Logger& b = NewLogger("test/registry");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&GetLogger("test/registry"), &a);
  Logger& c = GetLogger("test/registry-new");
  EXPECT_EQ(&GetLogger("test/registry-new"), &c);
}

TEST(RegistryTest, LevelFromEnvironmentAtCreation) {
  Priority before, after;
  {
    // The pattern is searched for anywhere in the name. "test/only-this" contains it and gets
    // kDebug; "test/other" does not and is disabled.
    ScopedLogEnv env({{"QEL_DEBUG_MATCH", "only-this"}});
    before = NewLogger("test/only-this").level();
    after = NewLogger("test/other").level();
  }
  EXPECT_EQ(before, Priority::kDebug);
  EXPECT_EQ(after, Priority::kDisable);
}

TEST(RegistryTest, EmptyArgumentListGivesSilentLogger) {
  ScopedLogEnv env({{"QEL_DEBUG", ""}});
  std::vector<std::string> saved = ProcessArgs();
  // Stores an empty list, which differs from storing none: ProcessArgs would then read the real
  // command line. With the empty list no restart record can be built, and the logger comes out
  // disabled, without back ends or config.
  Init(0, nullptr);
  StderrCapture capture;
  Logger& l = NewLogger("test/no-args");
  l.Errorf("never written");
  std::string err = capture.Finish();
  // Drops the override before the checks, so later tests see the real arguments whatever the
  // outcome here.
  SetProcessArgs(std::nullopt);
  // The match covers the entire output: the notice is the one permitted line, and the Errorf text
  // would break it.
  EXPECT_TRUE(
      std::regex_match(err, std::regex("logger\\.cpp:[0-9]+: <info> dbus unavailable, [^\n]+\n")))
      << err;
  EXPECT_EQ(l.level(), Priority::kDisable);
  EXPECT_TRUE(l.BackendKinds().empty());
  EXPECT_EQ(l.config(), nullptr);
  EXPECT_FALSE(saved.empty());
}

TEST(RegistryTest, InitArgumentsMakeTheRestartRecord) {
  ScopedLogEnv env;
  char prog[] = "bin/orvane-init";
  char arg[] = "merge-var-upper";
  char* argv[] = {prog, arg, nullptr};
  Init(2, argv);
  Logger& l = NewLogger("test/restart");
  // The record was made when the logger was created, so the override can go before the record is
  // examined.
  SetProcessArgs(std::nullopt);
  ASSERT_NE(l.config(), nullptr);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(l.config()->AppName, "test/restart");
  // The relative program path is joined to the working directory; the second argument stays as
  // given.
  EXPECT_EQ(l.config()->RestartCommand,
            (std::vector<std::string>{std::string(cwd) + "/bin/orvane-init", "merge-var-upper"}));
  EXPECT_EQ(l.config()->RestartDirectory, cwd);
}

}  // namespace
}  // namespace orvane::log
