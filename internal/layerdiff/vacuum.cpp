// Removal of the upper's entries that change nothing in the view.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/layerdiff/layerdiff.h"
#include "pkg/file/open_at.h"
#include "pkg/mount/mountinfo.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/ancestors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"

namespace orvane::layerdiff {
namespace {

// Refuses an upper that is one of the layers below or holds one or lies in
// one: every entry would then seem to be the same as itself.
Status CheckApart(const Stack& stack) {
  // The front of a chain stands for the directory itself and the rest for what it lies in.
  // Comparing these identities instead of the path texts also catches one directory reached by two
  // spellings.
  const std::vector<sys::DirId> upper = sys::AncestorChain(stack.upper);
  for (const Layer& l : stack.lowers) {
    const std::vector<sys::DirId> lower = sys::AncestorChain(l.path);
    // An empty chain settles nothing here; a missing layer root is left for Diff to report.
    if (upper.empty() || lower.empty()) continue;
    if (upper.front() == lower.front()) {
      return Failf("refusing to vacuum %s: it is the layer %s below it", stack.upper, l.path);
    }
    // Tested both ways: the layer inside the upper, and the upper inside the layer.
    if (sys::Contains(upper, lower.front()) || sys::Contains(lower, upper.front())) {
      return Failf("refusing to vacuum %s: it and the layer %s below it hold one another",
                   stack.upper, l.path);
    }
  }
  return {};
}

// Whether an entry below the directory `dir` was kept.
bool KeepsContent(const std::vector<std::string>& kept, const std::string& dir) {
  for (const std::string& k : kept) {
    // The slash after the prefix keeps siblings apart: for the directory "a", "a/x" counts and
    // "ab/x" does not.
    if (k.size() > dir.size() && k.starts_with(dir) && k[dir.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Result<VacuumResult> Vacuum(const Stack& stack, bool dry) {
  if (auto s = CheckApart(stack); !s) return Fail(s.error());
  auto used = mount::MountedOverlayUsing(stack.upper);
  if (!used) return Fail(used.error());
  if (!used->empty()) {
    return Failf("refusing to vacuum %s: it is in use by the overlay mounted on %s", stack.upper,
                 *used);
  }
  // The whole report is searched for unsupported entries before the first removal, so a refusal
  // leaves the upper untouched.
  Report report;
  if (auto s = Diff(stack, report); !s) return Fail(s.error());
  for (const Change& c : report.changes) {
    if (c.kind == Kind::kUnsupported && c.attr.empty()) {
      return Failf("refusing to vacuum %s: %s is a %s", stack.upper, c.path, c.feature);
    }
    if (c.kind == Kind::kUnsupported) {
      return Failf("refusing to vacuum %s: %s carries %s, written by an overlay with %s",
                   stack.upper, c.path, c.attr, c.feature);
    }
  }
  auto root = file::OpenDir(stack.upper);
  if (!root) return Failf("failed to read %s: %w", stack.upper, root.error());
  // Change paths begin with the stack's name, which is no directory of the upper. With the name
  // "usr", "usr/a/b" loses 4 bytes and gives "a/b", split into the parent "a" and the name "b".
  const std::string prefix = stack.name.empty() ? "" : stack.name + "/";
  VacuumResult out;
  // Content before its directory: the walk lists a directory first.
  for (auto it = report.changes.rbegin(); it != report.changes.rend(); ++it) {
    const Change& c = *it;
    if (!c.same_as_below) continue;
    const std::string rel = c.path.substr(prefix.size());
    const std::string path = pathutil::Join(stack.upper, rel);
    const std::string parent = pathutil::Dir(rel);
    const std::string name = pathutil::Base(rel);
    // Symbolic links are refused on the way to the parent, and the calls below act on one name
    // inside the opened directory. A link put into the path since Diff thus makes the open fail
    // instead of leading the removal elsewhere.
    auto dir =
        sys::OpenInRoot(root->get(), parent == "." ? "" : parent,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS);
    if (!dir) {
      // An entry that is already gone is listed neither as removed nor as kept.
      if (dir.error().HasErrno(ENOENT)) continue;
      return Failf("failed to remove %s: %w", path, dir.error());
    }
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT) continue;
      return Failf("failed to remove %s: %w", path, Error::Sys("lstat", path, err));
    }
    // Removing a directory's content changes its change time; its identity
    // stays.
    const bool is_dir = c.type == EntryType::kDir;
    // A dry run has no failing rmdir to show that content remains, so the kept list is asked
    // instead. It is complete for this directory because its content came first.
    if (is_dir && dry && KeepsContent(out.kept, c.path)) {
      out.kept.push_back(c.path);
      continue;
    }
    if (st.st_dev != c.dev || st.st_ino != c.ino || S_ISDIR(st.st_mode) != is_dir ||
        (!is_dir &&
         (st.st_ctim.tv_sec != c.ctime.tv_sec || st.st_ctim.tv_nsec != c.ctime.tv_nsec))) {
      out.kept.push_back(c.path);
      continue;
    }
    if (!dry && ::unlinkat(dir->get(), name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
      int err = errno;
      // The directory gained or retained content; POSIX allows either error for that. Other
      // failures end the run, and what was removed before them stays removed.
      if (is_dir && (err == ENOTEMPTY || err == EEXIST)) {
        out.kept.push_back(c.path);
        continue;
      }
      return Failf("failed to remove %s: %w", path, Error::Sys("unlinkat", path, err));
    }
    // Reached in a dry run too, so both modes report alike.
    out.bytes += c.bytes;
    out.removed.push_back(c);
  }
  return out;
}

}  // namespace orvane::layerdiff
