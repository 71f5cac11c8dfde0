/*
 * Drives the confirmation prompt through pipes and compares both the answer and every byte
 * printed. Input is written and its pipe closed before the question is asked, so no second thread
 * is needed. The last test forks, because the form without arguments works on the process's own
 * standard streams.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/utils/utils.h"

namespace orvane::utils {
namespace {

// Reads until end of file, so each write end of the pipe must be closed first or this blocks.
std::string drain(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

const std::string kPrompt = "Do you want to continue? [Y/n] ";

TEST(AskForConfirmation, AnswersThroughAPipe) {
  struct Case {
    const char* name;
    std::string input;
    Answer want;
    std::string printed_after_prompt;
  } cases[] = {
      {"empty line is yes", "\n", Answer::kYes, ""},
      {"y", "y\n", Answer::kYes, ""},
      {"Y", "Y\n", Answer::kYes, ""},
      {"y with spaces", " y \n", Answer::kYes, ""},
      {"y with carriage return", "y\r\n", Answer::kYes, ""},
      {"yes is no", "yes\n", Answer::kNo, "Abort\n"},
      {"n", "n\n", Answer::kNo, "Abort\n"},
      {"x", "x\n", Answer::kNo, "Abort\n"},
      {"end of input", "", Answer::kNone, "Error reading input: EOF\n"},
      {"y without line feed", "y", Answer::kNone, "Error reading input: EOF\n"},
  };
  for (const Case& c : cases) {
    // Both forms get the same input on new pipes. The yes-or-no form turns kNone into false, just
    // like kNo.
    for (bool yes_no : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (yes_no ? ", as yes or no" : ", as an answer"));
      int in[2], out[2];
      ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
      // Lets the reader see end of file; without it the rows that lack a line feed would wait for
      // ever.
      close(in[1]);
      if (yes_no) {
        EXPECT_EQ(AskForConfirmation(in[0], out[1]), c.want == Answer::kYes);
      } else {
        EXPECT_EQ(AskForAnswer(in[0], out[1]), c.want);
      }
      close(out[1]);
      EXPECT_EQ(drain(out[0]), kPrompt + c.printed_after_prompt);
      close(in[0]);
      close(out[0]);
    }
  }
}

TEST(AskForConfirmation, UnreadableInputIsNoAnswer) {
  // Standard input open for writing only: the question cannot be answered.
  int in = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(AskForAnswer(in, out[1]), Answer::kNone);
  close(out[1]);
  EXPECT_EQ(drain(out[0]), kPrompt + "Error reading input: " + ErrnoText(EBADF) + "\n");
  close(in);
  close(out[0]);
}

// Of the seven bytes only "y\n" may be taken. A buffered read would swallow "next\n" as well and
// leave the next reader nothing.
TEST(AskForConfirmation, ConsumesOnlyTheAnswerLine) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(write(in[1], "y\nnext\n", 7), 7);
  close(in[1]);
  EXPECT_TRUE(AskForConfirmation(in[0], out[1]));
  EXPECT_EQ(drain(in[0]), "next\n");
  close(in[0]);
  close(out[1]);
  close(out[0]);
}

TEST(AskForConfirmation, StandardStreamsKeepBufferedTextFirst) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(write(in[1], "n\n", 2), 2);
  close(in[1]);
  // Empties the buffers before the fork; otherwise the child would inherit pending text and print
  // it into the pipe too.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Buffered by stdio (standard output is a pipe here).
    std::printf("Please use with caution.\n");
    bool yes = AskForConfirmation();
    std::fflush(stdout);
    // Leaves without exit handlers, so the child does not run the parent's cleanup. It does not
    // flush stdio either, hence the flush before it.
    _exit(yes ? 0 : 1);
  }
  close(in[0]);
  // The parent's copy of the write end must go, or drain would not see the end after the child
  // exits.
  close(out[1]);
  std::string printed = drain(out[0]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The answer "n" gives false, which the child reports as status 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(printed, "Please use with caution.\n" + kPrompt + "Abort\n");
}

}  // namespace
}  // namespace orvane::utils
