// The suite's global settings: ten typed values read once at start-up from
// "/etc/orvane-ctl/orvane-ctl.conf" (or the copy under "/root"), with a
// default for every setting that is missing or unusable.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::global {

/// The ten settings of the section "global".
struct Vars {
  bool SkipSystemPackagesMigration = false;  // "skip-system-packages-migration"
  int64_t MaxBackupDeploys = 0;              // "max-backup-deploys", 1..99 after loading
  bool KeepFailedBootEntry = false;          // "keep-failed-boot-entry"
  std::string LogLevel;                      // "log-level"
  bool AutoRollbackOnFailure = false;        // "auto-rollback-on-failure"
  bool MergeModificationEnabled = false;     // "merge-modification-enabled"
  bool RefreshFullMergeEnabled = false;      // "refresh-full-merge-enabled"
  bool OptSharedAcrossDeploys = false;       // "opt-shared-across-deploys"
  std::string OstreePreferredDomains;        // "ostree-preferred-domains"
  int64_t AutoRefreshSizeThreshold = 0;      // "auto-refresh-size-threshold"
};

/// Start-up step: reads the settings file into the process-wide values.
/// Problems become warning lines on standard error ("YYYY/MM/DD hh:mm:ss "
/// and the message); nothing here stops the program. Runs before the loggers
/// exist, so it does not log through them.
void Load();

/// The process-wide values: zero, false and empty before Load(), final after.
const Vars& Current();

}  // namespace orvane::global
