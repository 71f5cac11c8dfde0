#include "internal/subcmd/writable/config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "internal/subcmd/writable/atomic_file.h"
#include "internal/subcmd/writable/fsops.h"
#include "internal/subcmd/writable/logger.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

std::vector<std::string> ListOrEmpty(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// The whole content of `path` (symbolic links followed).
Result<std::string> ReadWhole(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysErr("open", path));
  return ReadFd(fd.get(), path);
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Version = kConfigVersion;
  c.Conf.Whitelist.emplace();
  c.Conf.OverlayDirs.emplace();
  c.Conf.OverlayAllDirs = true;
  c.Conf.ClearAfterReboot = true;
  return c;
}

Config RebuiltConfig() {
  Config c;
  c.Version = kConfigVersion;
  c.Conf.Enable = true;
  c.Conf.Booted = true;
  c.Conf.Whitelist.emplace();
  c.Conf.OverlayDirs = std::vector<std::string>{"/usr"};
  return c;
}

std::string Config::String() const {
  return format::Sprintf(
      "Enable: %v,\nBooted: %v,\nWhitelist: %v,\nClearAfterReboot: %v,\nCleanData: %v,\n"
      "OverlayDirs: %v,\nOverlayAllDirs: %v,\n",
      Conf.Enable, Conf.Booted, ListOrEmpty(Conf.Whitelist), Conf.ClearAfterReboot, Conf.CleanData,
      ListOrEmpty(Conf.OverlayDirs), Conf.OverlayAllDirs);
}

std::string ToString(const Config& c) { return c.String(); }

std::string Config::toJSON() const {
  auto text = marshalConfig(*this);
  return text ? *text : "{}";
}

Status Config::save(const std::string& path) const {
  auto text = marshalConfig(*this);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(path, *text);
}

void Config::filterWhitelist() {
  Conf.Whitelist = filterChildPaths(uniquePaths(ListOrEmpty(Conf.Whitelist)));
}

LoadedConfig LoadConfig(const std::string& path) {
  auto content = ReadWhole(path);
  if (!content) {
    logger().Warningf("Failed to read file: %v", content.error());
    return {Config{}, Fail(content.error())};
  }
  const std::string_view text = trimSpace(*content);
  if (!text.empty()) {
    auto parsed = parseConfig(text);
    if (!parsed) return {Config{}, Failf("failed to unmarshal json: %w", parsed.error())};
    return {std::move(*parsed), {}};
  }
  // An emptied file: a system booted with "/usr" remounted read-write says so
  // in the marker; anything else starts from the defaults.
  auto marker = ReadWhole(std::string(kBootedMarker));
  Config chosen = marker && *marker == "remount" ? RebuiltConfig() : DefaultConfig();
  Status saved = chosen.save(path);
  return {std::move(chosen), std::move(saved)};
}

LoadedConfig InitConfig(const std::string& path) {
  auto exists = file::FileExists(path);
  if (!exists) return {Config{}, Failf("failed to check file: %w", exists.error())};
  if (*exists) return LoadConfig(path);
  Config def = DefaultConfig();
  Status saved = def.save(path);
  return {std::move(def), std::move(saved)};
}

std::vector<std::string> uniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/') continue;
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) continue;
    std::string resolved = pathutil::Clean(buf);
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  }
  return out;
}

std::vector<std::string> filterChildPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& p : utils::UniqueSliceString(paths)) {
    bool inside = false;
    for (const std::string& k : kept) {
      if (utils::IsChild(k, p)) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(p);
  }
  return kept;
}

}  // namespace orvane::subcmd::writable
