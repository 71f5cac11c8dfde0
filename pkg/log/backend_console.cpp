#include "pkg/log/backend_console.h"

#include "pkg/log/utils.h"

namespace orvane::log {

std::string_view consoleTag(Priority p) {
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
  return {};
}

std::unique_ptr<backendConsole> backendConsole::New(const std::string& name) {
  return std::make_unique<backendConsole>(name, ProcessEnv(kEnvDebugConsole).has_value());
}

Result<std::string> backendConsole::formatMsg(Priority p, const std::string& msg) const {
  std::string_view tag = consoleTag(p);
  if (tag.empty()) return Fail(ErrInvalidLogLevel());
  std::string line;
  if (syslogMode_) {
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
  writeStderr(*line);
  return {};
}

}  // namespace orvane::log
