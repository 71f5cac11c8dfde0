// A deployment's configuration file and the resolution of its opt layer
// references into directories below the overlay data root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::log {
class Logger;
}

namespace orvane::deploycfg {

/// The package logger "orvane-ctl/deploycfg".
log::Logger& PackageLogger();

/// The content of one deployment's configuration file.
struct Config {
  std::string Upper;  // "upper", "default" when missing or empty
  std::string Lower;  // "lower", "none" when missing or empty
  std::string OptUpper;
  std::string OptLower;
  std::string Replace;
  int64_t Time = 0;
  std::string SystemVersion;
  bool OptSharedAcrossDeploys = false;

  /// OptUpper when set, else Upper.
  const std::string& OptUpperRef() const { return OptUpper.empty() ? Upper : OptUpper; }
  /// OptLower when set, else Lower.
  const std::string& OptLowerRef() const { return OptLower.empty() ? Lower : OptLower; }
};

/// One resolved reference.
struct OptRefResolution {
  std::string RawRef;    // the reference after its default ("default" or "none")
  std::string Ref;       // "none", "default" or the layer ID
  std::string DeployID;  // whose data the directory belongs to
  std::string Dir;       // empty for "none"
};

struct OptRefsResolution {
  OptRefResolution Upper;
  OptRefResolution Lower;
};

inline constexpr std::string_view kDefaultOverlayDataRoot = "/persistent/overlay/data";

/// The settings of a resolution.
struct ResolveOptions {
  std::string OverlayDataRoot;  // every opt layer lies below it

  /// A copy with the defaults filled in (kDefaultOverlayDataRoot when empty).
  ResolveOptions withDefaults() const;
};

/// Reads the configuration file at `path`; a missing file gives the defaults.
/// An unreadable or unparsable file fails with "failed to load config file
/// %s: %w". A "time" that is not a number is logged as a warning and left at
/// what the parse gave (0, or the 64-bit limit when out of range).
Result<Config> Load(const std::string& path);

/// Resolves the opt upper and lower references of `config` for `deploy_id`.
/// Errors: "failed to resolve opt upper: %w", "failed to resolve opt lower: %w".
Result<OptRefsResolution> ResolveOptRefs(std::string_view deploy_id, const ResolveOptions& options,
                                         const Config& config);

/// Resolves one reference ("none", "default", "default:<deploy ID>" or a
/// layer ID) below `root`. Errors: "opt upper cannot be none", "invalid
/// deploy ID %q", "default opt ref missing deploy ID", "invalid default opt
/// deploy ID %q", "invalid opt layer ID %q" and those of ensureDirWithinRoot.
Result<OptRefResolution> resolveOptRef(std::string_view deploy_id, std::string_view ref, bool upper,
                                       std::string_view root);

/// A non-empty deploy ID without "/" or "\" that SplitDeployID accepts.
bool isSafeDeployID(std::string_view id);

/// A non-empty text without "/", "\" or ":" that is neither "." nor "..".
bool isSafeLayerID(std::string_view id);

/// Fails with "opt ref dir %s escapes overlay data dir %s" unless `dir`, made
/// absolute and cleaned, is `root` or lies below it (lexically).
Status ensureDirWithinRoot(std::string_view root, std::string_view dir);

}  // namespace orvane::deploycfg
