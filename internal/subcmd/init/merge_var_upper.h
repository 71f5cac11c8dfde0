// The command `merge-var-upper lowerDir upperDir`: a two-layer copy merge of
// a variable-data upper layer into its lower layer.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/overlay/merger.h"
#include "pkg/errors/errors.h"

namespace orvane::cli {
class Command;
}

namespace orvane::subcmd::init {

/// The command record: Use "merge-var-upper", exactly two arguments.
std::unique_ptr<cli::Command> NewMergeVarUpperCmd();

/// Merges `upper_dir` into `lower_dir` in copy mode, flushes the lower
/// directory's file system and logs "Merge var upper done in %s". Refuses
/// layers that are the same directory or lie one inside the other, and a
/// lower directory that another run holds locked (it is locked for the
/// merge; a second run fails at once). Errors:
/// "failed to create overlay merger: %w", "failed to merge overlay: %w"; an
/// entry that could not be merged fails the command too ("failed to merge
/// overlay: %s" with FailedEntries). With `dry_run` set, makes every check
/// and decision but changes nothing, and writes to `*dry_run` the changes the
/// merge would make to `lower_dir` (FormatPlanLines) and their summary; it
/// fails with the error the merge would fail with.
Status MergeVarUpper(std::string_view lower_dir, std::string_view upper_dir,
                     std::ostream* dry_run = nullptr);

/// "<count> entries failed, first: <path>: <error>; ..." for a merge that
/// skipped entries.
std::string FailedEntries(const overlay::Merger& merger);

/// Fails when the directories `lower` and `upper` are the same one or one
/// lies below the other (compared by identity, not by name). A directory
/// that cannot be opened overlaps nothing.
Status CheckLayersApart(const std::string& lower, const std::string& upper);

/// Fails when a mounted overlay (in the calling thread's mount table) uses
/// the directory `upper` as one of its layers: "upper dir %s is in use by
/// the overlay mounted on %s", or the error of the mount table's reading. A
/// missing `upper` passes (the merge has nothing to do).
Status CheckUpperUnused(const std::string& upper);

}  // namespace orvane::subcmd::init
