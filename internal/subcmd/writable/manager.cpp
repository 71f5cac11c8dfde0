#include "internal/subcmd/writable/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "internal/subcmd/cmdutil/cmdutil.h"
#include "internal/subcmd/writable/config.h"
#include "internal/subcmd/writable/logger.h"
#include "internal/subcmd/writable/now.h"
#include "internal/subcmd/writable/reserved_dirs.h"
#include "internal/subcmd/writable/trigger.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"
#include "pkg/format/split.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/inroot.h"
#include "pkg/utils/utils.h"

namespace orvane::subcmd::writable {
namespace {

// Returned by the three operations that save the configuration, before they take the lock or read
// the file.
constexpr const char* kNeedRoot = "this operation requires root privileges";

// An empty entry counts as not absolute and is kept in the result, where it shows up as nothing
// between two commas.
std::vector<std::string> NotAbsolute(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') out.push_back(p);
  }
  return out;
}

// Whether the absolute path `p` has a "." or ".." element: inside the root
// such a path names something else than it says, or the root's parent.
bool HasDotElement(std::string_view p) {
  for (std::string_view elem : format::Split(p, '/')) {
    if (elem == "." || elem == "..") return true;
  }
  return false;
}

// The absolute entries with a "." or ".." element.
std::vector<std::string> WithDotElements(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // A relative entry such as "../x" is left out here because NotAbsolute already reports it.
    if (!p.empty() && p[0] == '/' && HasDotElement(p)) out.push_back(p);
  }
  return out;
}

// The absolute entries without "." or ".." elements that name the same path
// as an earlier one once repeated and trailing "/" are folded.
std::vector<std::string> Duplicates(const std::vector<std::string>& paths) {
  std::vector<std::string> out, seen;
  for (const auto& p : paths) {
    // Dot elements must be skipped before cleaning: Clean would turn "/a/../b" into "/b" and
    // report it as a repeat of a real "/b". Each entry skipped here is reported by one of the two
    // helpers above.
    if (p.empty() || p[0] != '/' || HasDotElement(p)) continue;
    std::string clean = pathutil::Clean(p);
    // The comparison uses the cleaned form but the result keeps the caller's spelling. For
    // "/data", "/data//", "/data" the first is remembered and the other two are returned.
    if (std::find(seen.begin(), seen.end(), clean) != seen.end()) {
      out.push_back(p);
    } else {
      seen.push_back(std::move(clean));
    }
  }
  return out;
}

// Entries that are a reserved directory (reservedDirs) or, with `below`,
// lie inside one; with `below` also every entry with an element named like
// the layer store (the stores in /home and /persistent are the tool's too).
std::vector<std::string> Reserved(const std::vector<std::string>& paths, bool below) {
  // Must stay ahead of the loop, which reads reservedDirs().
  InitReservedDirs();
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string clean = pathutil::Clean(p);
    bool reserved = false;
    for (const auto& r : reservedDirs()) {
      if (clean == r || (below && utils::IsChild(r, clean))) reserved = true;
    }
    if (below) {
      // The slash on both sides makes the search match a whole element only. With a store named S,
      // "/home/S" is searched as "/home/S/" and contains "/S/", whereas "/home/S2" does not.
      const std::string store = "/" + std::string(kLayerStoreName);
      const size_t at = (clean + "/").find(store + "/");
      if (at != std::string::npos) reserved = true;
    }
    // The flag is collected first and tested once, so an entry that matches several rules is still
    // listed a single time, in its original spelling.
    if (reserved) out.push_back(p);
  }
  return out;
}

// The format error's optional parts, after the fixed ones.
void AddFormatParts(std::vector<std::string>& parts, const std::vector<std::string>& dots,
                    const std::vector<std::string>& dups) {
  if (!dots.empty()) {
    parts.push_back(format::Sprintf("paths with . or .. elements: %s.", format::Join(dots, ", ")));
  }
  if (!dups.empty())
    parts.push_back(format::Sprintf("duplicate paths: %s.", format::Join(dups, ", ")));
}

