#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pkg/sys/io.h"
#include "pkg/utils/space.h"
#include "pkg/utils/utils.h"

namespace orvane::utils {
namespace {

void WriteAll(int fd, std::string_view s) {
  // Text that other code left in the standard output buffer goes first.
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  // A prompt that cannot be written leaves nothing to do but read the answer.
  (void)sys::WriteAll(fd, s);
}

}  // namespace

Answer AskForAnswer(int in_fd, int out_fd) {
  WriteAll(out_fd, "Do you want to continue? [Y/n] ");
  // One byte at a time: whatever follows the answer line stays unread for
  // whoever reads the input next.
  std::string line;
  std::string read_error;
  while (true) {
    char c;
    ssize_t n = read(in_fd, &c, 1);
    if (n == 1) {
      line += c;
      if (c == '\n') break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    read_error = n == 0 ? "EOF" : ErrnoText(errno);
    break;
  }
  if (!read_error.empty()) {
    WriteAll(out_fd, "Error reading input: " + read_error + "\n");
    return Answer::kNone;
  }
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return Answer::kYes;
  // Only "y" and "Y" read as "Y" in upper case.
  if (answer == "y" || answer == "Y") return Answer::kYes;
  WriteAll(out_fd, "Abort\n");
  return Answer::kNo;
}

Answer AskForAnswer() { return AskForAnswer(STDIN_FILENO, STDOUT_FILENO); }

bool AskForConfirmation(int in_fd, int out_fd) {
  return AskForAnswer(in_fd, out_fd) == Answer::kYes;
}

bool AskForConfirmation() { return AskForConfirmation(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace orvane::utils
