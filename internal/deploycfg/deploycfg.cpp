/*
 * Turns a deployment's INI file into a Config, and its two opt references into directories. Load
 * supplies the texts; ResolveOptRefs picks each reference through Config and calls resolveOptRef
 * for the upper, then the lower, stopping at the first failure. A reference that names a directory
 * passes an ID check and then a lexical check against the data root; nothing here creates the
 * directory or tests that it exists.
 */
#include "internal/deploycfg/deploycfg.h"

#include "pkg/ini/ini.h"
#include "pkg/log/logger.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/utils/utils.h"

namespace orvane::deploycfg {

// The lookup runs on the first call, not during static initialization, so it can follow the logger
// set-up in main.
log::Logger& PackageLogger() {
  static log::Logger& l = log::GetLogger("orvane-ctl/deploycfg");
  return l;
}

ResolveOptions ResolveOptions::withDefaults() const {
  ResolveOptions o = *this;
  if (o.OverlayDataRoot.empty()) o.OverlayDataRoot = kDefaultOverlayDataRoot;
  return o;
}

Result<Config> Load(const std::string& path) {
  ini::LoadOptions options;
  options.missing_ok = true;
  auto file = ini::Load(path, options);
  if (!file) return Failf("failed to load config file %s: %w", path, file.error());
  const ini::Section& top = file->GetSection("");
  Config c;
  c.Upper = top.String("upper");
  c.Lower = top.String("lower");
  c.OptUpper = top.String("opt_upper");
  c.OptLower = top.String("opt_lower");
  c.Replace = top.String("replace");
  c.SystemVersion = top.String("system_version");
  if (auto shared = ini::ParseBool(top.String("opt_shared_across_deploys")); shared) {
    c.OptSharedAcrossDeploys = *shared;
  }
  if (auto time = top.Value("time"); time) {
    // ParseInt may write `left` even when it fails, so it is stored either way: "abc" leaves 0,
    // while "99999999999999999999" gives INT64_MAX.
    int64_t left = 0;
    auto parsed = ini::ParseInt(*time, &left);
    if (!parsed) {
      PackageLogger().Warningf("failed to get time from config file %s: %v", path, parsed.error());
    }
    c.Time = left;
  }
  // Only these two get defaults. OptUpper and OptLower stay empty, which is what lets OptUpperRef
  // and OptLowerRef fall back to them.
  if (c.Upper.empty()) c.Upper = "default";
  if (c.Lower.empty()) c.Lower = "none";
  return c;
}

Result<OptRefsResolution> ResolveOptRefs(std::string_view deploy_id, const ResolveOptions& options,
                                         const Config& config) {
  const ResolveOptions o = options.withDefaults();
  OptRefsResolution r;
  auto upper = resolveOptRef(deploy_id, config.OptUpperRef(), true, o.OverlayDataRoot);
  if (!upper) return Failf("failed to resolve opt upper: %w", upper.error());
  r.Upper = std::move(*upper);
  auto lower = resolveOptRef(deploy_id, config.OptLowerRef(), false, o.OverlayDataRoot);
  if (!lower) return Failf("failed to resolve opt lower: %w", lower.error());
  r.Lower = std::move(*lower);
  return r;
}

Result<OptRefResolution> resolveOptRef(std::string_view deploy_id, std::string_view ref, bool upper,
                                       std::string_view root) {
  OptRefResolution r;
  r.RawRef = ref.empty() ? (upper ? "default" : "none") : std::string(ref);
  // This comes before the deploy ID check, so a lower "none" succeeds with any ID; no path is
  // built from it.
  if (r.RawRef == "none") {
    if (upper) return Failf("opt upper cannot be none");
    r.Ref = "none";
    r.DeployID = deploy_id;
    return r;
  }
  if (!isSafeDeployID(deploy_id)) return Failf("invalid deploy ID %q", deploy_id);
  constexpr std::string_view kDefaultPrefix = "default:";
  if (r.RawRef == "default") {
    r.Ref = "default";
    r.DeployID = deploy_id;
    r.Dir = pathutil::Join({root, deploy_id, "opt-upper"});
  } else if (r.RawRef.starts_with(kDefaultPrefix)) {
    std::string other = r.RawRef.substr(kDefaultPrefix.size());
    if (other.empty()) return Failf("default opt ref missing deploy ID");
    if (!isSafeDeployID(other)) return Failf("invalid default opt deploy ID %q", other);
    r.Ref = "default";
    // Dir is built first because the next line moves `other` away.
    r.Dir = pathutil::Join({root, other, "opt-upper"});
    r.DeployID = std::move(other);
  } else {
    // The ID becomes one path component: "base" below /r gives /r/layer-base/opt.
    if (!isSafeLayerID(r.RawRef)) return Failf("invalid opt layer ID %q", r.RawRef);
    r.Ref = r.RawRef;
    r.DeployID = deploy_id;
    r.Dir = pathutil::Join({root, "layer-" + r.RawRef, "opt"});
  }
  if (auto s = ensureDirWithinRoot(root, r.Dir); !s) return Fail(s.error());
  return r;
}

bool isSafeDeployID(std::string_view id) {
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos) return false;
  return utils::SplitDeployID(id).has_value();
}

bool isSafeLayerID(std::string_view id) {
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos) return false;
  return id != "." && id != "..";
}

Status ensureDirWithinRoot(std::string_view root, std::string_view dir) {
  auto abs_root = pathutil::Abs(root);
  if (!abs_root) return Failf("failed to get absolute overlay data dir: %w", abs_root.error());
  auto abs_dir = pathutil::Abs(dir);
  if (!abs_dir) return Failf("failed to get absolute opt ref dir: %w", abs_dir.error());
  auto rel = pathutil::Rel(*abs_root, *abs_dir);
  if (!rel) return Failf("failed to validate opt ref dir: %w", rel.error());
  // Comparing the relative path, not a string prefix, catches siblings: /rx seen from /r is
  // "../rx", although it starts with "/r".
  if (*rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return Failf("opt ref dir %s escapes overlay data dir %s", dir, root);
  }
  return {};
}

}  // namespace orvane::deploycfg
