#include "internal/subcmd/init/init.h"

#include "internal/subcmd/init/merge_var_upper.h"
#include "pkg/cli/cli.h"

namespace orvane::subcmd::init {

void AddSubCmd(cli::Command& root) {
  root.AddCommand(NewMergeVarUpperCmd());
  // merge-modification joins here, after merge-var-upper.
}

}  // namespace orvane::subcmd::init
