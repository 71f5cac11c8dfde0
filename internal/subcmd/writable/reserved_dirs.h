// The root-level directories that never receive a writable layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::subcmd::writable {

/// Name of the layer store kept in the root directory (and in /home and
/// /persistent).
inline constexpr std::string_view kLayerStoreName = ".orvane-writable";
/// The same name as a string, for the calls that take one.
inline const std::string kStore(kLayerStoreName);

/// The process-wide list "/dev", "/proc", "/run", "/sys", "/tmp" and, once
/// InitReservedDirs has run, "/" joined with kLayerStoreName.
const std::vector<std::string>& reservedDirs();

/// Sets the sixth entry of reservedDirs. Part of the tool's start-up; calling
/// it again changes nothing.
void InitReservedDirs();

}  // namespace orvane::subcmd::writable