// The root-prefixed entries that are not directories inside the root: each
// entry is resolved as if the root were "/" (".." stops at the root,
// absolute symbolic links are read relative to it), and a final symbolic
// link is not followed, so a link to a directory is reported.
std::vector<std::string> DirsInvalidInRoot(const std::string& root_dir,
                                           const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  auto root = sys::OpenRoot(root_dir.empty() ? "/" : root_dir);
  for (const auto& p : paths) {
    bool ok = false;
    if (root) {
      auto fd = sys::OpenInRoot(root->get(), p, O_PATH | O_NOFOLLOW);
      struct stat st;
      ok = fd && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!ok) out.push_back(pathutil::Join(root_dir, p));
  }
  return out;
}

// Lets the checks treat an unset list like an empty one, which passes. The result is a reference
// into the argument or to the static empty list, so the argument must outlive its use.
const std::vector<std::string>& Listed(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

// Keeps the difference between a list that was never set, shown as null, and one that was set to
// nothing, shown as [].
nlohmann::ordered_json ListJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

// The configuration as the status envelope's data, keys in file order.
nlohmann::ordered_json ConfigJSON(const Config& c) {
  nlohmann::ordered_json conf = nlohmann::ordered_json::object();
  conf["enable"] = c.Conf.Enable;
  conf["booted"] = c.Conf.Booted;
  conf["whitelist"] = ListJSON(c.Conf.Whitelist);
  conf["overlayDirs"] = ListJSON(c.Conf.OverlayDirs);
  conf["overlayAllDirs"] = c.Conf.OverlayAllDirs;
  conf["clearAfterReboot"] = c.Conf.ClearAfterReboot;
  conf["cleanData"] = c.Conf.CleanData;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = c.Version;
  j["conf"] = std::move(conf);
  return j;
}

nlohmann::ordered_json TextOrNull(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

// The facts of the configured directories as the status envelope's "dirs".
nlohmann::ordered_json FactsJSON(const std::vector<DirFacts>& facts) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const DirFacts& f : facts) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["path"] = f.Path;
    d["writable"] = f.Writable;
    d["method"] = TextOrNull(f.Method);
    d["since"] = TextOrNull(f.Since);
    d["layerStore"] = TextOrNull(f.LayerStore);
    d["upper"] = TextOrNull(f.Upper);
    d["upperEntries"] = f.UpperEntries ? nlohmann::ordered_json(*f.UpperEntries) : nullptr;
    d["upperBytes"] = f.UpperBytes ? nlohmann::ordered_json(*f.UpperBytes) : nullptr;
    arr.push_back(std::move(d));
  }
  return arr;
}

}  // namespace

std::shared_ptr<Manager> NewManager(const std::string& root_dir) {
  auto impl = std::make_shared<OverlayManager>();
  impl->RootDir = root_dir;
  impl->ConfigFile = pathutil::Join(root_dir, kConfigPath);
  impl->MountFstab = root_dir != "/";
  auto m = std::make_shared<Manager>();
  m->writableIfc = std::move(impl);
  return m;
}

namespace {

// The configuration loaded for a change, with its lock held until the change
// is saved.
struct ConfigEdit {
  sys::TreeLock lock;
  Config config;
};

Result<ConfigEdit> LockAndLoad(const std::string& file, const std::string& root) {
  auto lock = LockConfig(file, root, kConfigLockTimeoutMs);
  if (!lock) return Failf("failed to load config: %w", lock.error());
  auto loaded = InitConfig(file, root);
  if (!loaded.status) return Failf("failed to load config: %w", loaded.status.error());
  return ConfigEdit{std::move(*lock), std::move(loaded.config)};
}

}  // namespace

