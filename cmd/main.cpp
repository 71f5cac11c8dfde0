// The multi-call executable: `orvane-init` or `orvane-writable`, chosen by the
// base name under which it was started.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/entry.h"
#include "internal/global/global.h"
#include "internal/interfaces/interfaces.h"
#include "pkg/log/logger.h"

int main(int argc, char** argv) {
  // Start-up, in this order, before the entry runs.
  // 1. The result and error code tables.
  orvane::interfaces::InitCodeTables();
  // 2. The suite's global settings (may print warnings on standard error).
  orvane::global::Load();
  // 3. The logger package, then every package's logger in the fixed order.
  orvane::log::Init(argc, argv);
  for (const char* name : {"orvane-ctl/filelock", "internal/overlay", "orvane-ctl/subcmd/cmdutil",
                           "orvane-ctl/ostree", "orvane-ctl/utils", "orvane-ctl/deploycfg",
                           "orvane-ctl/mount", "init", "orvane-writable"}) {
    orvane::log::NewLogger(name);
  }
  // 4. The app table and the root command.
  const orvane::entry::AppTable apps = orvane::entry::BuildAppTable();
  const auto root = orvane::entry::NewRootCommand();

  return orvane::entry::Run(std::vector<std::string>(argv, argv + argc), *root, apps, std::cout,
                            std::cerr);
}
