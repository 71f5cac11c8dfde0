// The steps of loading the global settings, over a variable table that maps
// each key to where its value is stored. Load() in global.h runs them on the
// real paths; tests run them on their own paths and warning descriptor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "internal/global/global.h"
#include "internal/global/warning.h"
#include "pkg/errors/errors.h"
#include "pkg/ini/ini.h"

namespace orvane::global {

/// The settings file, and the directory whose copy of it is the fallback.
inline constexpr std::string_view kConfigPath = "/etc/orvane-ctl/orvane-ctl.conf";
inline constexpr std::string_view kFallbackRoot = "/root";

/// Where one setting is stored; the alternative held decides how its text is
/// parsed (monostate: no supported type).
using VarRef = std::variant<std::monostate, int64_t*, bool*, std::string*>;

/// One entry of the variable table.
struct GlobalVar {
  VarRef Value;
  bool Set = false;  // given its value (from the file or by default)
};

/// The default text of `key`; empty for a key outside the table.
std::string_view DefaultText(std::string_view key);

/// Reads the INI file at `path` with the reader's default (strict) settings.
Result<ini::File> loadConfig(const std::string& path);

/// One run of the loading over `vars`, with warnings written to `warnings`.
class Loader {
 public:
  Loader(Vars& vars, WarningWriter& warnings);

  /// The start-up step: `path`, then `fallback_path`, then all defaults.
  void Run(const std::string& path, const std::string& fallback_path);

  /// Reads `path` and fills every setting not yet set from its section
  /// "global". Fails with "failed to load config from %s: %w" or
  /// "failed to parse vars: %w".
  Status loadAndParseConfig(const std::string& path);
  /// Fills every setting not yet set from the section "global" (parse
  /// problems become defaults with a warning), then bounds
  /// "max-backup-deploys" to 1..99.
  Status setGlobalVars(const ini::File& file);
  /// Stores the key's default text, parsed by the variable's type.
  Status setGlobalVarDefault(std::string_view key, VarRef variable);
  /// Default without a warning for blank text, with one otherwise.
  Status setGlobalVarDefaultOnParseError(std::string_view key, VarRef variable,
                                         std::string_view text, const Error& err);
  /// Writes the invalid-value warning, then stores the default.
  Status setInvalidGlobalVarDefault(std::string_view key, VarRef variable, std::string_view text,
                                    const Error& err);

  /// The variable table (key → entry).
  std::map<std::string, GlobalVar, std::less<>>& Table() { return table_; }

 private:
  void ApplyMaxBackupDeploysLimits();

  Vars& vars_;
  WarningWriter& warnings_;
  std::map<std::string, GlobalVar, std::less<>> table_;
};

}  // namespace orvane::global
