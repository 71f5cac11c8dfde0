// The console back end: one line per message on standard error.
#pragma once

#include <string>

#include "pkg/log/logger.h"

namespace orvane::log {

/// The "<N>" prefix by which the journal reads a line's priority from a
/// stream (N the system-log severity); empty for a priority without one.
std::string JournalPrefix(Priority p);

/// Console tag of a priority ("<error>" for fatal, panic and error,
/// "<warning>", "<info>", "<debug>"); empty for any other value.
std::string_view ConsoleTag(Priority p);

class backendConsole : public Backend {
 public:
  /// `syslogMode` puts the time, host, name and process id before each line;
  /// `journal_mode` writes for the journal: every line of a message starts
  /// with its priority as "<N>" in place of the textual tag.
  backendConsole(std::string name, bool syslogMode, bool journal_mode = false)
      : name_(std::move(name)), syslog_mode_(syslogMode), journal_mode_(journal_mode) {}
  /// A back end for `name`; its system-log mode is on when QEL_DEBUG_CONSOLE
  /// is present, its journal mode when standard error is the journal's
  /// stream (JOURNAL_STREAM).
  static std::unique_ptr<backendConsole> New(const std::string& name);

  Status close() override { return {}; }
  /// Writes formatMsg's line and a line feed to standard error in one write.
  Status log(Priority p, const std::string& msg) override;
  std::string typeName() const override { return "console"; }
  bool WritesToJournal() const override { return journal_mode_; }

  /// The line for a message (without line feed); the invalid-level error for
  /// a priority outside fatal..debug.
  Result<std::string> formatMsg(Priority p, const std::string& msg) const;
  bool syslogMode() const { return syslog_mode_; }

 private:
  std::string name_;
  bool syslog_mode_;
  bool journal_mode_;
};

}  // namespace orvane::log
