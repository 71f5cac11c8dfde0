/*
 * Keeps one process-wide set of values, resets it on loading and fills it through a loader run on
 * the real paths, with warnings going to standard error.
 */
#include "internal/global/global.h"

#include <unistd.h>

#include "internal/global/loader.h"
#include "pkg/log/logger.h"
#include "pkg/pathutil/pathutil.h"

namespace orvane::global {
namespace {
Vars& Values() {
  static Vars v;
  return v;
}
}  // namespace

void Load() {
  Values() = Vars{};
  WarningWriter warnings(STDERR_FILENO, log::IsJournalStream(STDERR_FILENO));
  Loader loader(Values(), warnings);
  loader.Run(std::string(kConfigPath), pathutil::Join(kFallbackRoot, kConfigPath));
}

const Vars& Current() { return Values(); }

}  // namespace orvane::global
