/*
 * Fills the settings from the section "global" of an INI file, going from the first path to the
 * fallback and then to built-in defaults. The variable table ties the steps together: an entry
 * points at its setting and is marked once filled, so a later attempt touches just what is still
 * open. A value that does not parse is replaced by its default, with a warning unless it is blank,
 * and does not fail the file; an unreadable file or an unsupported variable type does. The limits
 * on the backup count come last.
 */
#include "internal/global/loader.h"

#include <array>
#include <limits>
#include <utility>

namespace orvane::global {
namespace {

// These texts are parsed at the time of use by the setting's type and quoted as they stand in
// warnings, so those of numbers and booleans must fit ParseDecimal() and ParseDefaultBool().
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDefaults = {{
    {"skip-system-packages-migration", "false"},
    {"max-backup-deploys", "1"},
    {"keep-failed-boot-entry", "false"},
    {"log-level", ""},
    {"auto-rollback-on-failure", "true"},
    {"merge-modification-enabled", "false"},
    {"refresh-full-merge-enabled", "false"},
    {"opt-shared-across-deploys", "true"},
    {"ostree-preferred-domains", ""},
    {"auto-refresh-size-threshold", "200"},
}};

// A default integer: optional sign and decimal digits only.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("parsing \"%s\": invalid syntax", text);
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing \"%s\": invalid syntax", text);
    // Tested before multiplying: the bound is 922337203685477580, and ten times that plus 9 still
    // fits 64 unsigned bits, while a larger magnitude is sure to leave the range. The scan goes on
    // after an overflow so that a later non-digit is still reported as a syntax error.
    if (magnitude > (kLimit + 1) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted and the same digits
  // without the sign are not.
  if (overflow || magnitude > kLimit + (negative ? 1 : 0)) {
    return Failf("parsing \"%s\": value out of range", text);
  }
  // Subtracting in unsigned arithmetic avoids negating the smallest value as a signed number,
  // which would overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A default boolean: the short list of words, without "y"/"n"/"on"/"off".
Result<bool> ParseDefaultBool(std::string_view text) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == w) return true;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == w) return false;
  }
  return Failf("parsing \"%s\": invalid syntax", text);
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string_view DefaultText(std::string_view key) {
  for (const auto& [k, v] : kDefaults) {
    if (k == key) return v;
  }
  return {};
}

Result<ini::File> loadConfig(const std::string& path) { return ini::Load(path); }

Loader::Loader(Vars& vars, WarningWriter& warnings) : vars_(vars), warnings_(warnings) {
  // The entries point into `vars`, which must outlive the loader. The map orders them by key, and
  // that is the order in which they are filled.
  table_ = {
      {"skip-system-packages-migration", {&vars.SkipSystemPackagesMigration}},
      {"max-backup-deploys", {&vars.MaxBackupDeploys}},
      {"keep-failed-boot-entry", {&vars.KeepFailedBootEntry}},
      {"log-level", {&vars.LogLevel}},
      {"auto-rollback-on-failure", {&vars.AutoRollbackOnFailure}},
      {"merge-modification-enabled", {&vars.MergeModificationEnabled}},
      {"refresh-full-merge-enabled", {&vars.RefreshFullMergeEnabled}},
      {"opt-shared-across-deploys", {&vars.OptSharedAcrossDeploys}},
      {"ostree-preferred-domains", {&vars.OstreePreferredDomains}},
      {"auto-refresh-size-threshold", {&vars.AutoRefreshSizeThreshold}},
  };
}

