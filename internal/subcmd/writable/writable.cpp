#include "internal/subcmd/writable/writable.h"

#include <string>

#include "pkg/cli/cli.h"

namespace orvane::subcmd::writable {

namespace {

// Values of the persistent flags, read by the command handlers.
std::string rootDir = "/";
bool jsonOutput = false;

}  // namespace

void AddSubCmd(cli::Command& root) {
  // The commands are not attached yet; only the flags every command inherits.
  root.PersistentFlags().StringVar(&rootDir, "rootdir", "r", "/", "set root dir");
  root.PersistentFlags().BoolVar(&jsonOutput, "json", "j", false, "output in json format");
}

}  // namespace orvane::subcmd::writable
