/*
 * Checks the texts and fields produced from hand-built wait statuses, and the masking of command
 * lines, without starting a process. The Exited and Killed helpers encode a status, FromWaitStatus
 * decodes it, and the tests compare the resulting message or field. One test also wraps the error
 * in an outer one, to show that the record can still be found and that its text is carried into
 * the outer message.
 */
#include "pkg/executil/exit_error.h"

#include <gtest/gtest.h>

#include <csignal>

namespace orvane::executil {
namespace {

// Wait statuses as the kernel encodes them.
constexpr int Exited(int code) { return code << 8; }
// The low seven bits hold the signal and 0x80 is the core flag: with SIGSEGV as 11,
// Killed(SIGSEGV, true) is 0x8b. The exit code sits one byte higher, so Exited(2) is 0x200.
constexpr int Killed(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }

TEST(ExitState, EndStateTexts) {
  struct Case {
    const char* name;
    int status;
    const char* want;
  } cases[] = {
      {"exit zero", Exited(0), "exit status 0"},
      {"exit two", Exited(2), "exit status 2"},
      {"exit 255", Exited(255), "exit status 255"},
      {"killed", Killed(SIGKILL), "signal: killed"},
      {"terminated", Killed(SIGTERM), "signal: terminated"},
      {"interrupt", Killed(SIGINT), "signal: interrupt"},
      {"segfault with core", Killed(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {"abort with core", Killed(SIGABRT, true), "signal: aborted (core dumped)"},
      {"cpu limit", Killed(SIGXCPU), "signal: CPU time limit exceeded"},
      {"real-time signal", Killed(SIGRTMIN + 5), nullptr},  // checked below: no table entry
  };
  for (const Case& c : cases) {
    ExitState s = ExitState::FromWaitStatus(c.status);
    if (c.want != nullptr) {
      EXPECT_EQ(s.String(), c.want) << c.name;
    } else {
      // The word appears twice because String() puts "signal: " before the table's fallback
      // "signal N". The number is computed here since SIGRTMIN is not a compile-time constant;
      // where it is 34, the text ends in 39.
      EXPECT_EQ(s.String(), "signal: signal " + std::to_string(SIGRTMIN + 5)) << c.name;
    }
  }
  EXPECT_TRUE(ExitState::FromWaitStatus(Exited(0)).Success());
  EXPECT_FALSE(ExitState::FromWaitStatus(Exited(1)).Success());
  EXPECT_FALSE(ExitState::FromWaitStatus(Killed(SIGKILL)).Success());
  // A killed process has no exit status, and -1 keeps it distinct from a real status, which lies
  // in 0 to 255.
  EXPECT_EQ(ExitState::FromWaitStatus(Killed(SIGKILL)).ExitCode, -1);
}

// The constructor stores the command text exactly as given, so plain strings serve here. The
// trailing newline of "boom\n" must survive, because standard error goes into the message
// untrimmed.
TEST(ExitError, MessageForms) {
  ExitState with_stderr = ExitState::FromWaitStatus(Exited(1), "boom\n");
  EXPECT_EQ(ExitError("/bin/x a b", with_stderr).Text(),
            "command { /bin/x a b } failed, error: exit status 1, stderr: boom\n");
  ExitState without = ExitState::FromWaitStatus(Exited(2));
  EXPECT_EQ(ExitError("/usr/sbin/blkid -l -o device -t LABEL=data", without).Text(),
            "command { /usr/sbin/blkid -l -o device -t LABEL=data } failed, error: exit status "
            "2, no stderr");
}

TEST(ExitError, FoundAlongTheChain) {
  Error e = NewExitError("/bin/false", ExitState::FromWaitStatus(Exited(3), "bad\n"));
  // %w keeps the wrapped error reachable for Find, while its text is also placed in the outer
  // message checked below.
  Error outer = Errorf("failed to mount %q: %w", "x", e);
  const ExitError* ee = outer.Find<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->ExitCode(), 3);
  EXPECT_EQ(ee->Unwrap().ExitCode, 3);
  EXPECT_EQ(ee->Stderr(), "bad\n");
  EXPECT_EQ(ee->CmdStr(), "/bin/false");
  EXPECT_EQ(outer.Text(),
            "failed to mount \"x\": command { /bin/false } failed, error: exit status 3, stderr: "
            "bad\n");
}

// Argument boundaries are not recoverable from the text: {"a b", ""} yields "a b" followed by a
// lone trailing space for the empty argument. The masking cases cover both sides of the key match,
// since "passthrough" and "nopass" merely contain a secret name and must stay readable. An empty
// password still shows "***".
TEST(CommandText, SpacesWithoutQuotingAndSecretsMasked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"no arguments", {}, "/usr/bin/mount"},
      {"plain",
       {"-l", "-o", "device", "-t", "UUID=1234"},
       "/usr/bin/mount -l -o device -t UUID=1234"},
      {"no quoting", {"a b", ""}, "/usr/bin/mount a b "},
      {"password option",
       {"-o", "username=u,password=s3cret,uid=0"},
       "/usr/bin/mount -o username=u,password=***,uid=0"},
      {"any case and all names",
       {"-o", "PASS=a,Passwd=b,PassWord=c"},
       "/usr/bin/mount -o PASS=***,Passwd=***,PassWord=***"},
      {"glued to -o", {"-opassword=x,ro"}, "/usr/bin/mount -opassword=***,ro"},
      {"long form", {"--options=pass=x"}, "/usr/bin/mount --options=pass=***"},
      {"value with equals", {"password=a=b,ro"}, "/usr/bin/mount password=***,ro"},
      {"similar names kept",
       {"-o", "passthrough=1,password_file=/p,nopass"},
       "/usr/bin/mount -o passthrough=1,password_file=/p,nopass"},
      {"empty value", {"-o", "password="}, "/usr/bin/mount -o password=***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandText("/usr/bin/mount", c.args), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::executil
