// Named loggers with a level chosen from the environment and a list of back
// ends (console on standard error, system log).
//
// Usage: each package keeps the logger returned by NewLogger and logs with
//   logger.Debugf("Merge file %s", rel);
// The level test comes first: a message above the logger's level costs no
// formatting and no source-position lookup.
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

/// A back end: console or system log.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status close() = 0;
  virtual Status log(Priority p, const std::string& msg) = 0;
  virtual std::string typeName() const = 0;
};

/// A format string together with the source position of the call site.
struct FormatSite {
  std::string_view fmt;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatSite(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
};

/// The first operand of Debug together with the call site.
struct FirstOperand {
  const void* value;
  format::Arg (*make)(const void*);
  std::source_location loc;
  template <class T>
  FirstOperand(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : value(&v), make([](const void* p) { return format::MakeArg(*static_cast<const T*>(p)); }),
        loc(l) {}
};

class Logger {
 public:
  Logger(std::string name, Priority level);

  const std::string& name() const { return name_; }
  Priority level() const { return level_; }
  /// True when a message of priority p passes the level.
  bool isNeedLog(Priority p) const { return static_cast<int>(p) <= static_cast<int>(level_); }

  template <class... A>
  void Errorf(FormatSite f, const A&... a) {
    if (isNeedLog(Priority::kError)) emit(Priority::kError, f.loc, format::Sprintf(f.fmt, a...));
  }
  template <class... A>
  void Warningf(FormatSite f, const A&... a) {
    if (isNeedLog(Priority::kWarning))
      emit(Priority::kWarning, f.loc, format::Sprintf(f.fmt, a...));
  }
  template <class... A>
  void Infof(FormatSite f, const A&... a) {
    if (isNeedLog(Priority::kInfo)) emit(Priority::kInfo, f.loc, format::Sprintf(f.fmt, a...));
  }
  template <class... A>
  void Debugf(FormatSite f, const A&... a) {
    if (isNeedLog(Priority::kDebug)) emit(Priority::kDebug, f.loc, format::Sprintf(f.fmt, a...));
  }
  /// Operands in their default form separated by single spaces.
  template <class... A>
  void Debug(FirstOperand first, const A&... rest) {
    if (!isNeedLog(Priority::kDebug)) return;
    format::Arg a0 = first.make(first.value);
    std::string msg = format::FormatArgs("%v", std::span<const format::Arg>(&a0, 1));
    if constexpr (sizeof...(A) > 0) msg += " " + format::Sprint(rest...);
    emit(Priority::kDebug, first.loc, std::move(msg));
  }

  /// Adds a back end unless it is null or one of its kind is present.
  bool AddBackend(std::unique_ptr<Backend> backend);
  bool AddBackendConsole();
  bool AddBackendSyslog();
  /// Removes (and closes) every back end of the same kind as `typeName`.
  void RemoveBackend(const std::string& typeName);
  void RemoveBackendConsole();
  /// Kinds of the current back ends, in order (for tests and diagnostics).
  std::vector<std::string> BackendKinds() const;

 private:
  void emit(Priority p, const std::source_location& loc, std::string msg);

  std::string name_;
  Priority level_;
  std::vector<std::unique_ptr<Backend>> backends_;
  mutable std::mutex backendsLock_;
};

/// Creates, registers and returns a logger; it lives until the process ends.
Logger& NewLogger(const std::string& name);

/// The registered logger of that name (the first one created with it); when
/// there is none yet, one is created with NewLogger. Packages look their
/// logger up with this, while the program's start-up creates all of them in
/// the fixed order first.
Logger& GetLogger(const std::string& name);

/// Sets the verbose flag and gives every registered logger a console back end
/// (true) or removes it from every one (false).
void SetVerbose(bool verbose);

/// Prepares the package's process-wide state (start-up step); idempotent.
void Init(int argc, char** argv);

}  // namespace orvane::log
