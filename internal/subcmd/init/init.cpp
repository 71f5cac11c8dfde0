#include "internal/subcmd/init/init.h"

namespace orvane::subcmd::init {

void AddSubCmd(cli::Command&) {}

}  // namespace orvane::subcmd::init
