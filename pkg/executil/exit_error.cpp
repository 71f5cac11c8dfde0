/*
 * Decodes how a child process ended and builds the error that reports it. Run and GetOutput turn
 * the wait status into an ExitState, add the captured standard error if the program failed, and
 * hand it to NewExitError with the command text. Masking happens while CommandText builds that
 * text, argument by argument; ExitError stores and prints the string it is given without masking
 * it again.
 */
#include "pkg/executil/exit_error.h"

#include <sys/wait.h>

#include <csignal>
#include <memory>

#include "pkg/format/split.h"

namespace orvane::executil {

ExitState ExitState::FromWaitStatus(int status, std::string stderr_bytes) {
  ExitState s;
  s.Stderr = std::move(stderr_bytes);
  // The macros are exclusive: exit 3 gives ExitCode 3 and Signal 0, SIGKILL gives ExitCode -1 and
  // Signal 9. A status that is neither keeps the defaults, so Success() is false.
  if (WIFEXITED(status)) {
    s.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.Signal = WTERMSIG(status);
    s.CoreDumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitState::String() const {
  // No process is ended by signal 0, so 0 can stand for "not killed".
  if (Signal == 0) return "exit status " + std::to_string(ExitCode);
  std::string s = "signal: " + SignalDescription(Signal);
  if (CoreDumped) s += " (core dumped)";
  return s;
}

// The C library's own descriptions start with a capital letter; these texts
// are part of messages that begin in lower case, so they have their own table.
std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
#ifdef SIGSTKFLT
    // Not every architecture defines this signal.
    case SIGSTKFLT:
      return "stack fault";
#endif
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

namespace {

// Compares the whole key, folding only ASCII letters, so the locale has no influence.
bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "password" || lower == "pass" || lower == "passwd";
}

// Masks the values of secret options in a comma-separated option list.
std::string MaskOptionList(std::string_view list) {
  std::string out;
  out.reserve(list.size());
  bool first = true;
  for (std::string_view opt : format::Split(list, ',')) {
    if (!first) out += ',';
    first = false;
    // Splitting at the first '=' keeps the rest in the value: "Pass=a=b" becomes "Pass=***", with
    // the key's own spelling.
    size_t eq = opt.find('=');
    if (eq != std::string_view::npos && IsSecretKey(opt.substr(0, eq))) {
      out.append(opt.substr(0, eq + 1)).append("***");
    } else {
      out.append(opt);
    }
  }
  return out;
}

std::string MaskArg(std::string_view arg) {
  // Option lists come as a separate argument after "-o", glued to it
  // ("-opass=x") or as "--options=...".
  for (std::string_view prefix : {std::string_view("--options="), std::string_view("-o")}) {
    // The prefix must come off first, or "-opass=x" would yield the key "-opass", which is not a
    // secret one. A bare "-o" fails the size test and passes through unchanged below.
    if (arg.size() > prefix.size() && arg.starts_with(prefix)) {
      return std::string(prefix) + MaskOptionList(arg.substr(prefix.size()));
    }
  }
  // One argument is seen at a time, with no knowledge of a preceding "-o", so each remaining one
  // is treated as an option list.
  return MaskOptionList(arg);
}

}  // namespace

std::string CommandText(std::string_view path, const std::vector<std::string>& args) {
  std::string text(path);
  for (const std::string& a : args) {
    text += ' ';
    // Masks a copy; the arguments handed to the program stay as they are.
    text += MaskArg(a);
  }
  return text;
}

std::string ExitError::Text() const {
  if (err_.Stderr.empty()) {
    return format::Sprintf("command { %s } failed, error: %s, no stderr", cmd_str_, err_.String());
  }
  return format::Sprintf("command { %s } failed, error: %s, stderr: %s", cmd_str_, err_.String(),
                         err_.Stderr);
}

Error NewExitError(std::string cmd_str, ExitState state) {
  auto payload = std::make_shared<ExitError>(std::move(cmd_str), std::move(state));
  // Both parameters have been moved from by now, so the text comes from the payload, and before
  // the payload itself is moved.
  std::string text = payload->Text();
  return Error::WithPayload(std::move(text), std::move(payload));
}

}  // namespace orvane::executil
