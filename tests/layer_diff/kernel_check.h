// The kernel as the judge of a layer diff: the views of read-only overlays
// of the layers, recorded with every field a diff compares, and the check
// that a report lists exactly where the two views differ, and how.
#pragma once

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "internal/layerdiff/layerdiff.h"
#include "tests/testutil/layertree.h"

namespace orvane::layerdiff {

/// A view: every entry but the root, with the modification times of the
/// non-directories.
struct View {
  std::map<std::string, testutil::TreeEntry> entries;
  std::map<std::string, struct timespec> mtimes;
};

/// The view of a read-only overlay of `lowers` (topmost first) mounted on
/// `mnt` with the further mount `options` (may be empty); a single layer over `empty` when the
/// kernel refuses a one-layer overlay. Fails the test when it cannot mount.
View RecordView(const std::string& mnt, const std::string& empty,
                const std::vector<std::string>& lowers, const std::string& options = "");

/// Empty when `report` lists exactly the paths where `view` (the upper over
/// the layers below) and `below` (the layers below alone) differ, each with
/// the right kind and types, leaving out only the content of a hidden
/// directory; otherwise one line per fault. With `allow_unsupported`, an
/// entry listed as unsupported and everything below it are not checked.
std::string CheckReport(const Report& report, const View& view, const View& below,
                        bool allow_unsupported = false);

/// Empty when the two views are equal, else the paths that differ.
std::string CompareViews(const View& before, const View& after);

}  // namespace orvane::layerdiff
