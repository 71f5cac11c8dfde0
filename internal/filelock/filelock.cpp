/*
 * Looks the logger up on first use and hands out the same reference afterwards.
 */
#include "internal/filelock/filelock.h"

namespace orvane::filelock {

log::Logger& logger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/filelock");
  return l;
}

void Init() { (void)logger(); }

}  // namespace orvane::filelock
