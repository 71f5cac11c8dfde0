// The text a dry run of a merge command prints: one line per change the
// merge would make, then a summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/overlay/merger.h"

namespace orvane::subcmd::init {

/// "ACTION TYPE PATH" for each change ("rename dir FROM TO" for a rename),
/// with `prefix` put before each path ("" or "usr/", ...); a path with
/// spaces or characters that need escaping is quoted.
std::string FormatPlanLines(const std::vector<overlay::PlannedChange>& plan,
                            std::string_view prefix = "");

/// "N changes: A add, R replace, X remove, W whiteout, O opaque, M metadata,
/// N rename; B bytes to VERB" with `verb` "copy", "link" or "move" (the
/// merge mode's); with a rename among them, a second line says that the
/// changes at and below renamed directories are worked out as before the
/// renames.
std::string FormatPlanSummary(const std::vector<overlay::PlannedChange>& plan,
                              overlay::MergeMode mode);

}  // namespace orvane::subcmd::init