void Loader::Run(const std::string& path, const std::string& fallback_path) {
  auto first = loadAndParseConfig(path);
  if (first) return;
  warnings_.Printf("Failed to load config:%v, try to load config from /root.\n", first.error());
  auto second = loadAndParseConfig(fallback_path);
  if (second) return;
  warnings_.Printf("Failed to load config:%v, fallback to default config.\n", second.error());
  // Entries filled before an attempt failed keep their values.
  for (auto& [key, var] : table_) {
    if (var.Set) continue;
    // The built-in defaults always parse; a failure would leave the zero value.
    if (setGlobalVarDefault(key, var.Value)) var.Set = true;
  }
  // setGlobalVars() applies the limits only when it reaches its end, so a count stored by a failed
  // attempt is bounded here.
  ApplyMaxBackupDeploysLimits();
}

Status Loader::loadAndParseConfig(const std::string& path) {
  auto file = loadConfig(path);
  if (!file) return Failf("failed to load config from %s: %w", path, file.error());
  if (auto st = setGlobalVars(*file); !st) return Failf("failed to parse vars: %w", st.error());
  return {};
}

Status Loader::setGlobalVars(const ini::File& file) {
  const ini::Section& section = file.GetSection("global");
  for (auto& [key, var] : table_) {
    if (var.Set) continue;
    Status st;
    if (auto text = section.Value(key)) {
      std::optional<Error> parse_error;
      if (auto* i = std::get_if<int64_t*>(&var.Value)) {
        if (auto v = ini::ParseInt(*text)) {
          **i = *v;
        } else {
          parse_error = v.error();
        }
      } else if (auto* b = std::get_if<bool*>(&var.Value)) {
        if (auto v = ini::ParseBool(*text)) {
          **b = *v;
        } else {
          parse_error = v.error();
        }
      } else if (auto* s = std::get_if<std::string*>(&var.Value)) {
        **s = *text;
      } else {
        st = Failf("unsupported type for key %s", key);
      }
      if (parse_error) st = setGlobalVarDefaultOnParseError(key, var.Value, *text, *parse_error);
    } else {
      // A missing key gets its default and then counts as set, so the fallback file is not asked
      // for it.
      st = setGlobalVarDefault(key, var.Value);
    }
    // Entries later in key order stay open for the next attempt.
    if (!st) return st;
    var.Set = true;
  }
  ApplyMaxBackupDeploysLimits();
  return {};
}

Status Loader::setGlobalVarDefault(std::string_view key, VarRef variable) {
  std::string_view text = DefaultText(key);
  if (auto* i = std::get_if<int64_t*>(&variable)) {
    // Unlike a number in the file, a default has no octal form: "010" would be 10 here and 8
    // there.
    auto v = ParseDecimal(text);
    if (!v) return Failf("failed to parse default int for key %s: %w", key, v.error());
    **i = *v;
  } else if (auto* b = std::get_if<bool*>(&variable)) {
    auto v = ParseDefaultBool(text);
    if (!v) return Failf("failed to parse default bool for key %s: %w", key, v.error());
    **b = *v;
  } else if (auto* s = std::get_if<std::string*>(&variable)) {
    **s = text;
  } else {
    return Failf("unsupported type for key %s", key);
  }
  return {};
}

Status Loader::setGlobalVarDefaultOnParseError(std::string_view key, VarRef variable,
                                               std::string_view text, const Error& err) {
  if (IsBlank(text)) return setGlobalVarDefault(key, variable);
  return setInvalidGlobalVarDefault(key, variable, text, err);
}

Status Loader::setInvalidGlobalVarDefault(std::string_view key, VarRef variable,
                                          std::string_view text, const Error& err) {
  warnings_.Printf(
      "warning: invalid value %q for global config key %q: %v; using default value %q\n", text, key,
      err, DefaultText(key));
  return setGlobalVarDefault(key, variable);
}

void Loader::ApplyMaxBackupDeploysLimits() {
  // Out-of-range counts are changed without a warning: 0 and -3 become 1, 250 becomes 99.
  if (vars_.MaxBackupDeploys <= 0) vars_.MaxBackupDeploys = 1;
  if (vars_.MaxBackupDeploys >= 100) vars_.MaxBackupDeploys = 99;
}

}  // namespace orvane::global
