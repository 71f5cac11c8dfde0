#include "pkg/executil/executil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tests/testutil/testutil.h"

namespace orvane::executil {
namespace {

Cmd Sh(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Command("/bin/sh", std::move(args));
}

TEST(Run, ExitStatusesAndSignals) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    int code;
    int sig;
    const char* text;
  } cases[] = {
      {"success", "exit 0", true, 0, 0, nullptr},
      {"exit three", "exit 3", false, 3, 0,
       "command { /bin/sh -c exit 3 sh } failed, error: exit status 3, no stderr"},
      {"stderr kept untrimmed", "echo boom >&2; exit 1", false, 1, 0,
       "command { /bin/sh -c echo boom >&2; exit 1 sh } failed, error: exit status 1, stderr: "
       "boom\n"},
      {"killed", "kill -KILL $$", false, -1, SIGKILL,
       "command { /bin/sh -c kill -KILL $$ sh } failed, error: signal: killed, no stderr"},
      // The program gets default signal actions even where this process
      // ignores or blocks the signal.
      {"terminated", "kill -TERM $$", false, -1, SIGTERM,
       "command { /bin/sh -c kill -TERM $$ sh } failed, error: signal: terminated, no stderr"},
  };
  for (const Case& c : cases) {
    Status st = executil::Run(Sh(c.script));
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) continue;
    const ExitError* ee = st.error().Find<ExitError>();
    ASSERT_NE(ee, nullptr) << c.name;
    EXPECT_EQ(ee->ExitCode(), c.code) << c.name;
    EXPECT_EQ(ee->Signal(), c.sig) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
  }
}

TEST(Run, MissingProgramIsTheStartErrorNotAnExitError) {
  Status st = executil::Run(Command("/nonexistent/orvane-prog", {"x"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Find<ExitError>(), nullptr);
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
  EXPECT_EQ(st.error().Text(), "posix_spawn /nonexistent/orvane-prog: no such file or directory");

  testutil::TempDir dir;
  testutil::WriteFile(dir / "noexec", "#!/bin/sh\n");
  chmod((dir / "noexec").c_str(), 0644);
  auto out = GetOutput(Command(dir / "noexec"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Find<ExitError>(), nullptr);
  EXPECT_TRUE(out.error().HasErrno(EACCES));
}

TEST(Run, LargeStderrIsCapturedInFullWithoutBlocking) {
  // Far more than a pipe holds, on both streams at once.
  Status st =
      executil::Run(Sh("head -c 3000000 /dev/zero | tr '\\0' o >&2; head -c 2000000 /dev/zero; "
                       "exit 4"));
  ASSERT_FALSE(st);
  const ExitError* ee = st.error().Find<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->ExitCode(), 4);
  EXPECT_EQ(ee->Stderr(), std::string(3000000, 'o'));
}

TEST(GetOutput, LargeOutputOnBothStreams) {
  // Both writers run at once: reading one stream to its end before the
  // other would leave the second writer blocked on a full pipe.
  std::string script =
      "head -c 4000000 /dev/zero | tr '\\0' e >&2 & "
      "head -c 4000000 /dev/zero | tr '\\0' o; wait";
  auto out = GetOutput(Sh(script));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, std::string(4000000, 'o'));
}

TEST(GetOutput, OutputBesideTheExitError) {
  std::string partial;
  auto out = GetOutput(Sh("printf 'part'; echo bad >&2; exit 2"), &partial);
  ASSERT_FALSE(out);
  EXPECT_EQ(partial, "part");
  const ExitError* ee = out.error().Find<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->Stderr(), "bad\n");
}

TEST(GetOutput, RefusesACommandWithStdoutSet) {
  std::string buf;
  Cmd c = Command("/bin/true");
  c.Stdout = &buf;
  EXPECT_FALSE(GetOutput(c));
}

TEST(Run, StandardInputAndOutputAsTheCallerSetThem) {
  // Unset standard input is the null device: cat ends at once.
  auto empty = GetOutput(Command("/bin/cat"));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  // Input bytes larger than a pipe while output flows back.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Cmd cat = Command("/bin/cat");
  cat.Stdin = big;
  auto echoed = GetOutput(cat);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, big);

  // A program that never reads its input: no SIGPIPE kills this process.
  Cmd ignore = Sh("exit 0");
  ignore.Stdin = std::string(8 << 20, 'y');
  EXPECT_TRUE(executil::Run(ignore));

  // Output into the caller's buffer and into the caller's descriptor.
  std::string buf;
  Cmd echo = Sh("echo hi");
  echo.Stdout = &buf;
  ASSERT_TRUE(executil::Run(echo));
  EXPECT_EQ(buf, "hi\n");

  testutil::TempDir dir;
  int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int in = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  Cmd to_fd = Sh("echo to-file; cat >/dev/null");
  to_fd.StdoutFd = fd;
  to_fd.StdinFd = in;
  ASSERT_TRUE(executil::Run(to_fd));
  close(fd);
  close(in);
  EXPECT_EQ(testutil::ReadFile(dir / "out"), "to-file\n");
}

TEST(Run, ProgramReceivesSecretsUnchangedWhileTheTextMasksThem) {
  std::string received;
  auto out = GetOutput(Sh("echo \"$2\"; exit 32", {"-o", "user=u,password=s3cret"}), &received);
  ASSERT_FALSE(out);
  EXPECT_EQ(received, "user=u,password=s3cret\n");
  EXPECT_EQ(out.error().Text(),
            "command { /bin/sh -c echo \"$2\"; exit 32 sh -o user=u,password=*** } failed, "
            "error: exit status 32, no stderr");
  EXPECT_EQ(out.error().Text().find("s3cret"), std::string::npos);
}

std::set<int> inheritableFds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::stoi(e->d_name);
    if (fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

TEST(Run, ChildInheritsOnlyItsStandardDescriptors) {
  // The child lists its own descriptors; anything beyond 0, 1, 2 and what
  // this process itself left inheritable would be a leak of ours.
  std::set<int> want = inheritableFds();
  want.insert({0, 1, 2});
  // ls runs as a second process, so its own directory descriptor does not
  // show in the shell's table.
  Cmd c = Sh("ls -1 /proc/$$/fd; true");
  c.Stdin = "input";
  auto out = GetOutput(c);
  ASSERT_TRUE(out) << out.error().Text();
  std::set<int> got;
  size_t start = 0;
  while (start < out->size()) {
    size_t nl = out->find('\n', start);
    got.insert(std::stoi(out->substr(start, nl - start)));
    start = nl + 1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvane::executil