orvane::Status OverlayManager::Enable(bool clear_after_reboot, const std::vector<std::string>& dirs,
                                      bool all_dirs, bool clean_data) {
  if (!utils::IsRoot()) return Fail(Error::New(kNeedRoot));
  auto edit = LockAndLoad(ConfigFile, RootDir);
  if (!edit) return Fail(edit.error());
  Config& cfg = edit->config;
  if (auto st = CheckWhitelistValid(RootDir, Listed(cfg.Conf.Whitelist)); !st) return st;
  if (auto st = CheckOverlayDirValid(RootDir, dirs); !st) return st;
  Config wanted = cfg;
  wanted.Conf.Enable = true;
  wanted.Conf.OverlayDirs = dirs;
  wanted.Conf.OverlayAllDirs = all_dirs;
  wanted.Conf.ClearAfterReboot = clear_after_reboot;
  wanted.Conf.CleanData = clear_after_reboot ? true : clean_data;
  if (wanted == cfg) {
    logger().Infof("This operation is already enabled");
    return {};
  }
  // New values for an enabled layer are applied: nothing is mounted before
  // the next boot, which sees only the saved file, so this is what a disable
  // followed by this enable would leave, in one step instead of two.
  const bool was_enabled = cfg.Conf.Enable;
  logger().Debugf("Save config...");
  if (auto st = wanted.save(ConfigFile, RootDir); !st)
    return Failf("failed to save config: %w", st.error());
  if (Now) {
    cmdutil::PrintLine(was_enabled ? "Writable layer settings have been changed"
                                   : "Writable layer has been enabled");
  } else {
    cmdutil::PrintLine(
        was_enabled ? "Writable layer settings have been changed, please reboot to take effect"
                    : "Writable layer has been enabled, please reboot to take effect");
  }
  return {};
}

orvane::Status OverlayManager::Disable() {
  if (!utils::IsRoot()) return Fail(Error::New(kNeedRoot));
  auto edit = LockAndLoad(ConfigFile, RootDir);
  if (!edit) return Fail(edit.error());
  Config& cfg = edit->config;
  // The stored directories are not checked: turning the layer off must work
  // whatever became of them (an update may have removed one).
  if (!cfg.Conf.Enable) {
    logger().Infof("This operation is already disabled");
    return {};
  }
  logger().Debugf("Save config...");
  cfg.Conf.Enable = false;
  if (auto st = cfg.save(ConfigFile, RootDir); !st)
    return Failf("failed to save config: %w", st.error());
  cmdutil::PrintLine(Now ? "Writable layer has been disabled"
                         : "Writable layer has been disabled, please reboot to take effect");
  return {};
}

orvane::Status OverlayManager::Status(bool json) {
  Config cfg = DefaultConfig();
  auto exists = ConfigExists(ConfigFile, RootDir);
  if (!exists) return Failf("failed to check file: %w", exists.error());
  if (*exists) {
    // An emptied file is rewritten with the defaults: under the lock of the
    // edits, so that it never undoes one of theirs.
    auto lock = LockConfig(ConfigFile, RootDir, kConfigLockTimeoutMs);
    auto loaded = InitConfig(ConfigFile, RootDir);
    if (!loaded.status) return Failf("failed to read config file: %w", loaded.status.error());
    cfg = std::move(loaded.config);
  }
  if (auto st = CheckWhitelistValid(RootDir, Listed(cfg.Conf.Whitelist)); !st) return st;
  if (auto st = CheckOverlayDirValid(RootDir, Listed(cfg.Conf.OverlayDirs)); !st) return st;
  auto booted = file::FileExists(std::string(kBootedMarker));
  cfg.Conf.Booted = booted && *booted;
  const std::vector<DirFacts> facts = CollectDirFacts(RootDir, cfg);
  if (json) {
    nlohmann::ordered_json data = ConfigJSON(cfg);
    data["dirs"] = FactsJSON(facts);
    cmdutil::OutputInJSONFormat(nullptr, &data, std::cout);
  } else {
    std::cout << format::Sprintf("Status:\n%v\n", cfg) << DirFactsText(facts);
    std::cout.flush();
  }
  return {};
}

orvane::Status OverlayManager::SetWhitelist(const std::vector<std::string>& paths) {
  if (!utils::IsRoot()) return Fail(Error::New(kNeedRoot));
  auto edit = LockAndLoad(ConfigFile, RootDir);
  if (!edit) return Fail(edit.error());
  Config& cfg = edit->config;
  if (auto st = CheckWhitelistValid(RootDir, paths); !st) return st;
  if (auto st = CheckOverlayDirValid(RootDir, Listed(cfg.Conf.OverlayDirs)); !st) return st;
  cfg.Conf.Whitelist = paths;
  logger().Infof("Status: \n%v\n", cfg.toJSON());
  if (auto st = cfg.save(ConfigFile, RootDir); !st)
    return Failf("failed to save config: %w", st.error());
  cmdutil::PrintLine("Writable layer whitelist has been set, please reboot to take effect");
  return {};
}

