// Named loggers with a level chosen from the environment and a list of back
// ends (console on standard error, system log).
//
// Usage: each package looks its logger up once and logs with
//   logger.Debugf("Merge file %s", rel);
// The level test comes first: a message above the logger's level costs no
// formatting, no source-position lookup and no output. Each message starts
// with the base name and line of the calling code; messages at error level
// also carry the chain of its callers as "  ->  file:line" lines.
//
// Environment, read when a logger is created: QEL_DEBUG_LEVEL (a level
// word), QEL_DEBUG or the file /var/cache/qel_debug (debug unless
// QEL_DEBUG_LEVEL is set), QEL_DEBUG_MATCH (a regular expression searched in
// the logger's name: loggers it does not select are silent) and
// QEL_DEBUG_CONSOLE (console lines get a system-log-style prefix), and
// JOURNAL_STREAM (set by systemd when standard error is the journal: each
// console line then carries its priority as "<N>" and the system-log copy is
// left out, so that every line reaches the journal once, at its priority).
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/format/format.h"

namespace orvane::log {

enum class Priority : int {
  kDisable = 0,
  kFatal = 1,
  kPanic = 2,
  kError = 3,
  kWarning = 4,
  kInfo = 5,
  kDebug = 6,
};

/// "disable", "fatal", ..., "debug"; "unknown(%d)" for any other value.
std::string ToString(Priority p);
inline std::string String(Priority p) { return ToString(p); }

/// The error ("unknown log level") a back end returns for a priority it has
/// no mapping for.
const Error& ErrInvalidLogLevel();

/// A back end: console or system log.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Releases what the back end holds.
  virtual Status close() = 0;
  /// Writes one finished message.
  virtual Status log(Priority p, const std::string& msg) = 0;
  /// "console" or "syslog"; a logger holds at most one back end of a kind.
  virtual std::string typeName() const = 0;
  /// True when what it writes reaches the system journal with its priority
  /// (the console when standard error is the journal's stream): a system-log
  /// copy of the same line would then be a second record of it.
  virtual bool WritesToJournal() const { return false; }
};

/// A format string together with the source position of the call site.
struct FormatSite {
  std::string_view fmt;
  std::source_location loc;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatSite(
      const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
};

/// The first operand of Debug together with the call site.
struct FirstOperand {
  const void* value;
  std::string (*print)(const void*);
  std::source_location loc;
  template <class T>
  FirstOperand(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : value(&v),
        print([](const void* p) { return format::Sprint(*static_cast<const T*>(p)); }),
        loc(l) {}
};

struct RestartConfig;

class Logger {
 public:
  /// A logger outside the registry, without back ends (NewLogger is the way
  /// packages get theirs).
  Logger(std::string name, Priority level);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Priority level() const { return level_; }
  /// The restart record built at creation; null when it could not be built.
  const RestartConfig* config() const { return config_.get(); }
  /// True when a message of priority p passes the level.
  bool isNeedLog(Priority p) const { return static_cast<int>(p) <= static_cast<int>(level_); }

  template <class... A>
  void Errorf(FormatSite f, const A&... a) {
    logf(Priority::kError, f, a...);
  }
  template <class... A>
  void Warningf(FormatSite f, const A&... a) {
    logf(Priority::kWarning, f, a...);
  }
  template <class... A>
  void Infof(FormatSite f, const A&... a) {
    logf(Priority::kInfo, f, a...);
  }
  template <class... A>
  void Debugf(FormatSite f, const A&... a) {
    logf(Priority::kDebug, f, a...);
  }
  /// Logs at priority p the printf-style message.
  template <class... A>
  void logf(Priority p, const FormatSite& f, const A&... a) {
    if (!isNeedLog(p)) return;
    Emit(p, f.loc, format::Sprintf(f.fmt, a...));
  }
  /// Operands in their default form separated by single spaces, at debug.
  template <class... A>
  void Debug(FirstOperand first, const A&... rest) {
    if (!isNeedLog(Priority::kDebug)) return;
    std::string msg = first.print(first.value);
    if constexpr (sizeof...(A) > 0) msg += " " + format::Sprint(rest...);
    Emit(Priority::kDebug, first.loc, msg);
  }

  /// Appends a back end; false (and nothing added) when it is null or one of
  /// its kind is present.
  bool AddBackend(std::unique_ptr<Backend> backend);
  /// A console back end for this logger, through AddBackend.
  bool AddBackendConsole();
  /// A system-log back end for this logger, through AddBackend; false also
  /// when the daemon cannot be reached.
  bool AddBackendSyslog();
  /// Removes (and closes) every back end of the kind `typeName`.
  void RemoveBackend(const std::string& typeName);
  /// Removes (and closes) every back end of the same kind as `backend`.
  void RemoveBackend(const Backend& backend);
  void RemoveBackendConsole();
  /// Kinds of the current back ends, in order (for tests and diagnostics).
  std::vector<std::string> BackendKinds() const;

 private:
  friend Logger& NewLogger(const std::string& name);

  /// Builds the finished text and hands it to every back end.
  void Emit(Priority p, const std::source_location& loc, const std::string& msg);
  void doLog(Priority p, const std::string& text);

  std::string name_;
  Priority level_;
  std::vector<std::unique_ptr<Backend>> backends_;
  mutable std::mutex backends_lock_;
  std::unique_ptr<const RestartConfig> config_;
};

/// The finished text of a message logged from `loc`: "file:line: msg", and
/// for error and more severe priorities the caller chain.
std::string doBuildMsg(Priority p, const std::source_location& loc, std::string_view msg);

/// Creates, registers and returns a logger; it lives until the process ends.
/// Its level comes from the environment; it gets a console back end when the
/// verbose flag is set and a system-log back end when the daemon is
/// reachable. When no restart record can be built (empty argument list) it
/// reports "<info> dbus unavailable, ..." on standard error and stays silent.
Logger& NewLogger(const std::string& name);

/// The registered logger of that name (the first one created with it); when
/// there is none yet, one is created with NewLogger. Packages look their
/// logger up with this, while the program's start-up creates all of them in
/// the fixed order first.
Logger& GetLogger(const std::string& name);

/// Sets the verbose flag and gives every registered logger a console back end
/// (true) or removes it from every one (false).
void SetVerbose(bool verbose);

/// True when the descriptor `fd` is the journal's stream that systemd named in
/// JOURNAL_STREAM ("DEVICE:INODE" of the stream it connected to the unit).
/// False outside systemd and for a descriptor redirected elsewhere since.
bool IsJournalStream(int fd);

/// `text` as the journal should store it at priority `p` when written straight
/// to its stream: every line starts with "<N>", N the system-log severity of
/// `p` (a final line feed does not start a line). Unchanged for a priority
/// without a severity.
std::string JournalLines(Priority p, std::string_view text);

/// Start-up step before any logger is created: keeps the argument list for
/// the loggers' restart records (when never called, the process's own list
/// is read from /proc/self/cmdline). Calling it again replaces the list.
void Init(int argc, char** argv);

}  // namespace orvane::log
