// The multi-call executable: `orvane-init` or `orvane-writable`, chosen by the
// base name under which it was started.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/entry.h"
#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/log/logger.h"
#include "pkg/ostree/ostree.h"

int main(int argc, char** argv) {
  // Start-up, in this order, before the entry runs.
  // 1. The result and error code tables.
  orvane::interfaces::InitCodeTables();
  // 2. The suite's global settings (may print warnings on standard error).
  orvane::global::Load();
  // 3. The logger package, then every package's logger in the fixed order.
  orvane::log::Init(argc, argv);
  orvane::filelock::Init();
  orvane::log::NewLogger("internal/overlay");
  orvane::log::NewLogger("orvane-ctl/subcmd/cmdutil");
  orvane::ostree::Init();
  orvane::log::NewLogger("orvane-ctl/utils");
  orvane::log::NewLogger("orvane-ctl/deploycfg");
  orvane::log::NewLogger("orvane-ctl/mount");
  orvane::log::NewLogger("init");
  orvane::log::NewLogger("orvane-writable");
  // 4. The writable tool's reserved directories and help text.
  orvane::subcmd::writable::Init();
  // 5. The app table and the root command.
  const orvane::entry::AppTable apps = orvane::entry::BuildAppTable();
  const auto root = orvane::entry::NewRootCommand();
  root->Version = ORVANE_VERSION;

  return orvane::entry::Run(std::vector<std::string>(argv, argv + argc), *root, apps, std::cout,
                            std::cerr, orvane::log::IsJournalStream(STDOUT_FILENO));
}
