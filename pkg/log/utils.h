// Package-internal helpers of the logger: level selection from the
// environment, the package's own error line writer, time and host prefixes,
// and the chain of calling positions.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/logger.h"

namespace orvane::log {

inline constexpr const char* kEnvDebug = "QEL_DEBUG";
inline constexpr const char* kEnvDebugLevel = "QEL_DEBUG_LEVEL";
inline constexpr const char* kEnvDebugMatch = "QEL_DEBUG_MATCH";
inline constexpr const char* kEnvDebugConsole = "QEL_DEBUG_CONSOLE";
/// Set by systemd to "DEVICE:INODE" of the journal stream it connected to a
/// unit's standard output or error.
inline constexpr const char* kEnvJournalStream = "JOURNAL_STREAM";
/// Its existence turns debug logging on like QEL_DEBUG.
inline constexpr const char* kDebugMarkerFile = "/var/cache/qel_debug";

/// Looks an environment variable up: nullopt when absent, the value (possibly
/// empty) when present.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment (getenv).
std::optional<std::string> ProcessEnv(const char* name);

/// Result of parseLogLevel: the level and, for an unknown word, the error.
struct ParsedLevel {
  Priority level;
  std::optional<Error> err;
};

/// "disable", "fatal", "error", "warning", "info", "debug" (exact, case
/// sensitive); anything else gives info and "unknown log level: %s".
ParsedLevel parseLogLevel(std::string_view word);

/// The starting level of the logger `name` from QEL_DEBUG_LEVEL, QEL_DEBUG,
/// the marker file and QEL_DEBUG_MATCH (looked up through `env`).
Priority GetDefaultLogLevel(const std::string& name, const EnvLookup& env = ProcessEnv);

/// True when `pattern` (Perl-like syntax) matches anywhere in `name`. A
/// pattern that does not compile is reported on standard error through the
/// package error logger and selects nothing.
bool MatchLogger(const std::string& name, const std::string& pattern);

/// The package error logger: writes "<file base name>:<line>: <msg>" and a
/// line feed (unless `msg` ends in one) to standard error in one write.
void ErrLog(std::string_view msg, std::source_location loc = std::source_location::current());

/// True when `fd` (standard error) is the journal's stream: JOURNAL_STREAM
/// names its device and inode. A descriptor that was redirected after systemd
/// set the variable (to a file, a pipe) does not match.
bool StderrIsJournal(const EnvLookup& env = ProcessEnv, int fd = 2);

/// Writes all of `text` to standard error; errors are ignored.
void WriteStderr(std::string_view text);

/// Last element of a source file path.
std::string_view FileBase(std::string_view path);

/// "Jan 2 15:04:05 host name[pid]:" with the current local time.
std::string getSyslogPrefix(const std::string& name);

/// Abbreviated English month name of a month 0..11.
std::string_view MonthAbbrev(int month);

/// The caller chain of the code that called the logging operation, as lines
/// "\n  ->  file:line", outermost last. Frames of this package are skipped,
/// and so is the frame of the calling code itself (its position is already on
/// the first line). Empty when no positions can be found.
std::string CallerChain();

/// Decides which frames of a raw stack (innermost first) are reported; split
/// out so that the rule can be tested without a real stack.
struct Frame {
  std::string file;  // full path; empty when unknown
  int line = 0;
};
std::string FormatCallerChain(const std::vector<Frame>& frames);

/// True for source files of this package (its tests excluded).
bool IsLoggerSource(std::string_view file);

/// The argument list NewLogger builds restart records from: what Init stored,
/// or, when Init was never called, the process's own list from
/// /proc/self/cmdline.
std::vector<std::string> ProcessArgs();
/// Replaces what Init stored (nullopt: as if Init was never called).
void SetProcessArgs(std::optional<std::vector<std::string>> args);

}  // namespace orvane::log