bool OverlayManager::Enabled() {
  auto exists = ConfigExists(ConfigFile, RootDir);
  // The order matters: the value may be read only once the result is known to hold one. An error
  // here and a failed load below both end as false.
  if (!exists || !*exists) return false;
  auto loaded = LoadConfig(ConfigFile, RootDir);
  return loaded.status && loaded.config.Conf.Enable;
}

orvane::Status OverlayManager::Trigger() {
  // The namespace is spelled out because a plain Trigger would find this member function and not
  // the free one.
  return writable::Trigger(RootDir, ConfigFile, MountFstab, WhiteList);
}

namespace {

// The two directory lists differ in their failure's summary, in the rule on
// top-level paths (overlay directories only) and in what counts as reserved:
// a whitelist entry may not lie below a reserved directory either.
struct DirListKind {
  const char* summary;
  bool top_level_only;
};

constexpr DirListKind kWhitelistKind{"set whitelist failed.", false};
constexpr DirListKind kOverlayDirKind{"set overlay target failed.", true};

orvane::Status CheckDirListValid(const std::string& root_dir, const std::vector<std::string>& paths,
                                 const DirListKind& kind) {
  if (paths.empty()) return {};
  const auto not_abs = NotAbsolute(paths);
  const auto not_top =
      kind.top_level_only ? CheckDirNotToplevel(paths) : std::vector<std::string>{};
  const auto dots = WithDotElements(paths);
  const auto dups = Duplicates(paths);
  if (!not_abs.empty() || !not_top.empty() || !dots.empty() || !dups.empty()) {
    std::vector<std::string> parts = {
        format::Sprintf("not absolute paths: %s.", format::Join(not_abs, ", "))};
    if (kind.top_level_only) {
      parts.push_back(format::Sprintf("not top level paths: %s.", format::Join(not_top, ", ")));
    }
    AddFormatParts(parts, dots, dups);
    return Fail(interfaces::NewOperationError(interfaces::kErrDirFormat, kind.summary, parts));
  }
  if (auto bad = Reserved(paths, !kind.top_level_only); !bad.empty()) {
    return Fail(interfaces::NewOperationError(
        interfaces::kErrDirInvalid, kind.summary,
        {format::Sprintf("reserved paths: %s.", format::Join(bad, ", "))}));
  }
  if (auto bad = DirsInvalidInRoot(root_dir, paths); !bad.empty()) {
    return Fail(interfaces::NewOperationError(
        interfaces::kErrDirInvalid, kind.summary,
        {format::Sprintf("invalid dir path: %s.", format::Join(bad, ", "))}));
  }
  return {};
}

}  // namespace

orvane::Status CheckWhitelistValid(const std::string& root_dir,
                                   const std::vector<std::string>& paths) {
  return CheckDirListValid(root_dir, paths, kWhitelistKind);
}

orvane::Status CheckOverlayDirValid(const std::string& root_dir,
                                    const std::vector<std::string>& paths) {
  return CheckDirListValid(root_dir, paths, kOverlayDirKind);
}

std::vector<std::string> CheckDirInvalid(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st;
    // The type is read only after lstat succeeded, since st is not filled in otherwise.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> CheckDirNotToplevel(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const size_t slash = p.rfind('/');
    // The parent keeps its trailing "/" before cleaning, so "/usr" has "/".
    const std::string parent = pathutil::Clean(
        slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash + 1));
    // "/" needs its own test because its parent is also "/". "//usr" has the parent "//", cleaned
    // to "/", and passes; "/usr/" has the parent "/usr/", cleaned to "/usr", and is reported.
    if (p == "/" || parent != "/") out.push_back(p);
  }
  return out;
}

std::vector<std::string> convertToAbsPath(const std::string& root_dir,
                                          const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(pathutil::Join(root_dir, p));
  return out;
}

}  // namespace orvane::subcmd::writable
