// The system-log back end: records in the traditional local form sent to the
// daemon's socket /dev/log.
#pragma once

#include <memory>
#include <string>

#include "pkg/log/logger.h"
#include "pkg/sys/fd.h"

namespace orvane::log {

inline constexpr const char* kSyslogSocket = "/dev/log";
/// Facility "daemon".
inline constexpr int kSyslogFacilityDaemon = 3;

/// System-log severity of a priority (emerg 0 for fatal and panic, err 3,
/// warning 4, info 6, debug 7); -1 for any other value.
int SyslogSeverity(Priority p);

/// "<PRI>Mmm dd hh:mm:ss tag[pid]: text" with a line feed appended unless the
/// text ends in one (the day filled out with a leading space); the
/// invalid-level error for a priority without severity.
Result<std::string> FormatSyslogRecord(Priority p, const std::string& tag, const std::string& msg);

class backendSyslog : public Backend {
 public:
  /// Connects to the local daemon with `name` as tag; null when no connection
  /// can be made.
  static std::unique_ptr<backendSyslog> New(const std::string& name);

  Status close() override;
  /// Sends one record; on failure connects again once and resends.
  Status log(Priority p, const std::string& msg) override;
  std::string typeName() const override { return "syslog"; }

 private:
  explicit backendSyslog(std::string name) : name_(std::move(name)) {}
  Status Connect();
  Status Send(const std::string& record);

  std::string name_;
  sys::UniqueFd writer_;
};

}  // namespace orvane::log
