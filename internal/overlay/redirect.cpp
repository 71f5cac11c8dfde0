#include "internal/overlay/redirect.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/overlay/logger.h"
#include "internal/overlay/primitives.h"
#include "pkg/file/entry_ops.h"
#include "pkg/format/split.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"
#include "pkg/xattrutil/entry_attrs.h"

namespace orvane::overlay {
namespace {

// The parent of a path relative to the layers ("" for the root).
std::string Parent(const std::string& rel) {
  std::string dir = pathutil::Dir(rel);
  return dir == "." ? "" : dir;
}

// True when `inner` is `outer` or lies below it.
bool Within(const std::string& outer, const std::string& inner) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// The lower directory a redirect names, relative to the layers; empty when
// it is no plain path (an empty element, "." or "..").
std::string TargetOf(const Redirect& r) {
  std::string_view v = r.value;
  std::string target;
  if (v.starts_with('/')) {
    v.remove_prefix(1);
    target = v;
  } else {
    // A relative redirect is a name in the same parent.
    if (v.find('/') != std::string_view::npos) return "";
    target = pathutil::Join(Parent(r.dir), v);
  }
  for (std::string_view elem : format::Split(target, '/')) {
    if (elem.empty() || elem == "." || elem == "..") return "";
  }
  return target;
}

// The directory at `rel` below `root`, never through a symbolic link.
sys::UniqueFd OpenDir(int root, const std::string& rel) {
  if (rel.empty()) return sys::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  auto fd = sys::OpenInRoot(root, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                            RESOLVE_NO_SYMLINKS);
  if (!fd) {
    errno = fd.error().Errnum() != 0 ? fd.error().Errnum() : ENOENT;
    return sys::UniqueFd();
  }
  return std::move(*fd);
}

// Whether anything stands at `rel` below `root` (its parents followed as
// directories only).
bool Exists(int root, const std::string& rel) {
  sys::UniqueFd parent = OpenDir(root, Parent(rel));
  struct stat st;
  return parent &&
         ::fstatat(parent.get(), pathutil::Base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Result<std::vector<RedirectMove>> PlanRedirects(const std::vector<Redirect>& found, int b_root,
                                                int a_root, const std::string& layerC) {
  std::vector<RedirectMove> moves;
  moves.reserve(found.size());
  std::vector<std::string> targets;
  targets.reserve(found.size());
  for (const Redirect& r : found) targets.push_back(TargetOf(r));
  for (size_t i = 0; i < found.size(); ++i) {
    const Redirect& r = found[i];
    const std::string& target = targets[i];
    auto refuse = [&](const char* why) {
      return Failf("cannot merge %s: it carries %s, written by an overlay with redirect_dir (%s)",
                   pathutil::Join(layerC, r.dir), kRedirectXattr, why);
    };
    if (target.empty()) return refuse("its target is not a plain path");
    if (Within(target, r.dir) || Within(r.dir, target)) {
      return refuse("it is moved into or out of itself");
    }
    for (size_t j = 0; j < found.size(); ++j) {
      if (j == i) continue;
      const std::string& other = targets[j];
      if (Within(other, target) || Within(target, other) || Within(found[j].dir, target) ||
          Within(target, found[j].dir) || Within(found[j].dir, r.dir) ||
          Within(r.dir, found[j].dir)) {
        return refuse("another redirect moves a directory it touches");
      }
    }
    RedirectMove move{target, r.dir};
    sys::UniqueFd to_parent = OpenDir(b_root, Parent(r.dir));
    if (!to_parent) return refuse("layer B has no directory to move it into");
    struct stat st;
    const bool to_exists =
        ::fstatat(to_parent.get(), pathutil::Base(r.dir).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool b_opaque = false;
    if (sys::UniqueFd src = OpenDir(b_root, target)) {
      if (to_exists) return refuse("layer B has an entry at its name");
      auto opaque = xattrutil::ReadOpaque(src.get(), {pathutil::Join(layerC, target), ""});
      b_opaque = opaque && *opaque;
    } else {
      // A run that was stopped after the rename left B's directory marked
      // with the name it had.
      sys::UniqueFd at = to_exists ? OpenDir(b_root, r.dir) : sys::UniqueFd();
      char buf[4096];
      ssize_t n = at ? ::fgetxattr(at.get(), kMovedFromXattr, buf, sizeof(buf)) : -1;
      if (n < 0 || std::string_view(buf, static_cast<size_t>(n)) != target) {
        return refuse("layer B has no directory at its target");
      }
      move.done = true;
      auto opaque = xattrutil::ReadOpaque(at.get(), {pathutil::Join(layerC, r.dir), ""});
      b_opaque = opaque && *opaque;
    }
    if (a_root >= 0) {
      // The overlay showed A's directory at the target under the new name
      // too, unless B's hid it; a rename in B cannot take it along.
      if (!b_opaque && Exists(a_root, target)) {
        return refuse("layer A has a directory at its target");
      }
      // A's entry of the new name was not shown.
      move.opaque = Exists(a_root, r.dir);
    }
    moves.push_back(std::move(move));
  }
  return moves;
}

Status ApplyRedirects(const std::vector<RedirectMove>& moves, int b_root,
                      const std::string& layerB) {
  for (const RedirectMove& m : moves) {
    const std::string from = pathutil::Join(layerB, m.from);
    const std::string to = pathutil::Join(layerB, m.to);
    auto fail = [&](const char* op, int err) {
      return Failf("failed to move directory from %s to %s: %w", from, to,
                   Error::Sys(op, err == EXDEV ? to : from, err));
    };
    if (!m.done) {
      logger().Debugf("Move directory %s to %s", from, to);
      sys::UniqueFd from_parent = OpenDir(b_root, Parent(m.from));
      if (!from_parent) return fail("open", errno);
      sys::UniqueFd to_parent = OpenDir(b_root, Parent(m.to));
      if (!to_parent) return fail("open", errno);
      const std::string from_name = pathutil::Base(m.from);
      sys::UniqueFd src(::openat(from_parent.get(), from_name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!src) return fail("open", errno);
      if (::fsetxattr(src.get(), kMovedFromXattr, m.from.data(), m.from.size(), 0) != 0) {
        return fail("fsetxattr", errno);
      }
      if (file::RenameNoReplace(from_parent.get(), from_name.c_str(), to_parent.get(),
                                pathutil::Base(m.to).c_str()) != 0) {
        return fail("rename", errno);
      }
    }
    if (m.opaque) {
      sys::UniqueFd dir = OpenDir(b_root, m.to);
      if (!dir) return fail("open", errno);
      logger().Debugf("Set opaque directory attribute for %s", to);
      if (auto s = xattrutil::WriteOpaque(dir.get(), to); !s) return s;
    }
  }
  return {};
}

}  // namespace orvane::overlay
