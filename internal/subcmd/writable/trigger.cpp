#include "internal/subcmd/writable/trigger.h"

namespace orvane::subcmd::writable {

Status Trigger(const std::string&, const std::string&, bool, const std::vector<std::string>&) {
  return Fail(Error::New("trigger is not available in this build"));
}

}  // namespace orvane::subcmd::writable
