#include "internal/subcmd/init/resolve_opt_dirs.h"

#include <fcntl.h>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/init/logger.h"
#include "internal/subcmd/init/merge_var_upper.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/inroot.h"

namespace orvane::subcmd::init {
namespace {}  // namespace

Status SameInsideRoot(const std::string& root, const std::string& path) {
  auto rel = pathutil::Rel(pathutil::Clean(root), pathutil::Clean(path));
  if (!rel) return Fail(rel.error());
  if (*rel == ".." || rel->starts_with("../")) {
    return Failf("%s is not below %s", path, root);
  }
  // The running system's lookup.
  Result<std::string> plain = Fail(Error::Sys("open", path, ENOENT));
  if (sys::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC)); fd) {
    plain = sys::FdPath(fd.get());
  } else {
    plain = Fail(Error::Sys("open", path, errno));
  }
  // The lookup with the root as "/".
  auto inside = sys::ResolveInRoot(root, *rel);
  if (!plain && !inside) return {};  // nothing is reached through it
  if (!inside) {
    return Failf("%s leads out of %s: %w", path, root, inside.error());
  }
  if (!plain) {
    return Failf("%s leads out of %s: inside it names %s, which %w", path, root, *inside,
                 plain.error());
  }
  if (*plain != *inside) {
    return Failf("%s leads out of %s: it names %s, inside the root %s", path, root, *plain,
                 *inside);
  }
  return {};
}

bool isSafePathComponent(std::string_view text) {
  if (text.empty() || text == "..") return false;
  return text.find_first_of("/\\ \t\n\r") == std::string_view::npos;
}

std::pair<std::string, std::string> resolveOptDirs(std::string_view deploy_dir) {
  const std::string dir = pathutil::Clean(deploy_dir);
  const std::string deploy_id = pathutil::Base(dir);
  if (!isSafePathComponent(deploy_id)) {
    logger().Warningf("--deploy-dir has unsafe deployID %q, skipping opt resolution", deploy_id);
    return {};
  }
  const std::string suffix = "persistent/ostree/data/" + deploy_id;
  if (!dir.ends_with(suffix)) {
    logger().Warningf(
        "deploy-dir %q does not match expected suffix pattern %q, skipping opt resolution", dir,
        suffix);
    return {};
  }
  const std::string data_root = dir.substr(0, dir.size() - suffix.size());
  if (data_root.empty()) {
    logger().Warningf("deploy-dir %q yields empty dataRoot, skipping opt resolution", dir);
    return {};
  }
  // The deployment's files steer what is merged and swapped: neither the
  // deploy directory nor its configuration may be reached through a link
  // that leads out of the data root.
  for (const auto& path : {dir, pathutil::Join(dir, "config")}) {
    if (auto s = SameInsideRoot(data_root, path); !s) {
      logger().Warningf("deploy-dir %q is not inside its data root, skipping opt resolution: %v",
                        dir, s.error());
      return {};
    }
  }
  auto config = deploycfg::Load(pathutil::Join(dir, "config"));
  if (!config) {
    logger().Warningf("failed to load deploy config from %s: %v", dir, config.error());
    return {};
  }
  deploycfg::ResolveOptions options;
  options.OverlayDataRoot = pathutil::Join(data_root, "/persistent/overlay/data");
  auto refs = deploycfg::ResolveOptRefs(deploy_id, options, *config);
  if (!refs) {
    logger().Warningf("failed to resolve opt refs for %s: %v", deploy_id, refs.error());
    return {};
  }
  if (refs->Lower.Ref.empty() || refs->Lower.Ref == "none") {
    logger().Debugf("opt lower is none for deploy %s, skipping opt merge", deploy_id);
    return {};
  }
  const std::string& lower = refs->Lower.Dir;
  const std::string& upper = refs->Upper.Dir;
  // The names were checked by text; the directories they reach must be
  // the ones inside the data root too, or the merge would write into and
  // swap a tree elsewhere.
  for (const auto& d : {lower, upper}) {
    if (auto s = SameInsideRoot(data_root, d); !s) {
      logger().Warningf("opt dir %s is not inside the data root, skipping opt merge: %v", d,
                        s.error());
      return {};
    }
  }
  // Merging a directory into itself and then swapping it with a fresh empty
  // one would throw the deployment's opt tree away: refuse by name here, and
  // by identity for directories that exist (links and bind mounts).
  if (pathutil::IsWithin(lower, upper) || pathutil::IsWithin(upper, lower)) {
    logger().Warningf(
        "opt lower %s and opt upper %s are the same directory or lie one inside the other, "
        "skipping opt merge",
        lower, upper);
    return {};
  }
  if (auto apart = CheckLayersApart(lower, upper); !apart) {
    logger().Warningf("opt lower %s and opt upper %s overlap: %v, skipping opt merge", lower, upper,
                      apart.error());
    return {};
  }
  return {lower, upper};
}

}  // namespace orvane::subcmd::init
