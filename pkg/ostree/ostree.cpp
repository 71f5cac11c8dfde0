/*
 * Creates the package's logger and remote-line pattern once, on first use; Init calls both
 * accessors so that this happens at start-up.
 */
#include "pkg/ostree/ostree.h"

namespace orvane::ostree {

log::Logger& logger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/ostree");
  return l;
}

const std::regex& RemoteLineRegexp() {
  static const std::regex kRe(R"re(^remote\s+"([^"]+)")re", std::regex::ECMAScript);
  return kRe;
}

void Init() {
  (void)logger();
  (void)RemoteLineRegexp();
}

}  // namespace orvane::ostree
