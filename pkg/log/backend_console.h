// The console back end: one line per message on standard error.
#pragma once

#include <string>

#include "pkg/log/logger.h"

namespace orvane::log {

/// Console tag of a priority ("<error>" for fatal, panic and error,
/// "<warning>", "<info>", "<debug>"); empty for any other value.
std::string_view consoleTag(Priority p);

class backendConsole : public Backend {
 public:
  /// `syslogMode` puts the time, host, name and process id before each line.
  backendConsole(std::string name, bool syslogMode)
      : name_(std::move(name)), syslogMode_(syslogMode) {}
  /// A back end for `name`; its mode is on when QEL_DEBUG_CONSOLE is present.
  static std::unique_ptr<backendConsole> New(const std::string& name);

  Status close() override { return {}; }
  /// Writes formatMsg's line and a line feed to standard error in one write.
  Status log(Priority p, const std::string& msg) override;
  std::string typeName() const override { return "console"; }

  /// The line for a message (without line feed); the invalid-level error for
  /// a priority outside fatal..debug.
  Result<std::string> formatMsg(Priority p, const std::string& msg) const;
  bool syslogMode() const { return syslogMode_; }

 private:
  std::string name_;
  bool syslogMode_;
};

}  // namespace orvane::log
