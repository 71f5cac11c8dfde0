/*
 * Turns a log message into a console line and writes it to standard error. formatMsg picks one of
 * three shapes: the tag before the text, a system-log prefix and the tag, or, in journal mode, a
 * numeric prefix on every line. The flags behind that choice are fixed when the back end is built.
 */
#include "pkg/log/backend_console.h"

#include "pkg/log/backend_syslog.h"
#include "pkg/log/utils.h"

namespace orvane::log {

std::string_view ConsoleTag(Priority p) {
  switch (p) {
    case Priority::kFatal:
    case Priority::kPanic:
    case Priority::kError:
      return "<error>";
    case Priority::kWarning:
      return "<warning>";
    case Priority::kInfo:
      return "<info>";
    case Priority::kDebug:
      return "<debug>";
    case Priority::kDisable:
      break;
  }
  // Disabled and out-of-range values end here; formatMsg takes the empty tag as its sign to refuse
  // the message.
  return {};
}

std::string JournalPrefix(Priority p) {
  int severity = SyslogSeverity(p);
  if (severity < 0) return {};
  return "<" + std::to_string(severity) + ">";
}

std::string JournalLines(Priority p, std::string_view text) {
  const std::string prefix = JournalPrefix(p);
  if (prefix.empty()) return std::string(text);
  std::string out;
  // The prefix waits for the next character, so "a\nb\n" at error becomes "<3>a\n<3>b\n" with
  // nothing dangling at the end.
  bool line_start = true;
  for (char c : text) {
    if (line_start) out += prefix;
    out += c;
    line_start = c == '\n';
  }
  // The loop did not run, so the prefix is set here to give an empty message its priority too.
  if (text.empty()) out = prefix;
  return out;
}

bool IsJournalStream(int fd) { return StderrIsJournal(ProcessEnv, fd); }

std::unique_ptr<backendConsole> backendConsole::New(const std::string& name) {
  return std::make_unique<backendConsole>(name, ProcessEnv(kEnvDebugConsole).has_value(),
                                          StderrIsJournal());
}

Result<std::string> backendConsole::formatMsg(Priority p, const std::string& msg) const {
  std::string_view tag = ConsoleTag(p);
  if (tag.empty()) return Fail(ErrInvalidLogLevel());
  if (journal_mode_) {
    // The journal reads a stream line by line: each line of the message (the
    // caller chain has several) carries the priority, or it would be stored
    // at the stream's default.
    return JournalLines(p, syslog_mode_ ? getSyslogPrefix(name_) + ' ' + msg : msg);
  }
  std::string line;
  if (syslog_mode_) {
    line = getSyslogPrefix(name_);
    line += ' ';
  }
  line += tag;
  line += ' ';
  line += msg;
  return line;
}

Status backendConsole::log(Priority p, const std::string& msg) {
  Result<std::string> line = formatMsg(p, msg);
  if (!line) return Fail(line.error());
  *line += '\n';
  WriteStderr(*line);
  return {};
}

}  // namespace orvane::log
