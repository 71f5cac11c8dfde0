// The executable run under temporary names: streams, texts and exit status
// of the name dispatch and of the single failure exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/testutil.h"

namespace {

// A non-empty ORVANE_BINARY wins over the path compiled into the test; an empty one counts as
// unset.
std::string Binary() {
  const char* env = std::getenv("ORVANE_BINARY");
  return env != nullptr && *env != '\0' ? env : ORVANE_BINARY_PATH;
}

// The status stays -1 when the program was not started, a value no real exit can give. The same
// type also holds the expected results in the case tables.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Lines the global settings loader writes to standard error when the host has
// no settings file ("2026/01/02 03:04:05 ...", after "<4>" on the journal's
// stream); they are not part of what these tests look at.
std::string WithoutSettingsWarnings(const std::string& err) {
  // Built once, since compiling a regex is slow. "<4>2026/01/02 03:04:05 text" matches and is
  // dropped; "Invalid executable name: x" does not match and is kept.
  static const std::regex stamp(R"(^(<4>)?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // getline strips the newline and this adds it back, so a last line without one gains one.
    if (!std::regex_search(line, stamp)) kept += line + "\n";
  }
  return kept;
}

// "DEVICE:INODE" of a descriptor, as systemd writes it into JOURNAL_STREAM.
std::string DevIno(int fd) {
  struct stat st;
  // The fallback keeps the DEVICE:INODE form, so the variable built from it stays well formed.
  if (fstat(fd, &st) != 0) return "0:0";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Runs `path` with exactly the argument vector `argv` (argv[0] included, or
// none at all) and collects both output streams. `env` is added to the
// environment; in it "{STDOUT}" and "{STDERR}" stand for the DEVICE:INODE of
// the program's standard output and error.
Outcome Exec(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  // The close-on-exec flag drops the pipe's own descriptors at execve. The copies dup2 makes on 1
  // and 2 do not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which stay unchanged until execve. An empty argv
  // leaves just the terminating null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child gets this list and not the test's own environment, so a JOURNAL_STREAM set on the
  // host cannot change the result.
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
  for (std::string e : env) {
    for (const auto& [key, fd] : {std::pair{"{STDOUT}", out_pipe[1]}, {"{STDERR}", err_pipe[1]}}) {
      // Both keys are 8 characters long. "JOURNAL_STREAM={STDOUT}" has its key at 15 and might
      // become "JOURNAL_STREAM=13:4711". The parent's write end and the child's descriptor are the
      // same pipe, so the numbers match what the program finds on its own output.
      if (size_t at = e.find(key); at != std::string::npos) e.replace(at, 8, DevIno(fd));
    }
    env_text.push_back(e);
  }
  // The pointers are taken only once env_text is complete, because a later push_back could move
  // the strings.
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Standard input is /dev/null, so a program that reads it meets the end of file instead of
    // waiting on the terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(path.c_str(), args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers the child
    // copied from the test process.
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would not see the end of file and
  // the loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  // Both pipes are drained together: reading one to its end first could hang once the program
  // fills the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can be reported without POLLIN, so any event leads to a read, which then returns
      // 0. An entry with fd -1 is finished, and poll ignores it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Waiting comes after draining, since a program blocked on a full pipe would not exit.
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does it: signal 11 gives 139.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Only standard error is filtered; standard output is compared as it came.
  o.err = WithoutSettingsWarnings(o.err);
  return o;
}

// A directory with symbolic links to the executable under chosen names.
class EntryBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails here with the path when the executable was not built, instead of as a 127 in the later
    // tests.
    ASSERT_EQ(access(Binary().c_str(), X_OK), 0) << Binary();
    for (const char* name :
         {"orvane-init", "orvane-writable", "ORVANE-INIT", "orvane-init.old", "renamed-program"}) {
      ASSERT_EQ(symlink(Binary().c_str(), (dir_ / name).c_str()), 0) << name;
    }
    // orvane-writable -> renamed-program -> the executable: only the name
    // typed counts.
    ASSERT_EQ(mkdir((dir_ / "via").c_str(), 0755), 0);
    // The link resolves through a name that the dispatch rejects, so it works only if the links
    // are not resolved first.
    ASSERT_EQ(symlink((dir_ / "renamed-program").c_str(), (dir_ / "via/orvane-writable").c_str()),
              0);
  }
  // argv[0] is the full path of the link, as when a user types that path. The words are taken by
  // value because argv[0] is inserted in front.
  Outcome Run(const std::string& name, std::vector<std::string> words) {
    words.insert(words.begin(), dir_ / name);
    return Exec(dir_ / name, words);
  }
  orvane::testutil::TempDir dir_;
};

const std::string kSupported = "Supported names: [orvane-init orvane-writable]\n";

// Two kinds of failure share status 1 but not the stream: a failed command is reported on standard
// output, an unknown program name on standard error together with the supported names.
TEST_F(EntryBinary, FailureHandling) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> words;
    Outcome want;
  };
  const Case cases[] = {
      {"command of the other tool",
       "orvane-init",
       {"enable"},
       {1, "Execute failed: unknown command \"enable\" for \"orvane-init\"\n", ""}},
      {"init has no json flag",
       "orvane-init",
       {"--json"},
       {1, "Execute failed: unknown flag: --json\n", ""}},
      {"unknown flag",
       "orvane-writable",
       {"--bogus"},
       {1, "Execute failed: unknown flag: --bogus\n", ""}},
      {"--json with a failure that carries no coded error",
       "orvane-writable",
       {"--json", "--rootdir"},
       {1, "Execute failed: flag needs an argument: --rootdir\n", ""}},
      {"invalid flag value",
       "orvane-writable",
       {"--json=maybe"},
       {1,
        "Execute failed: invalid argument \"maybe\" for \"-j, --json\" flag: not a boolean (use "
        "true or false)\n",
        ""}},
      {"upper-case name",
       "ORVANE-INIT",
       {"merge-var-upper", "a", "b"},
       {1, "", "Invalid executable name: ORVANE-INIT\n" + kSupported}},
      {"name with a suffix",
       "orvane-init.old",
       {},
       {1, "", "Invalid executable name: orvane-init.old\n" + kSupported}},
      {"other name",
       "renamed-program",
       {"--help"},
       {1, "", "Invalid executable name: renamed-program\n" + kSupported}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Run(c.program, c.words);
    // All three parts are compared exactly, so a message on the wrong stream fails twice: once
    // where it is missing and once where it turns up.
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

// Under a systemd unit standard output is the journal's stream, which the
// journal stores at priority info unless a line says otherwise: the failure
// line says err. Anywhere else it stays plain text.
TEST_F(EntryBinary, FailureLineAtErrOnTheJournalStream) {
  const std::string line = "Execute failed: unknown command \"enable\" for \"orvane-init\"\n";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {"standard output is the journal", {"JOURNAL_STREAM={STDOUT}"}, "<3>" + line},
      {"the journal is standard error only", {"JOURNAL_STREAM={STDERR}"}, line},
      {"another stream", {"JOURNAL_STREAM=1:1"}, line},
      {"malformed", {"JOURNAL_STREAM={STDOUT}x"}, line},
      {"outside systemd", {}, line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exec is called directly because Run has no way to pass an environment.
    Outcome got = Exec(dir_ / "orvane-init", {dir_ / "orvane-init", "enable"}, c.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
  // A failure of a handler (no configuration directory in that root, or no
  // root privileges).
  Outcome got = Exec(dir_ / "orvane-writable",
                     {dir_ / "orvane-writable", "enable", "-y", "--rootdir", "/nonexistent/root"},
                     {"JOURNAL_STREAM={STDOUT}"});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  // Only the beginning is fixed, since the reason after it depends on the privileges the test runs
  // with.
  EXPECT_TRUE(got.out.starts_with("<3>Execute failed: failed to enable writable: ")) << got.out;
  // The first newline is also the last character, so the failure is a single line and the one
  // prefix covers all of it.
  EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << got.out;
}

TEST_F(EntryBinary, NoArgumentsPrintUsageOnStderr) {
  for (const char* tool : {"orvane-init", "orvane-writable"}) {
    SCOPED_TRACE(tool);
    Outcome got = Run(tool, {});
    // Usage without arguments counts as success, yet it goes to standard error; asked-for help
    // goes to standard output.
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with(std::string("Usage:\n  ") + tool + " [flags]\n")) << got.err;
    EXPECT_NE(got.err.find(std::string("  -h, --help"), 0), std::string::npos) << got.err;
  }
  EXPECT_NE(Run("orvane-writable", {})
                .err.find("  -r, --rootdir string   set root dir (default "
                          "\"/\")\n"),
            std::string::npos);
}

TEST_F(EntryBinary, OnlyTheBaseNameCounts) {
  // A system path in argv[0]: nothing under /usr is touched.
  Outcome by_path = Exec(dir_ / "renamed-program", {"/usr/bin/orvane-writable"});
  EXPECT_EQ(by_path.status, 0);
  EXPECT_TRUE(by_path.err.starts_with("Usage:\n  orvane-writable [flags]\n")) << by_path.err;
  Outcome via_link = Exec(dir_ / "via/orvane-writable", {dir_ / "via/orvane-writable"});
  EXPECT_EQ(via_link.status, 0);
  EXPECT_TRUE(via_link.err.starts_with("Usage:\n  orvane-writable [flags]\n")) << via_link.err;
  // The unknown command shows that the init tool was selected and went on to parse its words, not
  // just that its name was accepted.
  Outcome init_by_path = Exec(Binary(), {"/sbin/orvane-init", "enable"});
  EXPECT_EQ(init_by_path.out, "Execute failed: unknown command \"enable\" for \"orvane-init\"\n");
  EXPECT_EQ(init_by_path.status, 1);
}

TEST_F(EntryBinary, EmptyArgumentVector) {
  // Depending on the kernel, the program starts with no argument at all or with one empty string;
  // the same text is expected either way.
  Outcome got = Exec(Binary(), {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "No executable name: the argument vector has no invocation path\n" + kSupported);
}

TEST_F(EntryBinary, HelpGoesToStdout) {
  // The flag, its short form and the command must all give the same help text.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(words[0]);
    Outcome got = Run("orvane-init", words);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(
        got.out.starts_with("This tool is used for initialization operations during "
                            "system boot.\n\nUsage:\n  orvane-init [flags]\n"))
        << got.out;
    EXPECT_TRUE(got.out.ends_with(
        "Use \"orvane-init [command] --help\" for more information about a command.\n"))
        << got.out;
    EXPECT_EQ(got.out.find("completion"), std::string::npos) << "completion stays hidden";
  }
}

TEST_F(EntryBinary, BashCompletionOfTheBinary) {
  // The command is hidden from the help but must still work when called by name.
  Outcome script = Run("orvane-init", {"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.out << script.err;
  orvane::testutil::WriteFile(dir_ / "init.bash", script.out);
  std::string out, err;
  // "/" binds tighter than "+", so the script path is formed before the joining. The single quotes
  // keep the outer shell from expanding COMPREPLY. COMP_WORDS and COMP_CWORD are set by hand as
  // bash would for "orvane-init he" with the cursor on word 1.
  ASSERT_EQ(orvane::testutil::RunShell("bash -c 'source " + dir_ / "init.bash" +
                                           "; COMP_WORDS=(orvane-init he); COMP_CWORD=1; "
                                           "__orvane_init_complete; echo \"${COMPREPLY[*]}\"'",
                                       &out, &err),
            0)
      << err;
  // The echo joins all candidates on one line, so a second match for "he" would show up here.
  EXPECT_EQ(out, "help\n");
}

}  // namespace
