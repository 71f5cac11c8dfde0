// The failure of an external program that ran and ended unsuccessfully.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::executil {

/// How a process ended, and the bytes it wrote to standard error.
struct ExitState {
  int ExitCode = -1;        // exit status when the process exited, else -1
  int Signal = 0;           // the signal that ended it, else 0
  bool CoreDumped = false;  // it left a core dump
  std::string Stderr;       // captured standard error (possibly empty)

  /// The state from a wait status as waitpid() reports it.
  static ExitState FromWaitStatus(int status, std::string stderr_bytes = {});
  /// True when the process exited with status 0.
  bool Success() const { return Signal == 0 && ExitCode == 0; }
  /// "exit status N", or "signal: <description>" with " (core dumped)"
  /// appended when a core was written.
  std::string String() const;
};

/// Lower-case description of a signal ("killed", "terminated"); "signal N"
/// for a number the table does not know.
std::string SignalDescription(int sig);

/// The command line as text: the program path, then each argument, separated
/// by single spaces, unquoted. Values of mount options named password, pass or
/// passwd (any case) read "***", so that no error text shows a secret.
std::string CommandText(std::string_view path, const std::vector<std::string>& args);

/// Error record of a command that ran and ended unsuccessfully. Callers find
/// it along a chain with `err.Find<ExitError>()`.
class ExitError final : public ErrorPayload {
 public:
  ExitError(std::string cmd_str, ExitState state)
      : cmd_str_(std::move(cmd_str)), err_(std::move(state)) {}

  /// The command text (secrets already masked).
  const std::string& CmdStr() const { return cmd_str_; }
  /// The inner exit state.
  const ExitState& Unwrap() const { return err_; }
  int ExitCode() const { return err_.ExitCode; }
  int Signal() const { return err_.Signal; }
  bool CoreDumped() const { return err_.CoreDumped; }
  const std::string& Stderr() const { return err_.Stderr; }

  /// "command { %s } failed, error: %s, stderr: %s", or with "no stderr" in
  /// place of the last part when nothing was written to standard error.
  std::string Text() const;

 private:
  std::string cmd_str_;
  ExitState err_;
};

/// The Error carrying an ExitError record; its text is ExitError::Text().
Error NewExitError(std::string cmd_str, ExitState state);

}  // namespace orvane::executil
