/*
 * Registers the tool's two commands on the caller's root; merge-modification is built first but
 * added second, so merge-var-upper comes first.
 */
#include "internal/subcmd/init/init.h"

#include "internal/subcmd/init/merge_modification.h"
#include "internal/subcmd/init/merge_var_upper.h"
#include "pkg/cli/cli.h"

namespace orvane::subcmd::init {

void AddSubCmd(cli::Command& root) {
  auto merge_modification = NewMergeModificationCmd();  // its flags first
  root.AddCommand(NewMergeVarUpperCmd());
  root.AddCommand(std::move(merge_modification));
}

}  // namespace orvane::subcmd::init
