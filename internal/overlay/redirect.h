// Directories of layer C that an overlay with redirect_dir=on renamed: C's
// directory names, in trusted.overlay.redirect, the lower directory it shows
// (an absolute path from the layers' root, or a name in the same parent).
// Where the rename can be made in B itself before the walk (B's directory
// moves to the new name and nothing of A is lost by it), the merge folds it;
// anything else is refused before anything changes.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace orvane::overlay {

/// The redirect attribute and the mark a directory of B carries while its
/// rename is under way (the name it had), so that a run killed in between
/// finds it done.
inline constexpr const char* kRedirectXattr = "trusted.overlay.redirect";
inline constexpr const char* kMovedFromXattr = "trusted.orvane.moved-from";

/// One redirected directory of C: its path and the attribute's value.
struct Redirect {
  std::string dir;    // relative to the layers
  std::string value;  // as C's attribute holds it
};

/// What folding one redirect does to B: rename `from` to `to` (both
/// relative to the layers), unless `done` (an earlier run did), and mark
/// `to` opaque when A has an entry there that the overlay did not show.
struct RedirectMove {
  std::string from;
  std::string to;
  bool done = false;
  bool opaque = false;
};

/// Checks that every redirect of `found` can be folded by a rename inside B
/// (`b_root`, `a_root` the layers' roots opened as directories; -1 for no
/// A): the target is a real directory of B that A lacks (or B's is opaque),
/// the new name is free in B under a directory B has, and no two redirects
/// touch each other's paths. Reads only. Errors: "cannot merge %s: it
/// carries trusted.overlay.redirect, written by an overlay with redirect_dir
/// (%s)" with C's directory and the reason.
Result<std::vector<RedirectMove>> PlanRedirects(const std::vector<Redirect>& found, int b_root,
                                                int a_root, const std::string& layerC);

/// Carries the moves out in B: marks each directory with its old name,
/// renames it (never over an entry), and sets the opaque marker where asked.
/// Errors: "failed to move directory from %s to %s: %w".
Status ApplyRedirects(const std::vector<RedirectMove>& moves, int b_root,
                      const std::string& layerB);

}  // namespace orvane::overlay
