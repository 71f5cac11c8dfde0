// Running external programs without a shell.
//
// A Cmd names the program by path and lists its arguments; the program is
// started directly (never through a shell), with only standard input, output
// and error open: every descriptor this program opens is close-on-exec.
// Standard output and standard error are read concurrently, so a program that
// writes a lot to both never blocks on a full pipe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/executil/exit_error.h"

namespace orvane::executil {

/// A prepared command. Unset standard input and output mean the null device.
struct Cmd {
  std::string Path;                  // program path, used as given (no PATH search)
  std::vector<std::string> Args;     // arguments after the program name
  std::optional<std::string> Stdin;  // bytes fed to standard input, or
  int StdinFd = -1;                  // a descriptor to read standard input from
  std::string* Stdout = nullptr;     // buffer that standard output is appended to, or
  int StdoutFd = -1;                 // a descriptor that receives standard output

  /// The command text as ExitError shows it.
  std::string String() const { return CommandText(Path, Args); }
};

/// A command for `path` with `args` and nothing else set.
inline Cmd Command(std::string path, std::vector<std::string> args = {}) {
  Cmd c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  return c;
}

/// Runs the program and waits for it. Standard error is captured in full.
/// Returns success when it exited with status 0; an error with an ExitError
/// record (command text, end state, standard error) when it exited non-zero
/// or was killed by a signal; any other failure (the program could not be
/// started, reading its output failed, conflicting settings) as a plain
/// error that carries the errno.
Status Run(const Cmd& cmd);

/// Runs the program with its standard output captured and returns what it
/// wrote there. Failures are those of Run; when `output` is given it receives
/// the captured standard output whether or not the command succeeded. The
/// command's own standard output settings must be left unset.
Result<std::string> GetOutput(const Cmd& cmd, std::string* output = nullptr);

}  // namespace orvane::executil
