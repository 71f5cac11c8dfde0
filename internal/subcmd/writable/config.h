// The writable configuration: the record, its file format, loading, saving
// and the normalisation of the whitelist.
//
// The file is "/etc/orvane-ctl/writable.json" under the root directory. It is
// written pretty-printed with four-space indents and no final line feed, and
// always replaced as a whole: a save writes a temporary file beside it,
// flushes it and renames it over the old one, so that a reader or a boot
// after a power cut sees either the old or the new text, never a torn one.
//
// Every path of a configuration is taken inside its root directory: ".."
// stops at the root and an absolute symbolic link is read relative to it, so
// a deployment's files can never make a load or a save reach outside it. The
// functions take the full path (the root joined with the path inside it, as
// the manager's ConfigFile) and the root; the root "/" is the whole system.
//
// Reading is bounded and typed: the file is opened without blocking, must be
// a regular file and may hold at most kMaxConfigSize bytes; anything else
// fails with one error line, so a FIFO or a device in its place can neither
// hang nor exhaust a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sys/lock.h"

namespace orvane::subcmd::writable {

/// Path of the configuration below the root directory.
inline constexpr std::string_view kConfigPath = "/etc/orvane-ctl/writable.json";
/// The marker the boot trigger writes ("overlay" or "remount"). Always this
/// absolute path, whatever the root directory.
inline constexpr std::string_view kBootedMarker = "/run/orvane-writable/booted";
/// The version every configuration the tool creates carries.
inline constexpr int64_t kConfigVersion = 5;
/// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxJSONDepth = 512;
/// Largest configuration file (or upper copy) the tool reads: 1 MiB. A
/// configuration of a few hundred paths takes some kilobytes.
inline constexpr size_t kMaxConfigSize = size_t{1} << 20;
/// How long a configuration command waits for another one to finish its
/// change before it gives up.
inline constexpr int kConfigLockTimeoutMs = 5000;

/// The settings (JSON object "conf"). An absent list (missing or null in the
/// file) is written back as null, an empty one as [].
struct Conf {
  bool Enable = false;
  bool Booted = false;
  std::optional<std::vector<std::string>> Whitelist;
  std::optional<std::vector<std::string>> OverlayDirs;
  bool OverlayAllDirs = false;
  bool ClearAfterReboot = false;
  bool CleanData = false;

  bool operator==(const Conf&) const = default;
};

/// The whole file. A value-initialised Config is the zero configuration:
/// version 0, every switch false, both lists absent.
struct Config {
  int64_t Version = 0;
  writable::Conf Conf;

  bool operator==(const Config&) const = default;

  /// The seven field lines shown by the status command:
  /// "Enable: %v,\nBooted: %v,\nWhitelist: %v,\nClearAfterReboot: %v,\n
  /// CleanData: %v,\nOverlayDirs: %v,\nOverlayAllDirs: %v,\n" (lists as
  /// "[a b]", absent or empty as "[]"; the version is not shown).
  std::string String() const;
  /// The file text (see MarshalConfig); "{}" if it cannot be produced.
  std::string toJSON() const;
  /// Writes the file text to `path` (inside `root`, see the file comment)
  /// durably and atomically. The existing file's permission bits and owner
  /// are kept; a new file gets 0644 reduced by the file-creation mask. When
  /// `path` is a symbolic link the file it resolves to inside the root is
  /// replaced and the link kept. On failure the old file is left byte for
  /// byte and no temporary file remains; the error names the failed call and
  /// path.
  Status save(const std::string& path, std::string_view root = "/") const;
  /// Replaces Whitelist by filterChildPaths(uniquePaths(Whitelist)).
  void filterWhitelist();
};

/// Formats with %v as String() does.
std::string ToString(const Config& c);

/// Version 5, disabled, not booted, empty whitelist and directories, every
/// top-level directory, cleared after reboot, no clean data.
Config DefaultConfig();
/// The configuration of a system running with "/usr" remounted read-write:
/// version 5, enabled, booted, empty whitelist, directories ["/usr"].
Config RebuiltConfig();

/// A configuration together with the outcome of the call that produced it;
/// some failures still come with a meaningful configuration.
struct LoadedConfig {
  Config config;
  Status status;
};

/// Reads the file at `path` inside `root`; a final symbolic link is followed
/// (inside the root) unless `follow_link` is false.
/// - Unreadable, not a regular file, or larger than kMaxConfigSize: logs
///   "Failed to read file: %v" at warning and returns the zero configuration
///   with the read error.
/// - Blank (empty or only white space): the default configuration, or the
///   rebuilt one when the booted marker holds exactly "remount", is saved to
///   `path` and returned with the save's outcome.
/// - Otherwise the parsed configuration, or the zero configuration and
///   "failed to unmarshal json: %w".
LoadedConfig LoadConfig(const std::string& path, std::string_view root = "/",
                        bool follow_link = true);

/// LoadConfig when `path` exists inside `root`; otherwise saves and returns
/// the default configuration (with the save's error; the parent is not
/// created). A failed existence test gives the zero configuration and
/// "failed to check file: %w".
LoadedConfig InitConfig(const std::string& path, std::string_view root = "/",
                        bool follow_link = true);

/// Whether `path` exists inside `root` (a final symbolic link followed inside
/// the root unless `follow_link` is false; a dangling one counts as missing).
/// Errors other than a missing path are returned.
Result<bool> ConfigExists(const std::string& path, std::string_view root = "/",
                          bool follow_link = true);

/// Takes the lock of the configuration `path` inside `root` for one
/// read-modify-write: an exclusive flock(2) on the directory that holds it,
/// held while the returned lock lives and dropped with the process. Waits at
/// most `timeout_ms` for another holder; then fails with a message that says
/// another command is changing the configuration.
Result<sys::TreeLock> LockConfig(const std::string& path, std::string_view root, int timeout_ms);

/// Parses the text of a configuration file (already trimmed, non-empty).
/// Members in any order, keys matched without regard to letter case, unknown
/// keys ignored, null leaves a field as it is. A wrong JSON type, malformed
/// text or nesting deeper than kMaxJSONDepth fails with the parser's message
/// (not yet wrapped), and so do bytes after the JSON value (a NUL byte
/// included). Never throws.
Result<Config> ParseConfig(std::string_view text);

/// The pretty-printed file text of `c`: four-space indents, ": " after keys,
/// empty lists as [], absent ones as null, "<" ">" "&" escaped as \u003c
/// \u003e \u0026, no final line feed.
Result<std::string> MarshalConfig(const Config& c);

/// The absolute entries with every symbolic link resolved and the result
/// cleaned; entries that are relative, empty or cannot be resolved are
/// dropped silently; repeats after resolution dropped, first kept.
std::vector<std::string> uniquePaths(const std::vector<std::string>& paths);

/// The entries without exact repeats and without entries that lie strictly
/// inside an entry kept before them (a textual test).
std::vector<std::string> filterChildPaths(const std::vector<std::string>& paths);

}  // namespace orvane::subcmd::writable
